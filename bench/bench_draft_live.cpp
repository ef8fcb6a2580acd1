// The live draft path end to end at the draft model's real size: the realtime backend fed 20 s
// of audio in 240 ms commits the way the session feeds it (each commit ingested, then a partial
// decode over the tokens it may decode), then the right pad and the final decode.
//
// Live RTF = engine time (encoder + decoder, as the backend reports it) / audio time; the wall
// RTF beside it includes the front end and the calls around the engine. Targets: live RTF at
// most 0.8 at 8 threads (goal 0.5).
//
// The floor the live time is held against: one decoder pass per position of the stream, whatever
// the decoder does (prefill batches, cache reuse, speculative blocks), each streaming the weights
// of one pass at the read bandwidth, plus the encoder's multiply-adds at the FMA peak; both rates
// are measured in the same run with the same threads before the case. Target: live_of_floor at
// most 1.3 at 8 threads.
//
// The model (random weights, about 2.5 GiB) is the one the other draft benchmarks generate into
// <cache>/draft_real_size (cache: --cache-dir=DIR, else $XDG_CACHE_HOME/kelvo/bench, else
// ~/.cache/kelvo/bench); when the disk lacks the room the benchmark says so and exits 0. Random
// weights decode random ids and the end token's logit is a constant 0, so no decode ends early: every
// partial after the first reuses the stored decoder cache and decodes only its new tokens (the
// cache counters below show it). The first partial also prefills the prompt (all positions but
// the last in one batch through the layers; KELVO_DARSK_NATIVE_DECODER_DISABLE_BATCH_PREFILL=1
// steps them one at a time, for comparison).
//
// The native kernels read their thread count once per process (KELVO_MLX_THREADS), so the
// benchmark runs itself once per thread count (8 and 2; --threads=N runs one).
// Counters:
//   liveRtf, wallRtf          engine / wall time over audio time
//   encoderMs, decoderMs      the engine time's split
//   finalDecoderMs            the final decode alone
//   prefillMs                 the decoder's prompt prefills (the first partial's and the final's)
//   prefillReused             prompt positions whose KV rows came from an earlier recording's
//                             prefill (--benchmark_repetitions=N runs N recordings in one process)
//   cacheHits, cacheMisses    partial and final decodes that reused / rebuilt the decoder cache
//   positions                 decoder positions of the stream (its 80 ms tokens)
//   passMB                    weight bytes of one decoder pass
//   encoderGFLOP              the encoder's multiply-adds x 2 over the stream
//   readBwGBps, fmaPeakGFLOPps  read bandwidth and FMA peak with the same threads, this run
//   floorMs                   positions x passMB / readBw + encoderGFLOP / fmaPeak
//   live_of_floor             engine time / floorMs
//   of_f32                    (the /i16 case: int16 activations in the 4-bit products) its
//                             engine time over the /f32 case's (float32 activations), run just
//                             before it. Target for the /i16 liveRtf at 8 threads: 0.65.
//
// Run: build/bin/bench_draft_live --real-size [--threads=N] [--seconds=S]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "libkelvo_core/backend/darsk_backend.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "support/draft_model.h"
#include "support/fma_peak.h"
#include "support/read_bandwidth.h"
#include "support/speech_like_audio.h"
#include "support/thread_runs.h"


