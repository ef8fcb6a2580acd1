// One token through the MLX-graph draft decoder (MLX operations plus the project's 4-bit
// product, default switches) beside the native session's whole token on the same weights and
// the read-bandwidth floor of the same run, at contexts 40 and 384; and speculative_verify_step
// over a block of 8 positions. The MLX-to-native ratio decides the Linux default of the native
// decoder path.
//
// The model: --model-dir=DIR (any draft model directory: config.json, tekken.json, weights), or
// --real-size for the real-size random model of the draft model benchmarks (26 layers, width
// 3072, 32/8 heads of 128, feed-forward 9216, vocabulary 131072, group 64), generated once into
// the bench cache (--cache-dir=DIR; see support/draft_model.h).
//
// The key/value caches hold context - 1 random positions (their values do not change the work),
// so no prefill is run. The native kernels read their thread count once per process
// (KELVO_MLX_THREADS), so the benchmark runs itself once with all online CPUs and once with 2
// (--threads=N runs one).
//
// Counters per case:
//   weight_MB     bytes of weights one token reads (4-bit matrices with their scales and biases,
//                 the tied head, the norms)
//   read_bw_GBps  streaming read bandwidth with the same threads, measured in this run
//   floor_ms      weight_MB / read_bw: the token's time if it only streamed its weights
//   of_floor      measured time / floor_ms
//   vs_native     measured time / the native token's at the same context (MLX cases); in
//                 MlxVsNativeInTurn the two tokens run in turn and vs_native = mlx_ms / native_ms
//   vs_token      block time / the MLX token's at the same context (verification)
// With KELVO_DARSK_PROFILE_DECODER_OPS=1 the decoder's stage totals are printed at the end (every
// stage is then evaluated on its own, so the times themselves grow).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_mlx/native_decoder_token.h"
#include "kelvo_mlx_sys/device.h"
#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/speculative_verify.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"
#include "support/draft_model.h"
#include "support/read_bandwidth.h"
#include "support/thread_runs.h"


namespace {

namespace fs = std::filesystem;
namespace db = mlx_voxtral_realtime::darsk_backend;
using Clock = std::chrono::steady_clock;
using kelvo_mlx::Array;

constexpr size_t kReadBufferBytes = size_t(512) << 20;
constexpr int32_t kNativeCapacity = 384;
constexpr int32_t kBlock = 8;

template <typename T>
T must(kelvo::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench_draft_decoder: %s: %s\n", what, r.error().to_string().c_str());
    std::fflush(stderr);
    _exit(1);
  }
  return std::move(r).value();
}

template <typename T>
T must(kelvo_mlx::MlxResult<T> r, const char* what) {
  return must(std::move(r).into_result(), what);
}

// The decoder's weights as both paths read them.
struct Model {
  std::optional<db::MlxRealtimeRuntime> runtime;
  std::optional<db::RuntimeQuantizedEmbeddingWeight> embedding;
  uint64_t layers = 0;
  uint64_t delay = 0;
  int32_t dim = 0, heads = 0, kv_heads = 0, head_dim = 0, ffn = 0;
  uint64_t weight_bytes = 0;
  std::vector<db::RuntimeQuantizedLinearWeight> matrices;  // 7 per layer, then the head
  std::vector<Array> vectors;                              // 3 per layer, then the final norm
  // The native path's copies in the session's float16, made once as the native plan makes them
  // (the binding would otherwise convert every scale and bias at every call), and its records.
  std::vector<kelvo_mlx::QuantizedMatrix> native_matrices;
  std::vector<Array> native_vectors;
  std::vector<kelvo_mlx::NativeDecoderFusedLayer> records;
};

Model* g_model = nullptr;
std::map<int32_t, double> g_native_ms;
std::map<int32_t, double> g_token_ms;

uint64_t matrix_bytes(const db::RuntimeQuantizedLinearWeight& w) {
  const auto& q = std::get<kelvo_mlx::QuantizedMatrix>(w.matrix);
  return q.weight().raw().nbytes() + q.scales().raw().nbytes() + q.biases().raw().nbytes();
}

