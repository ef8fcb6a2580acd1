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
// VerifyBlock/context:40/rows:N: a block of N pad tokens verified in one pass beside N whole
// tokens, alternating; counters block_ms, token_ms (medians), block_of_steps (the block over
// N tokens) and block_of_token (the block over one token; target at 3 rows with int16: 1.3).
// Every Token and VerifyBlock case runs twice, /f32 with float32 activations in the 4-bit
// products and then /i16 with int16 ones; the /i16 case's of_f32 is its median over its /f32
// twin's (token_ms for a block).
// Counters per case:
//   weight_MB      bytes of weights one token reads (packed + float16 scales/biases + norms)
//   kv_MB          K/V bytes the attention reads at that context
//   read_bw_GBps   streaming read bandwidth with the same threads, measured before the case
//   floor_ms       weight_MB / read_bw: the token's time if it only streamed its weights
//   of_floor       measured time / floor_ms (1.0 is the bandwidth bound; target below 1.5)
//   median_ms, of_floor_median   the median token and its ratio to floor_ms
//
// --during-refined-chunk (all online CPUs unless --threads=N): the live draft token beside the
// refined model in one process, as in the product, where both share the native thread pool and
// the refined model's products keep to their share (KELVO_COHERE_THREADS). Per context: the token
// alone for 4 s, then while another thread transcribes the real-size refined model's 35 s chunk
// (120 tokens, support/refined_model.h), alone for 4 s, a chunk again, alone for 4 s. Counters:
// alone_ms and during_ms (medians), ratio (during over alone; target at most 1.3),
// ratio_of_means, during_encoder_ms and during_decoder_ms (medians of the tokens that ended
// while the chunk's front end and encoder ran, and while it decoded), tokens_alone,
// tokens_during, chunk_ms (a chunk's time beside the tokens), refined_threads, load1 (at the end
// of each chunk, averaged). With KELVO_MLX_PROFILE_STAGES=1, "[bench-phase] alone|during" lines
// on standard error split the token profile by phase.
//
// Run: build-<dir>/bin/bench_native_token --real-dims [--threads=N] [--during-refined-chunk]
//      [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/native_entry.h"
#include "kelvo_mlx_sys/native_session.h"
#include "kelvo_mlx_sys/native_token.h"
#include "support/read_bandwidth.h"
#include "support/thread_runs.h"
#ifdef KELVO_BENCH_REFINED_MODEL
#include "support/refined_model.h"
#endif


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

// One session at a context, warmed up, running whole tokens.
class TokenRunner {
 public:
  TokenRunner(const Model& m, int32_t context) : m_(m), context_(context) {
    const Dims& d = m.d;
    const sys::mlx_kelvo_decoder_session_config config{
        d.layers, d.heads, d.kv_heads, d.head_dim, d.hidden, d.ffn, kCap, sys::kNativeSessionFloat16};
    if (sys::mlx_kelvo_decoder_session_create(&session_, &config, &stream_) != 0) {
      error_ = "session creation failed";
      return;
    }
    created_ = true;
    mx::eval(hidden_);
    if (!run()) error_ = sys::mlx_kelvo_last_error();  // warm-up: builds every kernel and the logits buffer
  }
  ~TokenRunner() {
    if (created_) sys::mlx_kelvo_decoder_session_free(session_);
  }
  TokenRunner(const TokenRunner&) = delete;
  TokenRunner& operator=(const TokenRunner&) = delete;

  // Empty when the session is ready.
  const std::string& error() const { return error_; }

  bool run() {
    const Dims& d = m_.d;
    const int32_t p = context_ - 1;
    const float scale = 1.0f / std::sqrt(float(d.head_dim));
    return sys::mlx_kelvo_decoder_session_fused_token(
               &token_, &logit_, session_, &hidden_, 0, 1, m_.records.data(), d.layers, context_,
               p % kCap, d.heads, d.kv_heads, d.head_dim, p, 1e6f, 1.0f, scale, &m_["norm"],
               &m_["tok_embeddings.weight"], &m_["tok_embeddings.scales"],
               &m_["tok_embeddings.biases"], d.hidden, d.vocab, d.group, 1e-5f, &stream_) == 0;
  }

