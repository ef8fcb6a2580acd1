// One whole token through the native decoder session (every layer, final norm, 4-bit logits,
// argmax) at the draft decoder's real size, beside the read bandwidth measured in the same run:
// the figure that decides whether live dictation keeps up on a CPU.
//
// --real-dims: 26 layers, hidden 3072, feed-forward 9216, 32 query and 8 KV heads of 128, tied
// vocabulary 131072, 4-bit affine group 64 with BF16 scales and biases (converted to the
// session's float16, as the binding does). Random weights are generated once into
// <cache>/native_token_real_dims.safetensors (cache: --cache-dir=DIR, else
// $XDG_CACHE_HOME/kelvo/bench, else ~/.cache/kelvo/bench); when the disk lacks the room the
// benchmark says so and exits 0. Without --real-dims: 2 layers of the real widths and a
// vocabulary of 16384, in memory.
//
// The native kernels read their thread count once per process (KELVO_MLX_THREADS), so the
// benchmark runs itself once per thread count (1, 2 and all online CPUs; --threads=N runs one).
// Counters per case:
//   weight_MB      bytes of weights one token reads (packed + float16 scales/biases + norms)
//   kv_MB          K/V bytes the attention reads at that context
//   read_bw_GBps   streaming read bandwidth with the same threads, measured before the case
//   floor_ms       weight_MB / read_bw: the token's time if it only streamed its weights
//   of_floor       measured time / floor_ms (1.0 is the bandwidth bound; target below 1.5)
//
// Run: build-<dir>/bin/bench_native_token --real-dims [--threads=N] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/native_entry.h"
#include "kelvo_mlx_sys/native_session.h"
#include "kelvo_mlx_sys/native_token.h"
#include "support/read_bandwidth.h"
#include "support/thread_runs.h"


namespace {

namespace mx = mlx::core;
namespace sys = kelvo_mlx_sys;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Dims {
  int32_t layers, hidden, ffn, heads, kv_heads, head_dim, vocab, group;
};
constexpr Dims kRealDims{26, 3072, 9216, 32, 8, 128, 131072, 64};
constexpr Dims kSmallDims{2, 3072, 9216, 32, 8, 128, 16384, 64};
constexpr int32_t kCap = 384;
constexpr size_t kReadBufferBytes = size_t(512) << 20;

const char* const kMatrices[] = {"q", "k", "v", "o", "gate", "up", "down"};

// {rows, columns} of a layer matrix.
std::pair<int32_t, int32_t> matrix_shape(const Dims& d, const std::string& name) {
  const int32_t A = d.heads * d.head_dim, K = d.kv_heads * d.head_dim;
  if (name == "q") return {A, d.hidden};
  if (name == "k" || name == "v") return {K, d.hidden};
  if (name == "o") return {d.hidden, A};
  if (name == "down") return {d.hidden, d.ffn};
  return {d.ffn, d.hidden};
}

// A fresh key from the running one.
mx::array next_key(mx::array& key) {
  auto keys = mx::random::split(key);
  key = keys.first;
  return keys.second;
}

// Random 4-bit matrix in the weight files' form: packed uint32, BF16 scales and biases.
void add_q4(std::unordered_map<std::string, mx::array>& out, const std::string& prefix,
            int32_t rows, int32_t cols, int32_t group, mx::array& key) {
  out.insert_or_assign(prefix + ".weight", mx::random::bits({rows, cols / 8}, 4, next_key(key)));
  const mx::Shape params{rows, cols / group};
  out.insert_or_assign(
      prefix + ".scales",
      mx::astype(mx::random::uniform(0.002f, 0.01f, params, mx::float32, next_key(key)),
                 mx::bfloat16));
  out.insert_or_assign(
      prefix + ".biases",
      mx::astype(mx::random::uniform(-0.08f, -0.01f, params, mx::float32, next_key(key)),
                 mx::bfloat16));
}

std::unordered_map<std::string, mx::array> generate_weights(const Dims& d) {
  std::unordered_map<std::string, mx::array> w;
  mx::array key = mx::random::key(20261216);
  const auto vec = [&](const std::string& name, float lo, float hi) {
    w.insert_or_assign(
        name, mx::astype(mx::random::uniform(lo, hi, {d.hidden}, mx::float32, next_key(key)),
                         mx::bfloat16));
  };
  for (int32_t l = 0; l < d.layers; ++l) {
    const std::string p = "layers." + std::to_string(l) + ".";
    vec(p + "attention_norm", 0.8f, 1.2f);
    vec(p + "ffn_norm", 0.8f, 1.2f);
    vec(p + "ffn_multiplier", 0.8f, 1.2f);
    for (const char* m : kMatrices) {
      auto [rows, cols] = matrix_shape(d, m);
      add_q4(w, p + m, rows, cols, d.group, key);
    }
  }
  vec("norm", 0.8f, 1.2f);
  add_q4(w, "tok_embeddings", d.vocab, d.hidden, d.group, key);
  return w;
}

uint64_t file_bytes_estimate(const Dims& d) {
  uint64_t params = 0;
  for (const char* m : kMatrices) {
    auto [rows, cols] = matrix_shape(d, m);
    params += uint64_t(rows) * cols;
  }
  params = params * d.layers + uint64_t(d.vocab) * d.hidden;
  return params / 2 + params / d.group * 4 + (uint64_t(d.layers) * 3 + 1) * d.hidden * 2;
}

fs::path default_cache_dir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    return fs::path(x) / "kelvo" / "bench";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/tmp") / ".cache" / "kelvo" / "bench";
}