void load_model(const fs::path& dir, Model& m) {
  namespace cfg = mlx_voxtral_realtime::config;
  const auto summary = must(cfg::read_model_config_summary(dir / "config.json"), "config.json");
  const fs::path weights = fs::exists(dir / "consolidated.safetensors")
                               ? dir / "consolidated.safetensors"
                               : dir / "model.safetensors.index.json";
  m.runtime.emplace(weights, dir / "tekken.json", summary);
  db::MlxRealtimeRuntime& rt = *m.runtime;
  const kelvo_mlx::Stream& s = db::draft_stream();
  m.layers = summary.n_layers.value_or(0);
  m.delay = summary.default_num_delay_tokens.value_or(6);
  m.embedding.emplace(must(rt.load_quantized_embedding(), "embedding"));
  m.dim = m.embedding->dim;
  m.matrices.reserve(m.layers * 7 + 1);
  m.vectors.reserve(m.layers * 3 + 1);
  const char* names[] = {"attention.wq",    "attention.wk",    "attention.wv",   "attention.wo",
                         "feed_forward_w1", "feed_forward_w3", "feed_forward_w2"};
  for (uint64_t l = 0; l < m.layers; ++l) {
    const std::string p = "decoder.layers." + std::to_string(l) + ".";
    for (const char* n : names) m.matrices.push_back(must(rt.load_quantized_linear(p + n), n));
    m.vectors.push_back(must(rt.load_array(p + "attention_norm.weight"), "attention norm"));
    m.vectors.push_back(must(rt.load_array(p + "ffn_norm.weight"), "ffn norm"));
    auto mult =
        must(db::decoder_ada_multiplier(rt, l, m.dim, m.delay, kelvo_mlx::DType::Float32, s), "multiplier");
    if (mult) {
      m.vectors.push_back(std::move(*mult));
    } else {
      m.vectors.push_back(must(Array::from_f32_slice(std::vector<float>(m.dim, 1.0f), {1, m.dim}), "ones"));
    }
  }
  m.matrices.push_back(must(rt.load_quantized_linear("decoder.tok_embeddings"), "head"));
  m.vectors.push_back(must(rt.load_array("decoder.norm.weight"), "final norm"));
  const auto g = must(
      db::resolve_decoder_head_geometry(summary, m.matrices[0].out_dim, m.matrices[1].out_dim), "geometry");
  m.heads = g.n_heads;
  m.kv_heads = g.n_kv_heads;
  m.head_dim = g.head_dim;
  m.ffn = m.matrices.empty() ? 0 : m.matrices[4].out_dim;
  for (const auto& w : m.matrices) m.weight_bytes += matrix_bytes(w);
  for (const Array& v : m.vectors) m.weight_bytes += v.raw().nbytes();
  const auto f16 = [&](const Array& a) { return must(a.astype(kelvo_mlx::DType::Float16, s), "float16"); };
  std::vector<const Array*> pending;
  m.native_matrices.reserve(m.matrices.size());
  for (const auto& w : m.matrices) {
    const auto& q = std::get<kelvo_mlx::QuantizedMatrix>(w.matrix);
    m.native_matrices.push_back(
        must(kelvo_mlx::QuantizedMatrix::from_parts_q4_affine(
                 must(q.weight().try_clone(), "clone"), f16(q.scales()), f16(q.biases()), q.group_size(), 4),
             "native matrix"));
    pending.push_back(&m.native_matrices.back().scales());
    pending.push_back(&m.native_matrices.back().biases());
  }
  m.native_vectors.reserve(m.vectors.size());
  for (const Array& v : m.vectors) {
    m.native_vectors.push_back(f16(v));
    pending.push_back(&m.native_vectors.back());
  }
  must(Array::eval_many(pending), "eval float16 copies");
  const int32_t H = m.dim, A = m.heads * m.head_dim, K = m.kv_heads * m.head_dim, F = m.ffn;
  for (uint64_t l = 0; l < m.layers; ++l) {
    const auto q4 = [&](size_t i) { return &m.native_matrices[l * 7 + i]; };
    const auto vec = [&](size_t i) { return &m.native_vectors[l * 3 + i]; };
    m.records.push_back(kelvo_mlx::NativeDecoderFusedLayer{vec(0), vec(1), vec(2), q4(0), q4(1), q4(2), q4(3),
                                                           q4(4), q4(5), q4(6), H, H + A, H + A + K, 0, H,
                                                           H + F, H, 0});
  }
}