  // One token's wall time in seconds; negative after a failure (error() says why).
  double timed() {
    const auto t0 = Clock::now();
    if (!run()) {
      error_ = sys::mlx_kelvo_last_error();
      return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  const Model& m_;
  int32_t context_;
  mx::Stream stream_ = mx::default_stream(mx::Device::cpu);
  sys::mlx_kelvo_decoder_session_ session_{};
  bool created_ = false;
  mx::array hidden_ = mx::astype(
      mx::random::normal({1, m_.d.hidden}, mx::float32, 0.0f, 1.0f, mx::random::key(7)),
      mx::float16);
  int32_t token_ = 0;
  float logit_ = 0;
  std::string error_;
};

// Medians of the /f32 cases, by name, for their /i16 twins.
std::map<std::string, double> g_f32_median;

// Sets the products' activations for a case and back to float32 after it.
struct CaseActivations {
  explicit CaseActivations(bool i16) { sys::set_float_activations(!i16); }
  ~CaseActivations() { sys::set_float_activations(true); }
};

void bench_token(benchmark::State& state, int32_t context, bool i16) {
  const CaseActivations activations(i16);
  const Model& m = *g_model;
  const Dims& d = m.d;
  TokenRunner runner(m, context);
  if (!runner.error().empty()) {
    state.SkipWithError(runner.error().c_str());
    return;
  }
  const int threads = sys::device().default_threads();
  const double bandwidth = kelvo_bench::measure_read_bandwidth(threads, kReadBufferBytes);
  std::vector<double> times;
  for (auto _ : state) {
    const double s = runner.timed();
    if (s < 0) {
      state.SkipWithError(runner.error().c_str());
      break;
    }
    state.SetIterationTime(s);
    times.push_back(s);
  }
  if (times.empty()) return;
  double secs = 0;
  for (double t : times) secs += t;
  const double per = secs / double(times.size());
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  const double floor = double(m.weight_bytes) / (bandwidth * 1e9);
  state.counters["threads"] = threads;
  state.counters["weight_MB"] = double(m.weight_bytes) / 1e6;
  state.counters["kv_MB"] = 2.0 * d.layers * d.kv_heads * context * d.head_dim * 2 / 1e6;
  state.counters["read_bw_GBps"] = bandwidth;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["of_floor"] = per / floor;
  // On a shared machine a few tokens caught by other tenants' bursts pull the mean up; the median
  // token is the steadier figure.
  state.counters["median_ms"] = median * 1e3;
  state.counters["of_floor_median"] = median / floor;
  const std::string key = "token" + std::to_string(context);
  if (!i16) {
    g_f32_median[key] = median;
  } else if (auto it = g_f32_median.find(key); it != g_f32_median.end()) {
    state.counters["of_f32"] = median / it->second;
  }
}

// A block of `rows` pad tokens verified in one pass (every layer's products over all rows, the
// head over all rows) at positions context - 1 .., beside whole tokens in the same run: what
// speculative pad decoding costs per position against stepping them. Alternates one block and
// `rows` tokens per iteration, so both see the same minute of the shared host.
void bench_verify_block(benchmark::State& state, int32_t context, int32_t rows, bool i16) {
  const CaseActivations activations(i16);
  const Model& m = *g_model;
  const Dims& d = m.d;
  TokenRunner runner(m, context);
  if (!runner.error().empty()) {
    state.SkipWithError(runner.error().c_str());
    return;
  }
  mx::Stream stream = mx::default_stream(mx::Device::cpu);
  const sys::mlx_kelvo_decoder_session_config config{
      d.layers, d.heads, d.kv_heads, d.head_dim, d.hidden, d.ffn, kCap, sys::kNativeSessionFloat16};
  sys::mlx_kelvo_decoder_session_ session{};
  if (sys::mlx_kelvo_decoder_session_create(&session, &config, &stream) != 0) {
    state.SkipWithError("session creation failed");
    return;
  }
  const int32_t audio_rows = context + rows;
  mx::array audio = mx::astype(
      mx::random::normal({audio_rows, d.hidden}, mx::float32, 0.0f, 1.0f, mx::random::key(9)),
      mx::float16);
  mx::eval(audio);
  sys::NativeGenerateArgs a;
  a.session = session;
  a.embedding_weight = &m["tok_embeddings.weight"];
  a.embedding_scales = &m["tok_embeddings.scales"];
  a.embedding_biases = &m["tok_embeddings.biases"];
  a.audio = &audio;
  a.start_position = context - 1;
  a.vocab_rows = d.vocab;
  a.dim = d.hidden;
  a.embedding_group_size = d.group;
  a.audio_tokens = audio_rows;
  a.audio_dim = d.hidden;
  a.layers = m.records.data();
  a.layer_count = d.layers;
  a.n_heads = d.heads;
  a.n_kv_heads = d.kv_heads;
  a.head_dim = d.head_dim;
  a.final_norm = &m["norm"];
  a.head_weight = &m["tok_embeddings.weight"];
  a.head_scales = &m["tok_embeddings.scales"];
  a.head_biases = &m["tok_embeddings.biases"];
  a.in_dim = d.hidden;
  a.out_dim = d.vocab;
  a.group_size = d.group;
  a.stream = &stream;
  a.rope_base = 1e6f;
  a.attention_scale = 1.0f / std::sqrt(float(d.head_dim));
  a.eps = 1e-5f;
  const std::vector<int32_t> pads(static_cast<size_t>(rows), 32);
  std::vector<int32_t> next(pads.size());
  std::vector<float> logits(pads.size());
  int32_t accepted = 0;
  const auto block = [&] {
    return sys::mlx_kelvo_decoder_session_verify_fused_tokens(a, pads.data(), rows, next.data(),
                                                              logits.data(), &accepted) == 0;
  };
  if (!block()) {  // warm-up
    state.SkipWithError(sys::mlx_kelvo_last_error().c_str());
    sys::mlx_kelvo_decoder_session_free(session);
    return;
  }
  std::vector<double> blocks, tokens;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!block()) {
      state.SkipWithError(sys::mlx_kelvo_last_error().c_str());
      break;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    blocks.push_back(s);
    for (int32_t i = 0; i < rows; ++i) tokens.push_back(runner.timed());
  }
  sys::mlx_kelvo_decoder_session_free(session);
  if (blocks.empty() || tokens.empty()) return;
  std::sort(blocks.begin(), blocks.end());
  std::sort(tokens.begin(), tokens.end());
  const double block_median = blocks[blocks.size() / 2];
  const double token_median = tokens[tokens.size() / 2];
  state.counters["threads"] = sys::device().default_threads();
  state.counters["block_ms"] = block_median * 1e3;
  state.counters["token_ms"] = token_median * 1e3;
  // The block's time over stepping its rows one token at a time (below 1: the block is cheaper).
  state.counters["block_of_steps"] = block_median / (token_median * rows);
  state.counters["block_of_token"] = block_median / token_median;
  const std::string key = "block" + std::to_string(rows);
  if (!i16) {
    g_f32_median[key] = block_median;
  } else if (auto it = g_f32_median.find(key); it != g_f32_median.end()) {
    state.counters["of_f32"] = block_median / it->second;
  }
}

#ifdef KELVO_BENCH_REFINED_MODEL

// The refined model on a thread of this process, as in the product: it loads the model (its MLX
// state belongs to that thread) and transcribes the 35 s chunk with 120 tokens when asked.
class RefinedChunks {
 public:
  // One chunk's run: when it started, when its decoding started (after the front end and the
  // encoder), and its wall time.
  struct Run {
    Clock::time_point start, decode_start;
    double ms = 0;
  };