// Free bytes of the file system holding `dir` (or its nearest existing parent).
uint64_t free_bytes(fs::path dir) {
  while (!dir.empty() && !fs::exists(dir)) dir = dir.parent_path();
  struct statvfs st {};
  if (statvfs(dir.empty() ? "." : dir.c_str(), &st) != 0) return 0;
  return uint64_t(st.f_bavail) * st.f_frsize;
}

// The real-size weights: loaded from the cache, generated there first when missing. Returns
// false (after saying why) when there is no room for them.
bool real_weights(const fs::path& cache_dir, std::unordered_map<std::string, mx::array>* out) {
  const fs::path file = cache_dir / "native_token_real_dims.safetensors";
  if (!fs::exists(file)) {
    const uint64_t need = file_bytes_estimate(kRealDims) + (uint64_t(512) << 20);
    const uint64_t have = free_bytes(cache_dir);
    if (have < need) {
      std::printf(
          "bench_native_token: skipped: the real-size weights need %.2f GiB free in %s, "
          "%.2f GiB are free\n",
          double(need) / (1 << 30), cache_dir.c_str(), double(have) / (1 << 30));
      return false;
    }
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    std::printf("bench_native_token: generating %.2f GiB of random weights into %s (once)\n",
                double(file_bytes_estimate(kRealDims)) / (1 << 30), file.c_str());
    std::fflush(stdout);
    // MLX appends ".safetensors" to a name without it.
    const fs::path partial = cache_dir / "native_token_real_dims.partial.safetensors";
    mx::save_safetensors(partial.string(), generate_weights(kRealDims));
    std::error_code rename_error;
    fs::rename(partial, file, rename_error);
    if (rename_error) {
      std::printf("bench_native_token: cannot install %s: %s\n", file.c_str(),
                  rename_error.message().c_str());
      return false;
    }
  }
  *out = mx::load_safetensors(file.string()).first;
  return true;
}

// The decoder as the session reads it: float16 parameters, one record per layer.
struct Model {
  Dims d;
  std::unordered_map<std::string, mx::array> a;  // every array, in the session's types
  std::vector<sys::mlx_kelvo_decoder_fused_layer_> records;
  uint64_t weight_bytes = 0;

  Model(const Dims& dims, std::unordered_map<std::string, mx::array> raw) : d(dims) {
    std::vector<mx::array> all;
    for (auto& [name, arr] : raw) {
      mx::array t = arr.dtype() == mx::uint32 ? arr : mx::astype(arr, mx::float16);
      a.insert_or_assign(name, t);
      all.push_back(t);
    }
    mx::eval(all);
    const int32_t H = d.hidden, F = d.ffn, A = d.heads * d.head_dim, K = d.kv_heads * d.head_dim;
    for (int32_t l = 0; l < d.layers; ++l) {
      const std::string p = "layers." + std::to_string(l) + ".";
      const auto at = [&](const std::string& n) -> sys::NativeArray { return &a.at(p + n); };
      records.push_back(sys::mlx_kelvo_decoder_fused_layer_{at("attention_norm"),
                                                            at("ffn_norm"),
                                                            at("ffn_multiplier"),
                                                            at("q.weight"),
                                                            at("q.scales"),
                                                            at("q.biases"),
                                                            at("k.weight"),
                                                            at("k.scales"),
                                                            at("k.biases"),
                                                            at("v.weight"),
                                                            at("v.scales"),
                                                            at("v.biases"),
                                                            at("o.weight"),
                                                            at("o.scales"),
                                                            at("o.biases"),
                                                            at("gate.weight"),
                                                            at("gate.scales"),
                                                            at("gate.biases"),
                                                            at("up.weight"),
                                                            at("up.scales"),
                                                            at("up.biases"),
                                                            at("down.weight"),
                                                            at("down.scales"),
                                                            at("down.biases"),
                                                            A,
                                                            K,
                                                            K,
                                                            d.group,
                                                            d.group,
                                                            d.group,
                                                            d.group,
                                                            d.group,
                                                            H,
                                                            H + A,
                                                            H + A + K,
                                                            0,
                                                            H,
                                                            H + F,
                                                            H,
                                                            0});
    }
    for (const auto& [name, arr] : a) weight_bytes += arr.nbytes();
  }
  const mx::array& operator[](const std::string& name) const { return a.at(name); }
};