// Concat caches of `positions` random positions per layer.
std::vector<db::DecoderKvCache> random_caches(const Model& m, int32_t positions) {
  std::vector<db::DecoderKvCache> caches;
  for (uint64_t l = 0; l < m.layers; ++l) {
    std::vector<float> k(static_cast<size_t>(m.kv_heads) * positions * m.head_dim);
    for (size_t i = 0; i < k.size(); ++i) k[i] = std::sin(static_cast<float>(i * 7 + l));
    Array ka = must(Array::from_f32_slice(k, {1, m.kv_heads, positions, m.head_dim}), "k");
    Array va = must(Array::from_f32_slice(k, {1, m.kv_heads, positions, m.head_dim}), "v");
    caches.push_back(db::DecoderKvCache{std::move(ka), std::move(va), static_cast<uint64_t>(positions), 0,
                                        static_cast<uint64_t>(positions)});
  }
  must(db::eval_decoder_caches(caches), "eval caches");
  return caches;
}

Array random_audio(const Model& m, int32_t rows) {
  std::vector<float> v(static_cast<size_t>(rows) * m.dim);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.2f * std::sin(static_cast<float>(i) * 0.013f);
  Array a = must(Array::from_f32_slice(v, {rows, m.dim}), "audio");
  must(Array::eval_many({&a}), "eval audio");
  return a;
}

void report(benchmark::State& state, double per_s, int threads, double bandwidth) {
  const Model& m = *g_model;
  const double floor = double(m.weight_bytes) / (bandwidth * 1e9);
  state.counters["threads"] = threads;
  state.counters["weight_MB"] = double(m.weight_bytes) / 1e6;
  state.counters["read_bw_GBps"] = bandwidth;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["of_floor"] = per_s / floor;
}

template <typename F>
double timed_loop(benchmark::State& state, F&& one) {
  double secs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    one();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    secs += s;
    ++n;
  }
  return secs / double(std::max<int64_t>(n, 1));
}

// One whole native token at `context` (the session's cache holds context - 1 positions).
class NativeToken {
 public:
  explicit NativeToken(int32_t context)
      : session_(must(kelvo_mlx::NativeDecoderSession::create(config(), db::draft_stream()), "session")) {
    const Model& m = *g_model;
    const kelvo_mlx::Stream& s = db::draft_stream();
    const Array audio = random_audio(m, context);
    hidden_.emplace(must(
        db::decoder_token_embedding_with_audio_row_prebound(*m.embedding, 3, audio, context - 1, s), "row"));
    must(Array::eval_many({&*hidden_}), "eval row");
    pos_.seq_len = context;
    pos_.write_idx = (context - 1) % kNativeCapacity;
    pos_.n_heads = m.heads;
    pos_.n_kv_heads = m.kv_heads;
    pos_.head_dim = m.head_dim;
    pos_.rope_offset = context - 1;
    pos_.rope_base = db::decoder_rope_base(m.runtime->config.model_config);
    pos_.attention_scale = std::pow(static_cast<float>(m.head_dim), -0.5f);
    run();  // warm-up: builds the kernels
  }

  void run() {
    const Model& m = *g_model;
    must(kelvo_mlx::fused_token_from_hidden(session_, *hidden_, m.records, pos_, m.native_vectors.back(),
                                            m.native_matrices.back(), db::draft_stream()),
         "native token");
  }