  RefinedChunks() : thread_([this] { serve(); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
  }
  // Never joined: the process ends with _exit.
  ~RefinedChunks() { thread_.detach(); }

  // Empty when the model loaded and every chunk so far was transcribed.
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  // Starts one chunk; running() stays true until it ends.
  void start() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    running_.store(true, std::memory_order_release);
    changed_.notify_all();
  }
  bool running() const { return running_.load(std::memory_order_acquire); }
  // The last chunk's run, once running() is false.
  Run last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void serve() {
    auto loaded = kelvo_bench::load_refined_model();
    const auto samples = kelvo_bench::speechlike(560000);
    {
      std::lock_guard lock(mutex_);
      if (!loaded.ok()) error_ = loaded.error().to_string();
      ready_ = true;
      changed_.notify_all();
    }
    if (!loaded.ok()) return;
    auto& rt = **loaded;
    kelvo_mlx_cohere::runtime::TranscribeOptions options;
    options.max_new_tokens = 120;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return pending_; });
        pending_ = false;
      }
      Run run;
      run.start = Clock::now();
      auto t = rt.transcribe(samples, 16000, options);
      run.ms = std::chrono::duration<double, std::milli>(Clock::now() - run.start).count();
      std::lock_guard lock(mutex_);
      if (t.ok()) {
        run.decode_start = run.start + std::chrono::duration_cast<Clock::duration>(
                                           t->total_time - t->decode_time);
      } else {
        error_ = t.error().to_string();
      }
      last_ = run;
      running_.store(false, std::memory_order_release);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool pending_ = false;
  std::atomic<bool> running_{false};
  Run last_;
  std::string error_;
  std::thread thread_;
};

RefinedChunks* g_refined = nullptr;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

double load_average() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

constexpr int kChunksDuring = 2;
constexpr double kAloneSeconds = 4.0;