namespace {

namespace fs = std::filesystem;
namespace lb = libkelvo_core::backend;
using Clock = std::chrono::steady_clock;

constexpr size_t kTokenSamples = 1280;
constexpr size_t kCommitSamples = 3 * kTokenSamples;  // 240 ms
constexpr size_t kStemFramesPerToken = 4;              // 20 ms each
constexpr size_t kReadBufferBytes = size_t(512) << 20;
double g_seconds = 20.0;
lb::DarskBackend* g_backend = nullptr;

double g_f32_engine_s = 0;

// state.range(0): 1 for int16 activations in the products.
void bench_live(benchmark::State& state) {
  const bool i16 = state.range(0) != 0;
  const kelvo_mlx_sys::ActivationsScope activations(!i16);
  lb::DarskBackend& b = *g_backend;
  const std::vector<int16_t> speech = kelvo_bench::speech_like_audio(g_seconds);
  std::vector<int16_t> stream(b.left_pad_tokens() * kTokenSamples, 0);
  stream.insert(stream.end(), speech.begin(), speech.end());
  const size_t audio_end = stream.size();
  stream.insert(stream.end(), b.right_pad_tokens() * kTokenSamples, 0);
  const size_t prefix = *b.prompt_prefix_len();
  const double audio_seconds = static_cast<double>(stream.size()) / 16000.0;
  const int threads = kelvo_mlx_sys::device().default_threads();
  const double bandwidth = kelvo_bench::measure_read_bandwidth(threads, kReadBufferBytes);
  const double peak = kelvo_bench::measure_fma_peak(threads);
  const size_t positions = stream.size() / kTokenSamples;
  const double pass_bytes = static_cast<double>(kelvo_bench::real_size_draft_decoder_pass_bytes());
  const double encoder_flops = kelvo_bench::real_size_draft_encoder_flops(0, positions * kStemFramesPerToken);
  const double floor_s =
      static_cast<double>(positions) * pass_bytes / (bandwidth * 1e9) + (peak > 0 ? encoder_flops / (peak * 1e9) : 0);
  std::printf("floor, %d thread(s): %zu positions x %.1f MB / %.1f GB/s + %.1f GFLOP / %.1f GFLOP/s = %.0f ms\n",
              threads, positions, pass_bytes / 1e6, bandwidth, encoder_flops / 1e9, peak, floor_s * 1e3);
  std::fflush(stdout);
  for (auto _ : state) {
    b.reset_realtime_state();
    const auto start = Clock::now();
    size_t sent = 0;
    uint64_t final_decoder_us = 0;
    bool ok = true;
    std::string error;
    const auto check = [&](const kelvo::Result<std::optional<std::string>>& r) {
      if (!r.ok()) error = r.error().to_string();
      return r.ok();
    };
    while (ok && sent < audio_end) {
      const size_t end =
          std::min(audio_end, sent + kCommitSamples + (sent == 0 ? b.left_pad_tokens() * kTokenSamples : 0));
      ok = check(
          b.transcribe_pcm16_with_options(std::span(stream).subspan(sent, end - sent), 16000, false, 0, {}));
      sent = end;
      const size_t tokens = sent / kTokenSamples;
      if (!ok || tokens <= prefix) continue;
      lb::DraftTranscribeOptions o;
      o.realtime = true;
      o.decoder_window_tokens = 340;
      ok = check(b.transcribe_pcm16_with_options({}, 16000, true, tokens - prefix, o));
    }
    if (ok) {
      lb::DraftTranscribeOptions o;
      o.realtime = true;
      o.final_decode = true;
      o.decoder_window_tokens = 340;
      const uint64_t before = b.runtime().decode.decoder_total_us;
      ok = check(b.transcribe_pcm16_with_options(std::span(stream).subspan(sent), 16000, true,
                                                 stream.size() / kTokenSamples - prefix, o));
      final_decoder_us = b.runtime().decode.decoder_total_us - before;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(wall);
    const auto& d = b.runtime().decode;
    const double engine_s = static_cast<double>(b.realtime_engine_total_us().value_or(0)) / 1e6;
    state.counters["liveRtf"] = engine_s / audio_seconds;
    state.counters["wallRtf"] = wall / audio_seconds;
    state.counters["encoderMs"] = static_cast<double>(d.encoder_total_us) / 1e3;
    state.counters["decoderMs"] = static_cast<double>(d.decoder_total_us) / 1e3;
    state.counters["finalDecoderMs"] = static_cast<double>(final_decoder_us) / 1e3;
    state.counters["prefillMs"] = static_cast<double>(d.decoder_prefill_total_us) / 1e3;
    state.counters["prefillReused"] = static_cast<double>(d.decoder_prefill_reused_positions);
    state.counters["cacheHits"] = static_cast<double>(d.decoder_cache_hits);
    state.counters["cacheMisses"] = static_cast<double>(d.decoder_cache_misses);
    state.counters["audioS"] = audio_seconds;
    state.counters["positions"] = static_cast<double>(positions);
    state.counters["passMB"] = pass_bytes / 1e6;
    state.counters["encoderGFLOP"] = encoder_flops / 1e9;
    state.counters["readBwGBps"] = bandwidth;
    state.counters["fmaPeakGFLOPps"] = peak;
    state.counters["floorMs"] = floor_s * 1e3;
    state.counters["live_of_floor"] = engine_s / floor_s;
    if (!i16) {
      g_f32_engine_s = engine_s;
    } else if (g_f32_engine_s > 0) {
      state.counters["of_f32"] = engine_s / g_f32_engine_s;
    }
  }
}

int run_per_thread_count(int argc, char** argv) {
  int worst = 0;
  for (long n : {8L, 2L}) {
    const int code = kelvo_bench::run_with_threads(argc, argv, n, "bench_draft_live");
    if (code < 0) return 1;
    worst = std::max(worst, code);
  }
  return worst;
}

int run(int argc, char** argv) {
  bool child = false;
  fs::path cache_dir = kelvo_bench::default_bench_cache_dir();
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--real-size") {
      // The only size this benchmark runs; accepted for symmetry with the other benchmarks.
    } else if (arg.rfind("--threads=", 0) == 0) {
      // The count reaches the kernels through their environment (read once, at first use).
      child = true;
      setenv("KELVO_MLX_THREADS", arg.substr(10).c_str(), 1);
    } else if (arg.rfind("--cache-dir=", 0) == 0) {
      cache_dir = arg.substr(12);
    } else if (arg.rfind("--seconds=", 0) == 0) {
      g_seconds = std::stod(arg.substr(10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string why;
  const auto model = kelvo_bench::ensure_real_size_draft_model(cache_dir, &why);
  if (!model) {
    std::printf("bench_draft_live: skipped: %s\n", why.c_str());
    return 0;
  }
  if (!child) return run_per_thread_count(argc, argv);

  auto artifacts = libkelvo_core::resolve_draft_model_artifacts_for_paths(*model);
  if (!artifacts.ok()) {
    std::fprintf(stderr, "bench_draft_live: %s\n", artifacts.error().to_string().c_str());
    return 1;
  }
  auto built = lb::build_draft_backend(libkelvo_core::EngineSettings::defaults(), *artifacts);
  if (!built.ok()) {
    std::fprintf(stderr, "bench_draft_live: %s\n", built.error().to_string().c_str());
    return 1;
  }
  g_backend = static_cast<lb::DarskBackend*>(built->backend.get());
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  for (const int i16 : {0, 1}) {
    benchmark::RegisterBenchmark(("DraftLive/" + std::to_string(static_cast<int>(g_seconds)) + "s_240ms_commits" +
                                  (i16 ? "/i16" : "/f32"))
                                     .c_str(),
                                 bench_live)
        ->Arg(i16)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
