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
// (The pad, A/B and pace modes below run the products' default activations; set
// KELVO_MLX_INT16_ACTIVATIONS=1 for int16 ones.)
//
// Pad runs (--pad-shares=0,0.5,0.7,0.9,silence): a realtime model emits the streaming pad on most
// of its steps, which random weights never do; the pad model of the bench support does (its share
// is a property of the written model, calibrated on the speech-like audio with pauses this mode
// streams; "silence" streams the 0.7 model silent audio). Each thread count runs twice, with
// speculative pad decoding off and on (KELVO_DARSK_NATIVE_DECODER_SPEC_PAD=0/1, a once-read
// switch), each share and setting in a child process of its own, the two settings of a share one
// after the other (--spec=on or off runs one). Extra counters:
//   padShare                  the share of pads among the final decode's ids, as OBSERVED
//   specOn                    1 when the child ran with the switch on
//   verifyCalls, acceptedPads pad blocks verified, pads accepted from them
//
// Blocks A/B (--blocks-ab=N, with --pad-shares): the switch on, each share's recording streamed 2N
// times in one process, alternately stepped (KELVO_DARSK_SPEC_DRY_RUN=1, read at every decode:
// the same loop with its pad blocks skipped) and with pad blocks, so that both meet the same
// machine; the fastest of each kind is reported (stepped_* and blocks_* counters, decoderGain =
// stepped decoder time / blocks decoder time).
//
// Paces (--paces): the calibration's candidate paces (commit ms, a partial decode every N commits,
// minimum feed tokens), each streamed the calibration's way (its commit state and decode budget)
// over its fixture (--fixture=PATH, default the shipped calibrate.wav) on the 0.7 pad model
// (--pace-share=X for another): live RTF (engine / audio, the figure calibrate-live compares with
// its budgets), the partial decodes' mean and longest duration, and the pace's visible latency as
// the calibration estimates it. The draft backend wants realtime ingest, so the calibration (and
// this mode) feeds it from one token up whatever the candidate's minimum.
//
// Children are pinned to as many CPUs as they have kernel threads (the first N of this process's
// CPUs), as by taskset.
//
// Run: build/bin/bench_draft_live --real-size [--threads=N] [--seconds=S] [--pad-shares=LIST]
//                                  [--paces] [--pace-share=X] [--fixture=PATH]
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "libkelvo_core/backend/darsk_backend.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/calibration/fixture.h"
#include "libkelvo_core/calibration/pace_selection.h"
#include "libkelvo_core/calibration/records.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"
#include "mlx_voxtral_realtime/streaming.h"
#include "mlx_voxtral_realtime_testsupport/pad_channel.h"
#include "support/draft_model.h"
#include "support/fma_peak.h"
#include "support/read_bandwidth.h"
#include "support/speech_like_audio.h"
#include "support/thread_runs.h"

