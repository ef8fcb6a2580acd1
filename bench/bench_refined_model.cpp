// bench_refined_model: the refined model at its real size with random weights (6-bit linears and
// token embedding, F16 dense tensors): a 35 s chunk end to end with 120 tokens, the decoder's
// time per token at position 100 over a 35 s chunk, and a 22 s tentative window (80 tokens, and
// the 192 cap) ten times. The model is the self-looping test model, whose decoder never predicts
// end-of-text, so every run generates exactly its cap.
//
// The model is written once (about 2 GB, a minute) into $KELVO_BENCH_REFINED_MODEL, default
// $TMPDIR/kelvo-bench-refined-model, and reused. Threads: KELVO_MLX_THREADS=2 for the 2-thread
// figures (the default is every core). Load is reported beside the figures: the machine is
// shared. The native encoder's and decoder's stage split comes from KELVO_COHERE_PROFILE, which
// the benchmark turns on unless it is set.
//
// Chunk35s's floor: the chunk's floating-point operations (a multiply-add counts two; every
// product and attention of the encoder, the decoder's cross pairs, and per decoder position its
// products, attention and logits) over the float32 multiply-add peak of the threads the refined
// model uses (its share, KELVO_COHERE_THREADS, default all but two) measured in the same run
// (support/fma_peak.h): counters GFLOP, fma_peak_GFLOPps, fma_threads, floor_ms and
// chunk_of_floor (total_ms over floor_ms; target at most 1.6 at 8 threads).
//
// Chunk35s runs twice: /f32 with float32 activations in the 6-bit products, then /i16 with int16
// ones; the /i16 case's of_f32 is its total_ms over its twin's (target at 8 threads: 0.6).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kelvo_mlx_cohere/array.h"
#include "kelvo_mlx_cohere/config.h"
#include "kelvo_mlx_cohere/tokenizer.h"
#include "kelvo_mlx_cohere/profile.h"
#include "kelvo_mlx_cohere/runtime/cohere_runtime.h"
#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "support/fma_peak.h"
#include "support/refined_model.h"