// The token alone, then while the refined thread transcribes a 35 s chunk, then alone again,
// kChunksDuring times over (alone phases before, between and after the chunks, so the machine's
// other load weighs on both sides alike); times in ms, the ratio is the median during over the
// median alone.
void bench_token_during_chunk(benchmark::State& state, int32_t context) {
  TokenRunner runner(*g_model, context);
  if (!runner.error().empty()) {
    state.SkipWithError(runner.error().c_str());
    return;
  }
  const auto tokens_while = [&](const auto& go_on, std::vector<double>* ms) {
    while (go_on()) {
      const double s = runner.timed();
      if (s < 0) return false;
      ms->push_back(s * 1e3);
    }
    return true;
  };
  // With the stage profile on, markers split its lines by phase.
  const bool profiling = std::getenv(sys::kSwitchProfileStages) != nullptr;
  const auto phase = [&](const char* name) {
    if (profiling) std::fprintf(stderr, "[bench-phase] %s\n", name);
  };
  const auto alone = [&](std::vector<double>* ms) {
    phase("alone");
    const auto end = Clock::now() + std::chrono::duration<double>(kAloneSeconds);
    return tokens_while([&] { return Clock::now() < end; }, ms);
  };
  std::vector<double> alone_ms, during_ms, encoding_ms, decoding_ms, chunk_ms, load;
  for (auto _ : state) {
    if (!alone(&alone_ms)) break;
    for (int c = 0; c < kChunksDuring; ++c) {
      phase("during");
      g_refined->start();
      std::vector<double> ms;
      std::vector<Clock::time_point> ends;
      const bool ok = tokens_while(
          [&] {
            if (!ms.empty()) ends.push_back(Clock::now());
            return g_refined->running();
          },
          &ms);
      load.push_back(load_average());
      const RefinedChunks::Run run = g_refined->last();
      chunk_ms.push_back(run.ms);
      for (size_t i = 0; i < ends.size(); ++i) {  // every token but one that failed
        during_ms.push_back(ms[i]);
        (ends[i] <= run.decode_start ? encoding_ms : decoding_ms).push_back(ms[i]);
      }
      if (!ok || !alone(&alone_ms)) break;
    }
    state.SetIterationTime(mean(during_ms) / 1e3);
  }
  if (!runner.error().empty()) return state.SkipWithError(runner.error().c_str());
  if (const std::string e = g_refined->error(); !e.empty()) return state.SkipWithError(e.c_str());
  state.counters["threads"] = sys::device().default_threads();
  state.counters["refined_threads"] = sys::device().refined_threads();
  state.counters["alone_ms"] = median(alone_ms);
  state.counters["during_ms"] = median(during_ms);
  state.counters["ratio"] = median(during_ms) / median(alone_ms);
  state.counters["ratio_of_means"] = mean(during_ms) / mean(alone_ms);
  state.counters["during_encoder_ms"] = median(encoding_ms);
  state.counters["during_decoder_ms"] = median(decoding_ms);
  state.counters["tokens_alone"] = double(alone_ms.size());
  state.counters["tokens_during"] = double(during_ms.size());
  state.counters["chunk_ms"] = mean(chunk_ms);
  state.counters["load1"] = mean(load);
}

#endif  // KELVO_BENCH_REFINED_MODEL

// Runs this program once per thread count with KELVO_MLX_THREADS set; returns the worst status.
// With --during-refined-chunk only all online CPUs: the product's case, and a refined chunk on one
// or two threads would take minutes.
int run_per_thread_count(int argc, char** argv, bool during_refined_chunk) {
  const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<long> counts{1, 2, cpus};
  if (during_refined_chunk) counts = {cpus};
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
  bool during_refined_chunk = false;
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
    } else if (arg == "--during-refined-chunk") {
#ifdef KELVO_BENCH_REFINED_MODEL
      during_refined_chunk = true;
#else
      std::printf("bench_native_token: --during-refined-chunk needs the refined test model "
                  "(a build with KELVO_BUILD_TESTS)\n");
      return 1;
#endif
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
    return run_per_thread_count(argc, argv, during_refined_chunk);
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
#ifdef KELVO_BENCH_REFINED_MODEL
  if (during_refined_chunk) {
    static RefinedChunks refined;
    if (!refined.error().empty()) {
      std::printf("bench_native_token: %s\n", refined.error().c_str());
      return 1;
    }
    g_refined = &refined;
    for (int32_t context : {40, 384}) {
      benchmark::RegisterBenchmark(
          ("TokenDuringRefinedChunk/context:" + std::to_string(context)).c_str(),
          bench_token_during_chunk, context)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
#endif
  for (int32_t context : {40, 384}) {
    if (during_refined_chunk) break;  // its cases time the token alone too
    for (const bool i16 : {false, true}) {
      benchmark::RegisterBenchmark(
          ("Token/context:" + std::to_string(context) + (i16 ? "/i16" : "/f32")).c_str(), bench_token, context, i16)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
    }
  }
  for (int32_t rows : {3, 4, 8, 16}) {
    if (during_refined_chunk) break;
    for (const bool i16 : {false, true}) {
      benchmark::RegisterBenchmark(
          ("VerifyBlock/context:40/rows:" + std::to_string(rows) + (i16 ? "/i16" : "/f32")).c_str(),
          bench_verify_block, 40, rows, i16)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { kelvo_bench::run_then_exit(run, argc, argv, "bench_native_token"); }
