// The streaming audio encoder at the draft model's real size: one 240 ms chunk (24 mel frames,
// 12 stem frames) with every layer's 240-frame window full, beside the 16-row 4-bit products at
// the encoder's shapes measured in the same run. The live speed budget gives the encoder about
// 100 ms per 240 ms chunk on 8 threads.
//
// The model (random weights, about 2.5 GiB) is generated once into <cache>/draft_real_size
// (cache: --cache-dir=DIR, else $XDG_CACHE_HOME/kelvo/bench, else ~/.cache/kelvo/bench); when the
// disk lacks the room the benchmark says so and exits 0.
//
// The native kernels read their thread count once per process (KELVO_MLX_THREADS), so the
// benchmark runs itself once per thread count (8 and 2; --threads=N runs one).
// EncoderAttention: one layer's streaming attention at the chunk's shape (12 new rows of 32 heads of
// 64 over 240 held rows, biases, RoPE and the next window), the kernel called directly with the
// run's threads; pin it (taskset) to compare kernels.
// Each run first measures the FMA peak of its threads (support/fma_peak.h) and prints the chunk's
// floor: its FLOPs at that peak. Target at 8 threads: chunk_of_floor <= 2.0.
// Counters:
//   GFLOP           multiply-adds x 2 of the case (products and attention)
//   GFLOPps         GFLOP per second of measured time
//   floor_ms        the chunk's GFLOP / the same run's FMA peak (EncoderChunk only)
//   chunk_of_floor  the mean chunk time / floor_ms
//   of_f32          (cases ending /i16: int16 activations in the 4-bit products) the mean chunk
//                   time / that of the /f32 twin run just before it (float32 activations).
//                   Target at 8 threads: 0.6 or less.
//
// Run: build/bin/bench_draft_encoder --real-size [--threads=N] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mlx_voxtral_realtime/config.h"
#include "kelvo_mlx_sys/encoder_kernels.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "support/draft_model.h"
#include "support/fma_peak.h"
#include "support/thread_runs.h"