Model* g_model = nullptr;

void bench_token(benchmark::State& state, int32_t context) {
  const Model& m = *g_model;
  const Dims& d = m.d;
  mx::Stream stream = mx::default_stream(mx::Device::cpu);
  const sys::mlx_kelvo_decoder_session_config config{
      d.layers, d.heads, d.kv_heads, d.head_dim, d.hidden, d.ffn, kCap, sys::kNativeSessionFloat16};
  sys::mlx_kelvo_decoder_session_ session{};
  if (sys::mlx_kelvo_decoder_session_create(&session, &config, &stream) != 0) {
    state.SkipWithError("session creation failed");
    return;
  }
  mx::array hidden = mx::astype(
      mx::random::normal({1, d.hidden}, mx::float32, 0.0f, 1.0f, mx::random::key(7)), mx::float16);
  mx::eval(hidden);
  const int threads = sys::device().default_threads();
  const double bandwidth = kelvo_bench::measure_read_bandwidth(threads, kReadBufferBytes);
  const int32_t p = context - 1;
  const float scale = 1.0f / std::sqrt(float(d.head_dim));
  int32_t token = 0;
  float logit = 0;
  const auto run = [&] {
    return sys::mlx_kelvo_decoder_session_fused_token(
        &token, &logit, session, &hidden, 0, 1, m.records.data(), d.layers, context, p % kCap,
        d.heads, d.kv_heads, d.head_dim, p, 1e6f, 1.0f, scale, &m["norm"],
        &m["tok_embeddings.weight"], &m["tok_embeddings.scales"], &m["tok_embeddings.biases"],
        d.hidden, d.vocab, d.group, 1e-5f, &stream);
  };
  if (run() != 0) {  // warm-up: builds every kernel and the logits buffer
    state.SkipWithError(sys::mlx_kelvo_last_error().c_str());
    sys::mlx_kelvo_decoder_session_free(session);
    return;
  }
  double secs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (run() != 0) {
      state.SkipWithError(sys::mlx_kelvo_last_error().c_str());
      break;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    secs += s;
    ++n;
  }
  sys::mlx_kelvo_decoder_session_free(session);
  const double per = secs / double(std::max<int64_t>(n, 1));
  const double floor = double(m.weight_bytes) / (bandwidth * 1e9);
  state.counters["threads"] = threads;
  state.counters["weight_MB"] = double(m.weight_bytes) / 1e6;
  state.counters["kv_MB"] = 2.0 * d.layers * d.kv_heads * context * d.head_dim * 2 / 1e6;
  state.counters["read_bw_GBps"] = bandwidth;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["of_floor"] = per / floor;
}

// Runs this program once per thread count with KELVO_MLX_THREADS set; returns the worst status.
int run_per_thread_count(int argc, char** argv) {
  const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<long> counts{1, 2, cpus};
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  int worst = 0;
  for (long n : counts) {
    const int code = kelvo_bench::run_with_threads(argc, argv, n, "bench_native_token");
    if (code < 0) return 1;
    worst = std::max(worst, code);
    if (code == 2) break;  // skipped for lack of disk: the same for every count
  }
  return worst == 2 ? 0 : worst;
}

int run(int argc, char** argv) {
  bool real = false;
  bool child = false;
  fs::path cache_dir = default_cache_dir();
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--real-dims") {
      real = true;
    } else if (arg.rfind("--threads=", 0) == 0) {
      // The count reaches the kernels through their environment (read once, at first use).
      child = true;
      setenv("KELVO_MLX_THREADS", arg.substr(10).c_str(), 1);
    } else if (arg.rfind("--cache-dir=", 0) == 0) {
      cache_dir = arg.substr(12);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!child) {
    if (real) {
      // Generate the cache once, before the per-thread runs.
      std::unordered_map<std::string, mx::array> weights;
      if (!real_weights(cache_dir, &weights)) return 0;
    }
    return run_per_thread_count(argc, argv);
  }
  std::unordered_map<std::string, mx::array> weights;
  if (real) {
    if (!real_weights(cache_dir, &weights)) return 2;
  } else {
    weights = generate_weights(kSmallDims);
  }
  Model model(real ? kRealDims : kSmallDims, std::move(weights));
  g_model = &model;
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  for (int32_t context : {40, 384}) {
    benchmark::RegisterBenchmark(("Token/context:" + std::to_string(context)).c_str(), bench_token,
                                 context)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { kelvo_bench::run_then_exit(run, argc, argv, "bench_native_token"); }