namespace {

namespace fs = std::filesystem;
namespace lb = libkelvo_core::backend;
namespace cal = libkelvo_core::calibration;
using Clock = std::chrono::steady_clock;

constexpr size_t kTokenSamples = 1280;
constexpr size_t kCommitSamples = 3 * kTokenSamples;  // 240 ms
constexpr size_t kStemFramesPerToken = 4;              // 20 ms each
constexpr size_t kReadBufferBytes = size_t(512) << 20;
double g_seconds = 20.0;
fs::path g_cache_dir;
double g_f32_engine_s = 0;

std::unique_ptr<lb::DarskBackend> build_backend(const fs::path& model) {
  auto artifacts = libkelvo_core::resolve_draft_model_artifacts_for_paths(model);
  if (!artifacts.ok()) {
    std::fprintf(stderr, "bench_draft_live: %s\n", artifacts.error().to_string().c_str());
    return nullptr;
  }
  auto built = lb::build_draft_backend(libkelvo_core::EngineSettings::defaults(), *artifacts);
  if (!built.ok()) {
    std::fprintf(stderr, "bench_draft_live: %s\n", built.error().to_string().c_str());
    return nullptr;
  }
  return std::unique_ptr<lb::DarskBackend>(static_cast<lb::DarskBackend*>(built->backend.release()));
}

// The floor of the live time, measured once per process (same threads, same run).
struct Floor {
  double bandwidth = 0, peak = 0;
};
const Floor& machine_floor() {
  static const Floor f = [] {
    const int threads = kelvo_mlx_sys::device().default_threads();
    return Floor{kelvo_bench::measure_read_bandwidth(threads, kReadBufferBytes), kelvo_bench::measure_fma_peak(threads)};
  }();
  return f;
}

// One recording streamed like the session: each commit ingested, a partial decode, then the final.
struct Recording {
  bool ok = false;
  std::string error;
  double wall_s = 0, engine_s = 0, audio_s = 0;
  uint64_t encoder_us = 0, decoder_us = 0, final_decoder_us = 0, verify_calls = 0, accepted = 0;
  double pad_share = 0;
};

Recording stream_recording(lb::DarskBackend& b, const std::vector<int16_t>& speech) {
  Recording out;
  std::vector<int16_t> stream(b.left_pad_tokens() * kTokenSamples, 0);
  stream.insert(stream.end(), speech.begin(), speech.end());
  const size_t audio_end = stream.size();
  stream.insert(stream.end(), b.right_pad_tokens() * kTokenSamples, 0);
  const size_t prefix = *b.prompt_prefix_len();
  out.audio_s = static_cast<double>(stream.size()) / 16000.0;
  b.reset_realtime_state();
  const auto start = Clock::now();
  size_t sent = 0;
  bool ok = true;
  const auto check = [&](const kelvo::Result<std::optional<std::string>>& r) {
    if (!r.ok()) out.error = r.error().to_string();
    return r.ok();
  };
  while (ok && sent < audio_end) {
    const size_t end =
        std::min(audio_end, sent + kCommitSamples + (sent == 0 ? b.left_pad_tokens() * kTokenSamples : 0));
    ok = check(b.transcribe_pcm16_with_options(std::span(stream).subspan(sent, end - sent), 16000, false, 0, {}));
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
    out.final_decoder_us = b.runtime().decode.decoder_total_us - before;
  }
  out.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  out.ok = ok;
  const auto& d = b.runtime().decode;
  out.engine_s = static_cast<double>(b.realtime_engine_total_us().value_or(0)) / 1e6;
  out.encoder_us = d.encoder_total_us;
  out.decoder_us = d.decoder_total_us;
  out.verify_calls = d.spec_verify_calls;
  out.accepted = d.spec_accepted_tokens;
  out.pad_share = kelvo_testsupport::pad_share(d.last_generated_token_ids);
  return out;
}

// With the switch on: recordings alternately stepped (pad blocks skipped by the dry-run flag, read
// at every decode) and with pad blocks, `pairs` times, in one process: the blocks' own effect,
// with the machine's drift shared by both. Counters: the fastest recording of each kind.
void bench_blocks_ab(benchmark::State& state, lb::DarskBackend& b, const std::vector<int16_t>& speech, int pairs) {
  for (auto _ : state) {
    Recording best[2];
    double wall = 0;
    for (int i = 0; i < 2 * pairs; ++i) {
      const int blocks = i % 2;
      if (blocks) {
        unsetenv("KELVO_DARSK_SPEC_DRY_RUN");
      } else {
        setenv("KELVO_DARSK_SPEC_DRY_RUN", "1", 1);
      }
      const Recording r = stream_recording(b, speech);
      if (!r.ok) {
        unsetenv("KELVO_DARSK_SPEC_DRY_RUN");
        return state.SkipWithError(r.error.c_str());
      }
      wall += r.wall_s;
      if (best[blocks].engine_s == 0 || r.engine_s < best[blocks].engine_s) best[blocks] = r;
    }
    unsetenv("KELVO_DARSK_SPEC_DRY_RUN");
    state.SetIterationTime(wall);
    for (int k = 0; k < 2; ++k) {
      const std::string p = k ? "blocks_" : "stepped_";
      state.counters[p + "liveRtf"] = best[k].engine_s / best[k].audio_s;
      state.counters[p + "encoderMs"] = static_cast<double>(best[k].encoder_us) / 1e3;
      state.counters[p + "decoderMs"] = static_cast<double>(best[k].decoder_us) / 1e3;
      state.counters[p + "finalDecoderMs"] = static_cast<double>(best[k].final_decoder_us) / 1e3;
    }
    state.counters["decoderGain"] = static_cast<double>(best[0].decoder_us) / std::max<double>(1, best[1].decoder_us);
    state.counters["padShare"] = best[1].pad_share;
    state.counters["verifyCalls"] = static_cast<double>(best[1].verify_calls);
    state.counters["acceptedPads"] = static_cast<double>(best[1].accepted);
  }
}

// `i16`: the products' activations for this case (int16 or float32), else the process default.
void bench_live(benchmark::State& state, lb::DarskBackend& b, const std::vector<int16_t>& speech,
                std::optional<bool> i16 = std::nullopt) {
  std::optional<kelvo_mlx_sys::ActivationsScope> activations;
  if (i16) activations.emplace(!*i16);
  std::vector<int16_t> stream(b.left_pad_tokens() * kTokenSamples, 0);
  stream.insert(stream.end(), speech.begin(), speech.end());
  stream.insert(stream.end(), b.right_pad_tokens() * kTokenSamples, 0);
  const double audio_seconds = static_cast<double>(stream.size()) / 16000.0;
  const int threads = kelvo_mlx_sys::device().default_threads();
  const double bandwidth = machine_floor().bandwidth;
  const double peak = machine_floor().peak;
  const size_t positions = stream.size() / kTokenSamples;
  const double pass_bytes = static_cast<double>(kelvo_bench::real_size_draft_decoder_pass_bytes());
  const double encoder_flops = kelvo_bench::real_size_draft_encoder_flops(0, positions * kStemFramesPerToken);
  const double floor_s =
      static_cast<double>(positions) * pass_bytes / (bandwidth * 1e9) + (peak > 0 ? encoder_flops / (peak * 1e9) : 0);
  std::printf("floor, %d thread(s): %zu positions x %.1f MB / %.1f GB/s + %.1f GFLOP / %.1f GFLOP/s = %.0f ms\n",
              threads, positions, pass_bytes / 1e6, bandwidth, encoder_flops / 1e9, peak, floor_s * 1e3);
  std::fflush(stdout);
  for (auto _ : state) {
    const Recording rec = stream_recording(b, speech);
    if (!rec.ok) {
      state.SkipWithError(rec.error.c_str());
      return;
    }
    const double wall = rec.wall_s;
    const uint64_t final_decoder_us = rec.final_decoder_us;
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
    state.counters["padShare"] = kelvo_testsupport::pad_share(d.last_generated_token_ids);
    state.counters["verifyCalls"] = static_cast<double>(d.spec_verify_calls);
    state.counters["acceptedPads"] = static_cast<double>(d.spec_accepted_tokens);
    state.counters["specOn"] = mlx_voxtral_realtime::darsk_backend::switches::native_decoder_spec_pad_enabled() ? 1 : 0;
    state.counters["audioS"] = audio_seconds;
    state.counters["positions"] = static_cast<double>(positions);
    state.counters["passMB"] = pass_bytes / 1e6;
    state.counters["encoderGFLOP"] = encoder_flops / 1e9;
    state.counters["readBwGBps"] = bandwidth;
    state.counters["fmaPeakGFLOPps"] = peak;
    state.counters["floorMs"] = floor_s * 1e3;
    state.counters["live_of_floor"] = engine_s / floor_s;
    if (i16 && !*i16) {
      g_f32_engine_s = engine_s;
    } else if (i16 && g_f32_engine_s > 0) {
      state.counters["of_f32"] = engine_s / g_f32_engine_s;
    }
  }
}

// One candidate pace the calibration's way (its run, step 7): commits of commitMs, a chunk taken on
// the first commit and every N-th, decoded with the decode budget, then the final flush.
void bench_pace(benchmark::State& state, lb::DarskBackend& b, const cal::CalibrationFixture& fixture,
                cal::CalibrationCandidate c) {
  namespace st = mlx_voxtral_realtime::streaming;
  for (auto _ : state) {
    b.reset_realtime_state();
    const size_t left = b.left_pad_tokens(), right = b.right_pad_tokens();
    const size_t prefix = b.prompt_prefix_len().value_or(0);
    const size_t min_tokens = b.wants_realtime_ingest() ? 1 : c.min_feed_tokens;
    st::StreamingCommitState commit;
    const size_t commit_size = size_t{c.commit_ms} * 16;
    const uint32_t every = std::max<uint32_t>(c.partial_every_n_commits, 1);
    uint64_t fed = 0, latency_sum = 0, latency_max = 0;
    uint32_t commits = 0, latency_count = 0;
    std::string error;
    const auto start = Clock::now();
    const auto decode = [&](const std::vector<int16_t>& chunk, size_t max_new, bool final_decode) {
      lb::DraftTranscribeOptions o;
      o.decoder_window_tokens = 340;
      o.realtime = true;
      o.caller_flag = true;
      o.final_decode = final_decode;
      const auto t0 = Clock::now();
      auto r = b.transcribe_pcm16_with_options(chunk, 16000, true, max_new, o);
      if (!r.ok()) {
        error = r.error().to_string();
        return false;
      }
      if (!final_decode) {
        const auto ms = static_cast<uint64_t>(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ++latency_count;
        latency_sum += ms;
        latency_max = std::max(latency_max, ms);
      }
      return true;
    };
    bool ok = true;
    for (size_t pos = 0; ok && pos < fixture.samples.size();) {
      const size_t n = std::min(commit_size, fixture.samples.size() - pos);
      commit.push_audio(std::span<const int16_t>(fixture.samples.data() + pos, n));
      pos += n;
      fed += n;
      ++commits;
      if (commits != 1 && commits % every != 0) continue;
      auto chunk = commit.take_next_token_aligned_chunk_with_min_tokens(left, min_tokens);
      if (!chunk || chunk->empty()) continue;
      const size_t tokens = left + static_cast<size_t>(commit.committed / kTokenSamples);
      const size_t max_new = prefix != 0 && prefix - 1 < tokens ? tokens - prefix : 0;
      ok = decode(*chunk, max_new, false);
    }
    if (ok) {
      auto last = commit.take_final_flush_chunk_with_left_pad_if_needed(left, right);
      const uint64_t total = left + right + (fed + kTokenSamples - 1) / kTokenSamples;
      if (last && !last->empty()) ok = decode(*last, prefix >= 1 && prefix <= total ? total - prefix : 0, true);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(wall);
    const auto& d = b.runtime().decode;
    const double audio_ms = static_cast<double>(fixture.duration_ms);
    const double engine_ms = static_cast<double>(b.realtime_engine_total_us().value_or(0)) / 1e3;
    cal::CalibrationMeasurement m;
    m.candidate = c;
    m.live_rtf = engine_ms / audio_ms;
    m.decode_latency_sum_ms = latency_sum;
    m.decode_latency_max_ms = latency_max;
    m.decode_latency_count = latency_count;
    state.counters["liveRtf"] = engine_ms / audio_ms;
    state.counters["encoderMs"] = static_cast<double>(d.encoder_total_us) / 1e3;
    state.counters["decoderMs"] = static_cast<double>(d.decoder_total_us) / 1e3;
    state.counters["decodes"] = latency_count;
    state.counters["decodeMeanMs"] = latency_count ? static_cast<double>(latency_sum) / latency_count : 0;
    state.counters["decodeMaxMs"] = static_cast<double>(latency_max);
    state.counters["visibleMs"] = cal::visible_latency(m);
    state.counters["padShare"] = kelvo_testsupport::pad_share(d.last_generated_token_ids);
    state.counters["verifyCalls"] = static_cast<double>(d.spec_verify_calls);
    b.reset_realtime_state();
  }
}

// Pins this process to its first `n` allowed CPUs.
void pin_to_cpus(long n) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  long taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof pinned, &pinned);
}

struct Options {
  std::vector<std::string> shares;  // "0.5", ..., "silence"
  bool paces = false;
  int ab_pairs = 0;  // --blocks-ab=N
  double pace_share = 0.7;
  fs::path fixture = KELVO_CALIBRATION_FIXTURE;
  std::vector<std::string> spec = {"0", "1"};
};

int run_children(int argc, char** argv, const Options& o, std::optional<long> only) {
  int worst = 0;
  const std::vector<long> counts = only ? std::vector<long>{*only} : std::vector<long>{8, 2};
  const auto child = [&](long n, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> all(argv, argv + argc);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : all) cargs.push_back(a.data());
    const int code = kelvo_bench::run_with_threads(static_cast<int>(cargs.size()), cargs.data(), n, "bench_draft_live", env);
    worst = std::max(worst, code < 0 ? 1 : code);
    return code >= 0;
  };
  for (long n : counts) {
    if (o.shares.empty() && !o.paces) {
      if (!child(n, {}, {})) return 1;
      continue;
    }
    // The switch off and on one after the other for each share, so that both settings of a share
    // meet the machine in about the same state.
    for (const std::string& share : o.shares) {
      for (const std::string& spec : o.spec) {
        if (!child(n, {"--only-share=" + share}, {"KELVO_DARSK_NATIVE_DECODER_SPEC_PAD=" + spec})) return 1;
      }
    }
    if (o.paces) {
      for (const std::string& spec : o.spec) {
        if (!child(n, {"--only-paces"}, {"KELVO_DARSK_NATIVE_DECODER_SPEC_PAD=" + spec})) return 1;
      }
    }
  }
  return worst;
}