namespace {

namespace fs = std::filesystem;
namespace db = mlx_voxtral_realtime::darsk_backend;
using Clock = std::chrono::steady_clock;

constexpr int kBins = 128;
constexpr int kChunkFrames = 24;   // 240 ms of mel frames
constexpr int kWindowFrames = 480; // 240 stem frames fill every layer's window
constexpr double kEncoderMacsPerStemFrame = 32.0 * (3 * 1280.0 * 2048 + 2048.0 * 1280 + 3 * 1280.0 * 5120);

db::MlxRealtimeRuntime* g_runtime = nullptr;
double g_fma_peak = 0;   // GFLOP/s of this run's threads
std::mt19937 g_rng(1);

std::vector<float> random_mel(int frames) {
  std::uniform_real_distribution<float> u(-0.6f, 1.2f);
  std::vector<float> v(static_cast<size_t>(frames) * kBins);
  for (float& x : v) x = u(g_rng);
  return v;
}

bool ingest(int frames) {
  const auto values = random_mel(frames);
  auto st = g_runtime->ingest_realtime_mel(db::MelChunk{values, kBins, static_cast<uint64_t>(frames)});
  if (!st.ok()) {
    std::fprintf(stderr, "bench_draft_encoder: %s\n", st.error().to_string().c_str());
    return false;
  }
  return true;
}

// Waits for every array the call left queued.
bool wait_done() {
  std::vector<const kelvo_mlx::Array*> pending;
  auto& d = g_runtime->decode;
  for (const auto& seg : d.realtime_audio_embedding_segments) pending.push_back(&seg);
  for (const auto& c : d.encoder_kv_caches) {
    if (c.k) pending.push_back(&*c.k);
    if (c.v) pending.push_back(&*c.v);
  }
  if (d.encoder_ds_buf) pending.push_back(&*d.encoder_ds_buf);
  return kelvo_mlx::Array::eval_many(pending).ok();
}

// The multiply-adds x 2 of a chunk of `mel_frames` (240 ms: 24), in GFLOP.
double chunk_gflop(int mel_frames = kChunkFrames) {
  const double stem = mel_frames / 2;
  // Attention: the new queries over 240 held + the new keys, scores and values, 32 heads of 64.
  const double attention_macs = 32.0 * stem * (240 + stem) * 2 * 2048;
  const double adapter_macs = stem / 4 * (5120.0 * 3072 + 3072.0 * 3072);
  return 2 * (kEncoderMacsPerStemFrame * stem + attention_macs + adapter_macs) / 1e9;
}

// Mean chunk seconds of each /f32 case, for its /i16 twin.
std::map<int64_t, double> g_f32_chunk_seconds;

// state.range(0): mel frames of the chunk; state.range(1): 1 for int16 activations.
void bench_chunk(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const bool i16 = state.range(1) != 0;
  kelvo_mlx_sys::set_float_activations(!i16);
  double total_seconds = 0;
  for (auto _ : state) {
    const auto values = random_mel(frames);
    const auto start = Clock::now();
    auto st = g_runtime->ingest_realtime_mel(db::MelChunk{values, kBins, static_cast<uint64_t>(frames)});
    const bool done = st.ok() && wait_done();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) {
      state.SkipWithError(st.ok() ? "evaluation failed" : st.error().to_string().c_str());
      return;
    }
    state.SetIterationTime(seconds);
    total_seconds += seconds;
    // Keep the buffer from growing without bound over many iterations.
    if (g_runtime->decode.realtime_audio_embedding_segments.size() > 64) {
      (void)g_runtime->materialize_realtime_audio_embeddings(db::draft_stream());
      g_runtime->decode.realtime_audio_embeddings.reset();
      g_runtime->decode.realtime_audio_embedding_shape.clear();
    }
  }
  const double gflop = chunk_gflop(frames);
  state.counters["GFLOP"] = gflop;
  state.counters["GFLOPps"] = benchmark::Counter(gflop * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["ms_per_240ms"] =
      state.iterations() > 0 ? total_seconds / double(state.iterations()) * 1e3 * kChunkFrames / frames : 0;
  if (g_fma_peak > 0 && state.iterations() > 0) {
    const double floor = gflop / g_fma_peak;
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["chunk_of_floor"] = total_seconds / double(state.iterations()) / floor;
  }
  if (state.iterations() > 0) {
    const double mean = total_seconds / double(state.iterations());
    if (!i16) {
      g_f32_chunk_seconds[frames] = mean;
    } else if (auto it = g_f32_chunk_seconds.find(frames); it != g_f32_chunk_seconds.end()) {
      state.counters["of_f32"] = mean / it->second;
    }
  }
  kelvo_mlx_sys::set_float_activations(true);
}

void bench_product(benchmark::State& state, std::string name) {
  auto w = g_runtime->load_quantized_linear(name);
  if (!w.ok()) {
    state.SkipWithError(w.error().to_string().c_str());
    return;
  }
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> xv(16 * static_cast<size_t>(w->in_dim));
  for (float& x : xv) x = u(g_rng);
  auto x = *kelvo_mlx::Array::from_f32_slice(xv, {16, w->in_dim});
  for (auto _ : state) {
    const auto start = Clock::now();
    auto y = w->project(x, db::draft_stream());
    const bool ok = y.ok() && kelvo_mlx::Array::eval_many({&*y}).ok();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("product failed");
      return;
    }
  }
  const double gflop = 2.0 * 16 * w->in_dim * w->out_dim / 1e9;
  state.counters["GFLOP"] = gflop;
  state.counters["GFLOPps"] = benchmark::Counter(gflop * state.iterations(), benchmark::Counter::kIsRate);
}

// One layer's streaming attention at the chunk's shape, the kernel called directly: 12 new rows
// of 32 heads of 64 (biases, RoPE) over 240 held and the 12 new keys, and the next window.
void bench_attention(benchmark::State& state) {
  namespace sys = kelvo_mlx_sys;
  constexpr int32_t kHeads = 32, kDim = 64, kRows = kChunkFrames / 2, kHeld = 240;
  std::uniform_real_distribution<float> u(-1, 1);
  const auto random = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = u(g_rng);
    return v;
  };
  const size_t row_floats = size_t{kRows} * kHeads * kDim, held_floats = size_t{kHeld} * kHeads * kDim;
  const auto q = random(row_floats), k = random(row_floats), v = random(row_floats);
  const auto q_bias = random(kHeads * kDim), v_bias = random(kHeads * kDim);
  const auto k_held = random(held_floats), v_held = random(held_floats);
  std::vector<float> out(row_floats), k_window(held_floats), v_window(held_floats);
  sys::EncoderAttentionArgs a;
  a.q = q.data();
  a.k = k.data();
  a.v = v.data();
  a.q_bias = q_bias.data();
  a.v_bias = v_bias.data();
  a.k_held = k_held.data();
  a.v_held = v_held.data();
  a.out = out.data();
  a.k_window = k_window.data();
  a.v_window = v_window.data();
  a.n_heads = a.n_kv_heads = kHeads;
  a.n_q = kRows;
  a.n_held = kHeld;
  a.head_dim = kDim;
  a.n_keep = kHeld;
  a.rope_offset = a.q_start = 1000;
  a.k_start = 1000 - kHeld;
  a.window = 750;
  a.scale = 0.125f;
  for (auto _ : state) {
    const auto start = Clock::now();
    sys::encoder_attention(a);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    benchmark::DoNotOptimize(out.data());
  }
  const double gflop = 2.0 * 2 * kHeads * kRows * (kHeld + kRows) * kDim / 1e9;
  state.counters["GFLOPps"] = benchmark::Counter(gflop * state.iterations(), benchmark::Counter::kIsRate);
}