namespace {

namespace cohere = kelvo_mlx_cohere;
namespace fs = std::filesystem;
using kelvo_bench::refined_model_dir;
using kelvo_bench::speechlike;

cohere::runtime::CohereRuntime& runtime() {
  static std::unique_ptr<cohere::runtime::CohereRuntime> rt;
  if (!rt) {
    ::setenv("KELVO_COHERE_PROFILE", "1", 0);
    auto loaded = kelvo_bench::load_refined_model();
    if (!loaded.ok()) {
      std::fprintf(stderr, "%s\n", loaded.error().to_string().c_str());
      std::exit(1);
    }
    rt = std::move(*loaded);
  }
  return *rt;
}

double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// Peak resident set of the process in MiB, and the mapped weights file's size.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// One stride-2 stage of the subsampling (kernel 3, padding 1).
int64_t halved(int64_t n) { return (n - 1) / 2 + 1; }

// Multiply-adds of transcribing `mel_frames` feature frames into `tokens` tokens: the
// subsampling's convolutions and products, the Conformer layers (feed-forward halves, the five
// attention projections, the scores against keys and against the t position rows each query row
// reads, the weighted values, the convolution module), the projection to the decoder, the
// decoder's cross keys and values, and per decoder position (the prompt's and every token's but
// the last) its products, its attention over the cache and over the encoder rows, and the logits.
double chunk_multiply_adds(const cohere::config::ModelConfig& c, int64_t mel_frames, int64_t tokens) {
  const auto& e = c.encoder;
  const double channels = static_cast<double>(e.subsampling_conv_channels);
  double macs = 0;
  int64_t rows = mel_frames, cols = static_cast<int64_t>(e.feat_in);
  for (uint64_t f = 1; f < e.subsampling_factor; f *= 2) {
    rows = halved(rows);
    cols = halved(cols);
    macs += double(rows) * double(cols) * channels * 9;  // the first from one channel, then depthwise
    if (f > 1) macs += double(rows) * double(cols) * channels * channels;
  }
  const double t = static_cast<double>(rows);
  const double d = static_cast<double>(e.d_model);
  const double ff = d * static_cast<double>(e.ff_expansion_factor);
  macs += t * channels * double(cols) * d;
  const double layer = 2 * 2 * t * d * ff                    // feed-forward halves
                       + 4 * t * d * d + (2 * t - 1) * d * d  // q, k, v, out; positions
                       + 3 * t * t * d                        // scores, position scores, values
                       + 3 * t * d * d + t * d * double(e.conv_kernel_size);
  macs += double(e.n_layers) * layer;
  const auto& dc = c.transf_decoder.config_dict;
  const double h = static_cast<double>(dc.hidden_size);
  const double inner = static_cast<double>(dc.inner_size);
  const double n_layers = static_cast<double>(dc.num_layers);
  if (d != h) macs += t * d * h;
  macs += n_layers * 2 * t * h * h;
  const int64_t positions = static_cast<int64_t>(cohere::tokenizer::kPromptLength) + tokens - 1;
  for (int64_t p = 0; p < positions; ++p) {
    macs += n_layers * (6 * h * h + 2 * h * inner + 2 * double(p + 1) * h + 2 * t * h);
  }
  macs += double(tokens) * h * static_cast<double>(c.head.num_classes);
  return macs;
}

double g_f32_chunk_ms = 0;

// state.range(0): 1 for int16 activations in the products.
void BM_Chunk35s(benchmark::State& state) {
  const bool i16 = state.range(0) != 0;
  const kelvo_mlx_sys::ActivationsScope activations(!i16);
  auto& rt = runtime();
  const auto samples = speechlike(560000);
  const int threads = kelvo_mlx_sys::device().refined_threads();
  const double peak_gflops = kelvo_bench::measure_fma_peak(threads);
  cohere::runtime::TranscribeOptions o;
  o.max_new_tokens = 120;
  cohere::runtime::Transcription last;
  for (auto _ : state) {
    auto t = rt.transcribe(samples, 16000, o);
    if (!t.ok()) {
      state.SkipWithError(t.error().to_string().c_str());
      return;
    }
    last = std::move(*t);
  }
  const double weights_mib =
      static_cast<double>(fs::file_size(refined_model_dir() / "model.safetensors")) / (1024.0 * 1024.0);
  state.counters["tokens"] = static_cast<double>(last.tokens.size());
  state.counters["feature_ms"] = ms(last.feature_time);
  state.counters["encoder_ms"] = ms(last.encoder_time);
  state.counters["decode_ms"] = ms(last.decode_time);
  state.counters["total_ms"] = ms(last.total_time);
  state.counters["ms_per_token"] = ms(last.decode_time) / std::max<size_t>(1, last.tokens.size() + 9);
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["peak_above_mapping_mib"] = peak_rss_mib() - weights_mib;
  auto config = cohere::config::ModelConfig::load(refined_model_dir());
  if (!config.ok()) return state.SkipWithError(config.error().to_string().c_str());
  std::vector<float> floats(samples.begin(), samples.end());
  for (float& f : floats) f /= 32768.0f;
  auto features = rt.model()->frontend().extract_f32(floats);
  if (!features.ok()) return state.SkipWithError(features.error().to_string().c_str());
  const double gflop = 2 * chunk_multiply_adds(*config, static_cast<int64_t>(features->frames),
                                               static_cast<int64_t>(last.tokens.size())) / 1e9;
  state.counters["GFLOP"] = gflop;
  state.counters["fma_peak_GFLOPps"] = peak_gflops;
  state.counters["fma_threads"] = threads;
  if (peak_gflops > 0) {
    const double floor_ms = gflop / peak_gflops * 1e3;
    state.counters["floor_ms"] = floor_ms;
    state.counters["chunk_of_floor"] = ms(last.total_time) / floor_ms;
    std::printf("35 s chunk: %.0f GFLOP; floor %.0f ms at %.0f GFLOP/s (%d threads); chunk %.0f ms, %.2fx\n",
                gflop, floor_ms, peak_gflops, threads, ms(last.total_time), ms(last.total_time) / floor_ms);
  }
  state.counters["load1"] = load_average();
  if (!i16) {
    g_f32_chunk_ms = ms(last.total_time);
  } else if (g_f32_chunk_ms > 0) {
    state.counters["of_f32"] = ms(last.total_time) / g_f32_chunk_ms;
  }
}

double since_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The encoder of a 35 s chunk stage by stage: the subsampling, then each block of one layer
// evaluated on its own (times the layer count: the stack's share), and the projection.
void BM_EncoderStages(benchmark::State& state) {
  auto& rt = runtime();
  const auto* model = rt.model();
  const auto samples = speechlike(560000);
  std::vector<float> floats(samples.begin(), samples.end());
  for (float& f : floats) f /= 32768.0f;
  auto features = model->frontend().extract_f32(floats);
  auto x = cohere::Array::from_data_f32(features->values, {1, static_cast<int32_t>(features->frames), 128});
  const auto& enc = model->encoder();
  const double layers = static_cast<double>(enc.layers().size());
  std::map<std::string, double> stage_ms;
  auto fail = [&](const kelvo::Error& e) { state.SkipWithError(e.to_string().c_str()); };
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (void)cohere::profile::take_ms();
    auto front = enc.subsample(*x, features->valid_frames);
    if (!front.ok()) return fail(front.error());
    const double subsampling = since_ms(t0);
    stage_ms["subsampling_ms"] += subsampling;
    if (enc.native()) {
      // The whole stack on host buffers, split by the profile (every layer's share summed).
      (void)cohere::profile::take_ms();
      t0 = std::chrono::steady_clock::now();
      auto out = enc.forward(*x, features->valid_frames);
      if (!out.ok()) return fail(out.error());
      // forward runs the subsampling again: the layers and the projection are the rest.
      stage_ms["layers_and_projection_ms"] += since_ms(t0) - subsampling;
      for (const auto& [name, value] : cohere::profile::take_ms()) {
        if (name.rfind("encoder.", 0) == 0) stage_ms[name.substr(8) + "_ms"] += value;
      }
      continue;
    }
    const auto& layer = enc.layers().front();
    const cohere::Array& h = front->encoded;
    const int32_t l = static_cast<int32_t>(front->length);
    auto table = cohere::encoder::relative_positions(front->length, enc.d_model());
    auto positions = cohere::Array::from_data_f32(*table, {1, 2 * l - 1, enc.d_model()});
    using Stage = std::function<kelvo::Result<cohere::Array>()>;
    const std::vector<std::pair<std::string, Stage>> stages = {
        {"feed_forward_ms",
         [&] { return layer.feed_forward1.forward(*layer.norm_feed_forward1.forward(h)); }},
        {"attention_ms",
         [&] { return layer.self_attn.forward(*layer.norm_self_att.forward(h), *positions); }},
        {"conv_module_ms", [&] { return layer.conv.forward(*layer.norm_conv.forward(h)); }},
        // The attention's parts: its five projections, then the position scores with their shift.
        {"attention_projections_ms",
         [&]() -> kelvo::Result<cohere::Array> {
           const auto& a = layer.self_attn;
           auto q = a.linear_q.forward(h);
           auto k = a.linear_k.forward(h);
           auto v = a.linear_v.forward(h);
           auto o = a.linear_out.forward(h);
           auto p = a.linear_pos.forward(*positions);
           for (auto* r : {&q, &k, &v, &o}) (void)(*r)->eval();
           return p;
         }},
    };
    for (const auto& [name, run] : stages) {
      t0 = std::chrono::steady_clock::now();
      auto y = run();
      if (!y.ok()) return fail(y.error());
      auto s = y->eval();
      if (!s.ok()) return fail(s.error());
      // Two feed-forward halves per layer.
      stage_ms[name] += since_ms(t0) * layers * (name == "feed_forward_ms" ? 2 : 1);
      (void)cohere::stream::synchronize();
    }
    if (enc.projection()) {
      t0 = std::chrono::steady_clock::now();
      auto y = enc.projection()->forward(h);
      (void)y->eval();
      stage_ms["projection_ms"] += since_ms(t0);
    }
  }
  for (const auto& [name, total] : stage_ms) {
    state.counters[name] = total / static_cast<double>(state.iterations());
  }
  state.counters["load1"] = load_average();
}