int run(int argc, char** argv) {
  bool child = false;
  long threads = 0;
  std::optional<long> only_threads;
  std::optional<std::string> only_share;
  bool only_paces = false;
  Options o;
  g_cache_dir = kelvo_bench::default_bench_cache_dir();
  std::vector<char*> rest{argv[0]};
  std::vector<char*> parent_args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--threads=", 0) == 0) {
      threads = std::stol(arg.substr(10));
      if (std::getenv("KELVO_BENCH_CHILD") != nullptr) {
        child = true;
      } else {
        only_threads = threads;
      }
      continue;
    }
    parent_args.push_back(argv[i]);
    if (arg == "--real-size") {
      // The only size this benchmark runs; accepted for symmetry with the other benchmarks.
    } else if (arg.rfind("--cache-dir=", 0) == 0) {
      g_cache_dir = arg.substr(12);
    } else if (arg.rfind("--seconds=", 0) == 0) {
      g_seconds = std::stod(arg.substr(10));
    } else if (arg.rfind("--pad-shares=", 0) == 0) {
      std::string list = arg.substr(13);
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) o.shares.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (arg.rfind("--blocks-ab=", 0) == 0) {
      o.ab_pairs = std::stoi(arg.substr(12));
      o.spec = {"1"};
    } else if (arg == "--paces") {
      o.paces = true;
    } else if (arg.rfind("--pace-share=", 0) == 0) {
      o.pace_share = std::stod(arg.substr(13));
    } else if (arg.rfind("--fixture=", 0) == 0) {
      o.fixture = arg.substr(10);
    } else if (arg.rfind("--only-share=", 0) == 0) {
      only_share = arg.substr(13);
    } else if (arg == "--only-paces") {
      only_paces = true;
    } else if (arg.rfind("--spec=", 0) == 0) {
      const std::string v = arg.substr(7);
      o.spec = v == "both" ? std::vector<std::string>{"0", "1"} : std::vector<std::string>{v == "on" ? "1" : "0"};
    } else {
      rest.push_back(argv[i]);
    }
  }
  // The models first, in the parent, so that children find them written.
  std::string why;
  std::optional<fs::path> plain;
  if (o.shares.empty() && !o.paces) {
    plain = kelvo_bench::ensure_real_size_draft_model(g_cache_dir, &why);
    if (!plain) {
      std::printf("bench_draft_live: skipped: %s\n", why.c_str());
      return 0;
    }
  }
  const auto share_of = [](const std::string& s) { return s == "silence" ? 0.7 : std::stod(s); };
  std::vector<double> needed;
  for (const std::string& s : o.shares) needed.push_back(share_of(s));
  if (o.paces) needed.push_back(o.pace_share);
  for (double share : needed) {
    if (!kelvo_bench::ensure_real_size_draft_model(g_cache_dir, &why, share)) {
      std::printf("bench_draft_live: skipped: %s\n", why.c_str());
      return 0;
    }
  }
  if (!child) {
    setenv("KELVO_BENCH_CHILD", "1", 1);
    return run_children(static_cast<int>(parent_args.size()), parent_args.data(), o, only_threads);
  }
  // A child runs one share, or the paces.
  if (only_share) {
    o.shares = {*only_share};
    o.paces = false;
  } else if (only_paces) {
    o.shares.clear();
  }
  pin_to_cpus(threads);
  setenv("KELVO_MLX_THREADS", std::to_string(threads).c_str(), 1);

  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  const std::string secs = std::to_string(static_cast<int>(g_seconds)) + "s";
  // Backends live for their benchmark only: one real-size model in memory at a time.
  static std::unique_ptr<lb::DarskBackend> plain_backend;
  if (o.shares.empty() && !o.paces) {
    static fs::path model;
    model = *plain;
    for (const bool i16 : {false, true}) {
      benchmark::RegisterBenchmark(("DraftLive/" + secs + "_240ms_commits" + (i16 ? "/i16" : "/f32")).c_str(),
                                   [i16](benchmark::State& st) {
                                     if (!plain_backend) plain_backend = build_backend(model);
                                     if (!plain_backend) return st.SkipWithError("no backend");
                                     bench_live(st, *plain_backend, kelvo_bench::speech_like_audio(g_seconds), i16);
                                   })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
  for (const std::string& s : o.shares) {
    const fs::path model = *kelvo_bench::ensure_real_size_draft_model(g_cache_dir, &why, share_of(s));
    const bool silent = s == "silence";
    if (o.ab_pairs > 0) {
      const int pairs = o.ab_pairs;
      benchmark::RegisterBenchmark(("DraftBlocksAB/pad_" + s + "/" + secs + "_240ms_commits").c_str(),
                                   [model, silent, pairs](benchmark::State& st) {
                                     auto b = build_backend(model);
                                     if (!b) return st.SkipWithError("no backend");
                                     const auto speech = kelvo_testsupport::speech_with_pauses(g_seconds);
                                     bench_blocks_ab(st, *b, silent ? std::vector<int16_t>(speech.size(), 0) : speech,
                                                     pairs);
                                   })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
      continue;
    }
    benchmark::RegisterBenchmark(("DraftLive/pad_" + s + "/" + secs + "_240ms_commits").c_str(),
                                 [model, silent](benchmark::State& st) {
                                   auto b = build_backend(model);
                                   if (!b) return st.SkipWithError("no backend");
                                   const auto speech = kelvo_testsupport::speech_with_pauses(g_seconds);
                                   bench_live(st, *b, silent ? std::vector<int16_t>(speech.size(), 0) : speech);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  static std::unique_ptr<lb::DarskBackend> pace_backend;
  static cal::CalibrationFixture fixture;
  if (o.paces) {
    auto loaded = cal::load_calibration_fixture(o.fixture);
    if (!loaded.ok()) {
      std::fprintf(stderr, "bench_draft_live: %s\n", loaded.error().to_string().c_str());
      return 1;
    }
    fixture = std::move(*loaded);
    const fs::path model = *kelvo_bench::ensure_real_size_draft_model(g_cache_dir, &why, o.pace_share);
    for (const cal::CalibrationCandidate& c : cal::candidate_table()) {
      char name[96];
      std::snprintf(name, sizeof name, "DraftPace/%ums_every%u_feed%u", c.commit_ms, c.partial_every_n_commits,
                    c.min_feed_tokens);
      benchmark::RegisterBenchmark(name, [model, c](benchmark::State& st) {
        if (!pace_backend) pace_backend = build_backend(model);
        if (!pace_backend) return st.SkipWithError("no backend");
        bench_pace(st, *pace_backend, fixture, c);
      })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pace_backend.reset();
  plain_backend.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { kelvo_bench::run_then_exit(run, argc, argv, "bench_draft_live"); }