 private:
  static kelvo_mlx::NativeDecoderSessionConfig config() {
    const Model& m = *g_model;
    return {static_cast<int32_t>(m.layers), m.heads, m.kv_heads, m.head_dim, m.dim, m.ffn, kNativeCapacity,
            kelvo_mlx::DType::Float16};
  }

  kelvo_mlx::NativeDecoderSession session_;
  std::optional<Array> hidden_;
  kelvo_mlx::NativeTokenPosition pos_;
};

// One MLX-graph token at `context` over concat caches of context - 1 positions.
class MlxToken {
 public:
  explicit MlxToken(int32_t context)
      : context_(context),
        caches_(random_caches(*g_model, context - 1)),
        audio_(random_audio(*g_model, context)) {
    run();  // warm-up: multipliers, folded norms and the weight records
  }

  void run() {
    Model& m = *g_model;
    db::MlxRealtimeRuntime& rt = *m.runtime;
    const kelvo_mlx::Stream& s = db::draft_stream();
    Array row = must(db::decoder_token_embedding_with_audio_row(rt, 3, audio_, context_ - 1, s), "row");
    auto out = must(db::decoder_layers_logits_from_hidden_with_cache(rt, m.layers, std::move(row), &caches_,
                                                                     m.delay, 0, std::nullopt, false, s),
                    "decoder");
    benchmark::DoNotOptimize(out.probe.next_token_ids);
  }

 private:
  int32_t context_;
  std::vector<db::DecoderKvCache> caches_;
  Array audio_;
};

void bench_native_token(benchmark::State& state, int32_t context) {
  NativeToken token(context);
  const int threads = kelvo_mlx_sys::device().default_threads();
  const double bandwidth = kelvo_bench::measure_read_bandwidth(threads, kReadBufferBytes);
  const double per = timed_loop(state, [&] { token.run(); });
  g_native_ms[context] = per * 1e3;
  report(state, per, threads, bandwidth);
}

void bench_mlx_token(benchmark::State& state, int32_t context) {
  MlxToken token(context);
  const int threads = kelvo_mlx_sys::device().default_threads();
  const double bandwidth = kelvo_bench::measure_read_bandwidth(threads, kReadBufferBytes);
  const double per = timed_loop(state, [&] { token.run(); });
  g_token_ms[context] = per * 1e3;
  report(state, per, threads, bandwidth);
  if (g_native_ms.contains(context)) state.counters["vs_native"] = per * 1e3 / g_native_ms[context];
}

// Native and MLX-graph tokens taken in turn, so that a machine whose load drifts affects both
// alike: the ratio of their sums is the steadiest MLX-to-native figure on a shared machine.
void bench_alternating(benchmark::State& state, int32_t context) {
  NativeToken native(context);
  MlxToken mlx(context);
  double native_s = 0, mlx_s = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    native.run();
    const auto t1 = Clock::now();
    mlx.run();
    const auto t2 = Clock::now();
    native_s += std::chrono::duration<double>(t1 - t0).count();
    mlx_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    ++n;
  }
  state.counters["native_ms"] = native_s / double(std::max<int64_t>(n, 1)) * 1e3;
  state.counters["mlx_ms"] = mlx_s / double(std::max<int64_t>(n, 1)) * 1e3;
  state.counters["vs_native"] = native_s > 0 ? mlx_s / native_s : 0;
}

void bench_verify_block(benchmark::State& state, int32_t context) {
  Model& m = *g_model;
  db::MlxRealtimeRuntime& rt = *m.runtime;
  const kelvo_mlx::Stream& s = db::draft_stream();
  const auto caches = random_caches(m, context - 1);
  const Array audio = random_audio(m, context - 1 + kBlock);
  const std::vector<int32_t> draft = {3, 32, 32, 32, 32, 32, 32, 32};
  const auto run = [&] {
    auto out = must(db::speculative_verify_step(rt, *m.embedding, draft, m.layers, audio, caches, m.delay, 0,
                                                static_cast<uint64_t>(context - 1), s),
                    "verify");
    benchmark::DoNotOptimize(out.next_pending);
  };
  run();
  const int threads = kelvo_mlx_sys::device().default_threads();
  const double bandwidth = kelvo_bench::measure_read_bandwidth(threads, kReadBufferBytes);
  const double per = timed_loop(state, run);
  report(state, per, threads, bandwidth);
  if (g_token_ms.contains(context)) state.counters["vs_token"] = per * 1e3 / g_token_ms[context];
  if (g_native_ms.contains(context)) state.counters["vs_native"] = per * 1e3 / g_native_ms[context];
}