// The decoder alone at positions 100 onward over the cross pairs of a 35 s chunk.
void BM_DecoderTokenAtPosition100(benchmark::State& state) {
  auto& rt = runtime();
  const auto* model = rt.model();
  const auto samples = speechlike(560000);
  std::vector<float> floats(samples.begin(), samples.end());
  for (float& f : floats) f /= 32768.0f;
  auto features = model->frontend().extract_f32(floats);
  auto x = cohere::Array::from_data_f32(features->values, {1, static_cast<int32_t>(features->frames), 128});
  auto encoded = model->encoder().forward(*x, features->valid_frames);
  if (!encoded.ok()) {
    state.SkipWithError(encoded.error().to_string().c_str());
    return;
  }
  const auto& dec = model->decoder();
  auto cross = dec.precompute_cross_kv((*encoded)->encoded);
  auto cache = dec.new_cache(dec.max_sequence_length());
  size_t position = 0;
  for (; position < 100; ++position) (void)dec.step(100, position, cache, *cross);
  (void)cohere::profile::take_ms();
  for (auto _ : state) {
    auto next = dec.step(100, position++, cache, *cross);
    if (!next.ok()) {
      state.SkipWithError(next.error().to_string().c_str());
      return;
    }
  }
  for (const auto& [name, value] : cohere::profile::take_ms()) {
    if (name.rfind("decoder.", 0) == 0) state.counters[name.substr(8) + "_ms"] = value / state.iterations();
  }
  state.counters["load1"] = load_average();
}

// A 22 s pause window through the tentative path, ten runs: median and p95.
void BM_Tentative22s(benchmark::State& state) {
  auto& rt = runtime();
  const auto samples = speechlike(22 * 16000);
  cohere::runtime::TranscribeOptions o;
  o.max_new_tokens = static_cast<uint64_t>(state.range(0));
  std::atomic<bool> cancel{false};
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = rt.transcribe_tentative(samples, 16000, o, cancel);
    if (!r.ok() || !r->is_completed()) {
      state.SkipWithError(r.ok() ? "cancelled" : r.error().to_string().c_str());
      return;
    }
    runs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  state.counters["median_ms"] = runs[runs.size() / 2];
  state.counters["p95_ms"] =
      runs[std::min(runs.size() - 1, static_cast<size_t>(std::ceil(0.95 * runs.size())) - 1)];
  state.counters["load1"] = load_average();
}

BENCHMARK(BM_EncoderStages)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Chunk35s)->Arg(0)->Arg(1)->ArgName("i16")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecoderTokenAtPosition100)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Tentative22s)->Arg(80)->Arg(192)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