int run_per_thread_count(int argc, char** argv) {
  int worst = 0;
  for (long n : {8L, 2L}) {
    const int code = kelvo_bench::run_with_threads(argc, argv, n, "bench_draft_encoder");
    if (code < 0) return 1;
    worst = std::max(worst, code);
  }
  return worst;
}

int run(int argc, char** argv) {
  bool child = false;
  int threads = 0;
  fs::path cache_dir = kelvo_bench::default_bench_cache_dir();
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--real-size") {
      // The only size this benchmark runs; accepted for symmetry with the other benchmarks.
    } else if (arg.rfind("--threads=", 0) == 0) {
      // The count reaches the kernels through their environment (read once, at first use).
      child = true;
      threads = std::atoi(arg.substr(10).c_str());
      setenv("KELVO_MLX_THREADS", arg.substr(10).c_str(), 1);
    } else if (arg.rfind("--cache-dir=", 0) == 0) {
      cache_dir = arg.substr(12);
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string why;
  const auto model = kelvo_bench::ensure_real_size_draft_model(cache_dir, &why);
  if (!model) {
    std::printf("bench_draft_encoder: skipped: %s\n", why.c_str());
    return 0;
  }
  if (!child) return run_per_thread_count(argc, argv);

  auto summary = mlx_voxtral_realtime::config::read_model_config_summary(*model / "config.json");
  if (!summary.ok()) {
    std::fprintf(stderr, "bench_draft_encoder: %s\n", summary.error().to_string().c_str());
    return 1;
  }
  db::MlxRealtimeRuntime runtime(*model / "consolidated.safetensors", *model / "tekken.json", *summary);
  if (auto st = runtime.load(); !st.ok()) {
    std::fprintf(stderr, "bench_draft_encoder: %s\n", st.error().to_string().c_str());
    return 1;
  }
  g_runtime = &runtime;
  std::printf("weights %s\n", runtime.mmap_weights ? "memory-mapped" : "loaded into memory");
  // Fill every layer's window.
  for (int done = 0; done < kWindowFrames; done += 48) {
    if (!ingest(48)) return 1;
  }
  if (!wait_done()) return 1;
  if (threads > 0) {
    g_fma_peak = kelvo_bench::measure_fma_peaks({threads})[threads];
    if (g_fma_peak > 0) {
      std::printf("floor: one 240 ms chunk, %.2f GFLOP at the FMA peak: %.1f ms\n", chunk_gflop(),
                  chunk_gflop() / g_fma_peak * 1e3);
    }
  }

  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  for (const int i16 : {0, 1}) {
    benchmark::RegisterBenchmark(i16 ? "EncoderChunk/240ms_window_full/i16" : "EncoderChunk/240ms_window_full/f32",
                                 bench_chunk)
        ->Args({kChunkFrames, i16})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3.0);
  }
  // Eight commits' audio in one pass, as a worker behind the voice takes it.
  for (const int i16 : {0, 1}) {
    benchmark::RegisterBenchmark(i16 ? "EncoderChunk/1920ms_window_full/i16" : "EncoderChunk/1920ms_window_full/f32",
                                 bench_chunk)
        ->Args({8 * kChunkFrames, i16})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3.0);
  }
  for (const char* name : {"encoder.transformer_layers.5.attention.wq", "encoder.transformer_layers.5.feed_forward_w1",
                           "encoder.transformer_layers.5.feed_forward_w2"}) {
    benchmark::RegisterBenchmark((std::string("Q4Product16/") + name).c_str(), bench_product, std::string(name))
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(1.0);
  }
  benchmark::RegisterBenchmark("EncoderAttention/12_rows_over_240_held", bench_attention)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(1.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { kelvo_bench::run_then_exit(run, argc, argv, "bench_draft_encoder"); }