// Runs this program once per thread count with KELVO_MLX_THREADS set; returns the worst status.
int run_per_thread_count(int argc, char** argv) {
  const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<long> counts{cpus, 2};
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  int worst = 0;
  for (long n : counts) {
    const int code = kelvo_bench::run_with_threads(argc, argv, n, "bench_draft_decoder");
    if (code < 0) return 1;
    worst = std::max(worst, code);
  }
  return worst;
}

int run(int argc, char** argv) {
  std::optional<fs::path> model_dir;
  fs::path cache_dir = kelvo_bench::default_bench_cache_dir();
  bool real_size = false;
  bool child = false;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--real-size") {
      real_size = true;
    } else if (arg.rfind("--model-dir=", 0) == 0) {
      model_dir = arg.substr(12);
    } else if (arg.rfind("--cache-dir=", 0) == 0) {
      cache_dir = arg.substr(12);
    } else if (arg.rfind("--threads=", 0) == 0) {
      // The count reaches the kernels through their environment (read once, at first use).
      child = true;
      setenv("KELVO_MLX_THREADS", arg.substr(10).c_str(), 1);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (real_size && !model_dir) {
    // Generated once (in the parent, before the per-thread runs), then only read.
    std::string why;
    model_dir = kelvo_bench::ensure_real_size_draft_model(cache_dir, &why);
    if (!model_dir) {
      std::printf("bench_draft_decoder: skipped: %s\n", why.c_str());
      return 0;
    }
  }
  if (!model_dir) {
    std::fprintf(stderr,
                 "usage: bench_draft_decoder (--model-dir=DIR | --real-size [--cache-dir=DIR]) [--threads=N] "
                 "[benchmark flags]\n");
    return 2;
  }
  if (!child) return run_per_thread_count(argc, argv);
  Model model;
  load_model(*model_dir, model);
  g_model = &model;
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  for (int32_t context : {40, 384}) {
    const std::string c = "/context:" + std::to_string(context);
    benchmark::RegisterBenchmark(("NativeToken" + c).c_str(), bench_native_token, context)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark(("MlxGraphToken" + c).c_str(), bench_mlx_token, context)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark(("MlxVsNativeInTurn" + c).c_str(), bench_alternating, context)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(("VerifyBlock8" + c).c_str(), bench_verify_block, context)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (db::switches::decoder_op_profiling_enabled()) {
    // Where the MLX-graph decoder spent its time over every case above (each stage evaluated).
    const db::RuntimeDecodeState& d = model.runtime->decode;
    std::printf(
        "profile (ms total): embedding %.1f, layers %.1f (attention %.1f: qkv %.1f, core %.1f, "
        "wo %.1f; ffn %.1f: gate/up %.1f, down %.1f), logits %.1f\n",
        d.decoder_embedding_total_us / 1e3, d.decoder_layer_total_us / 1e3,
        d.decoder_attention_total_us / 1e3, d.decoder_qkv_total_us / 1e3,
        d.decoder_attention_core_total_us / 1e3, d.decoder_wo_total_us / 1e3, d.decoder_ffn_total_us / 1e3,
        d.decoder_ffn_gate_up_total_us / 1e3, d.decoder_ffn_down_total_us / 1e3,
        d.decoder_logits_total_us / 1e3);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { kelvo_bench::run_then_exit(run, argc, argv, "bench_draft_decoder"); }
