// The end of a live recording at the draft model's real size without the refined model: how long
// the user waits from the final commit to `transcription.done`, for recordings of 30 s, 2 min
// and 10 min, and the memory the recording took.
//
// Each recording streams through the realtime draft backend the way the session feeds it (240 ms
// commits, each ingested and followed by a partial decode), then its final job runs the session's
// final path with the refined runtime unavailable ("insufficient_memory"): the provisional finish,
// the refined decision and its draft fallback (the whole re-decode when this process predicts it
// within KELVO_DRAFT_REDECODE_BOUND_MS, else the realtime final decode), `transcription.done`.
// The streaming runs as fast as the machine allows; only the final job is timed.
//
// Counters per recording of S seconds:
//   final_ms_<S>s          final commit to transcription.done (target at most 2000)
//   predicted_redecode_ms  the whole re-decode's predicted time (0: none predicted)
//   realtime_final         1 when the fallback took the realtime final decode, 0 for the re-decode
//   stream_s               wall seconds the streaming took (not part of the final's time)
//   peak_rss_mib           peak resident memory during the recording (its high-water mark is
//                          reset when the recording starts)
//   peak_above_weights_mib that peak less the weight file's size (target: under 1024 at 10 min,
//                          growing linearly with the length)
//
// The model (random weights, about 2.5 GiB) is the one the other draft benchmarks generate into
// <cache>/draft_real_size (cache: --cache-dir=DIR, else $XDG_CACHE_HOME/kelvo/bench, else
// ~/.cache/kelvo/bench). The native kernels read their thread count once per process, so the
// benchmark runs itself with KELVO_MLX_THREADS=8 (--threads=N runs one count).
//
// Run: build/bin/bench_draft_final [--seconds=30,120,600] [--threads=N]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/clock.h"
#include "libkelvo_core/backend/darsk_backend.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/events/event.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/session/final_path.h"
#include "libkelvo_core/session/refined_pass.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "support/draft_model.h"
#include "support/speech_like_audio.h"
#include "support/thread_runs.h"

namespace {

namespace fs = std::filesystem;
namespace lb = libkelvo_core::backend;
namespace ls = libkelvo_core::session;
using Clock = std::chrono::steady_clock;

constexpr size_t kTokenSamples = 1280;
constexpr size_t kCommitSamples = 3 * kTokenSamples;  // 240 ms

std::vector<double> g_seconds = {30, 120, 600};
std::shared_ptr<libkelvo_core::SharedDraftBackend> g_backend;
std::optional<libkelvo_core::ServeConfig> g_config;
uint64_t g_weight_bytes = 0;

// /proc/self/status field in kB, as MiB.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}

// Starts the resident-memory high-water mark again from the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Notes when transcription.done was written.
class TimingSink final : public libkelvo_core::events::EventSink {
 public:
  kelvo::Status emit(libkelvo_core::events::Event event) override {
    const std::string json = libkelvo_core::events::event_json(event);
    std::lock_guard<std::mutex> g(mu_);
    if (json.find("\"type\":\"transcription.done\"") != std::string::npos) {
      done_at_ = Clock::now();
      done_json_ = json;
    }
    return kelvo::ok_status();
  }
  std::optional<Clock::time_point> done_at() const {
    std::lock_guard<std::mutex> g(mu_);
    return done_at_;
  }
  std::string done_json() const {
    std::lock_guard<std::mutex> g(mu_);
    return done_json_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> done_at_;
  std::string done_json_;
};

// A number of the engine metadata in transcription.done's text, 0 when absent.
double meta_number(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? 0.0 : std::atof(json.c_str() + at + key.size() + 3);
}

void bench_final(benchmark::State& state, double seconds) {
  lb::DraftBackend& b = *g_backend->backend;
  const std::vector<int16_t> speech = kelvo_bench::speech_like_audio(seconds);
  std::vector<int16_t> stream(b.left_pad_tokens() * kTokenSamples, 0);
  stream.insert(stream.end(), speech.begin(), speech.end());
  const size_t audio_end = stream.size();
  stream.insert(stream.end(), b.right_pad_tokens() * kTokenSamples, 0);
  const size_t prefix = *b.prompt_prefix_len();
  for (auto _ : state) {
    b.reset_realtime_state();
    reset_peak_rss();
    const auto stream_start = Clock::now();
    size_t sent = 0;
    std::string error;
    const auto check = [&](const kelvo::Result<std::optional<std::string>>& r) {
      if (!r.ok()) error = r.error().to_string();
      return r.ok();
    };
    bool ok = true;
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
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double stream_s = std::chrono::duration<double>(Clock::now() - stream_start).count();

    // The final job of a live recording that kept the whole recording.
    ls::DraftDecodeJob job;
    job.final = true;
    job.final_full_recording = true;
    job.commit_index = 1;
    job.audio = speech;
    job.final_tail_audio.assign(stream.begin() + static_cast<std::ptrdiff_t>(sent), stream.end());
    job.voice_state = ls::VoiceState::kSpeech;
    job.final_tail_voice = ls::VoiceState::kSpeech;
    job.audio_samples_total = speech.size();
    job.streaming_encoder = true;
    const uint64_t budget = stream.size() / kTokenSamples - prefix;
    ls::DraftLineState line;
    TimingSink sink;
    ls::NullRefinedPass refined;
    const ls::LanguagePredicate catalog = [](std::string_view) { return false; };
    std::atomic<bool> first_delta{true};
    const kelvo::RealClock clock;
    const ls::FinalPathEnv env{*g_config, *g_backend, sink, refined, catalog, first_delta, clock};
    std::optional<std::string> provisional_text;
    std::optional<ls::DraftDecodeResult> provisional_decode;
    uint64_t wall_ms = 0;
    ls::FinalOutcome outcome;
    const auto final_start = Clock::now();
    {
      std::lock_guard<std::mutex> g(g_backend->mu);
      if (ls::run_provisional_finish(env, job, budget, line, false, provisional_text, provisional_decode, wall_ms)) {
        state.SkipWithError("provisional finish failed");
        return;
      }
    }
    if (ls::finish_final(env, job, budget, line, false, provisional_text,
                         provisional_decode ? &*provisional_decode : nullptr, nullptr, outcome) ||
        !sink.done_at()) {
      state.SkipWithError("no transcription.done");
      return;
    }
    const double final_ms = std::chrono::duration<double, std::milli>(*sink.done_at() - final_start).count();
    state.SetIterationTime(final_ms / 1e3);
    const std::string done = sink.done_json();
    const double peak = status_mib("VmHWM");
    state.counters["final_ms_" + std::to_string(static_cast<int>(seconds)) + "s"] = final_ms;
    state.counters["predicted_redecode_ms"] = meta_number(done, "draftRedecodePredictedMs");
    state.counters["realtime_final"] = done.find("\"draftFallbackText\":\"realtime_final\"") != std::string::npos;
    state.counters["stream_s"] = stream_s;
    state.counters["peak_rss_mib"] = peak;
    state.counters["peak_above_weights_mib"] = peak - static_cast<double>(g_weight_bytes) / (1024.0 * 1024.0);
  }
}

int run(int argc, char** argv) {
  bool child = false;
  fs::path cache_dir = kelvo_bench::default_bench_cache_dir();
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--threads=", 0) == 0) {
      // The count reaches the kernels through their environment (read once, at first use).
      child = true;
      setenv("KELVO_MLX_THREADS", arg.substr(10).c_str(), 1);
    } else if (arg.rfind("--cache-dir=", 0) == 0) {
      cache_dir = arg.substr(12);
    } else if (arg.rfind("--seconds=", 0) == 0) {
      g_seconds.clear();
      std::stringstream list(arg.substr(10));
      for (std::string s; std::getline(list, s, ',');) g_seconds.push_back(std::stod(s));
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string why;
  const auto model = kelvo_bench::ensure_real_size_draft_model(cache_dir, &why);
  if (!model) {
    std::printf("bench_draft_final: skipped: %s\n", why.c_str());
    return 0;
  }
  if (!child) {
    const int code = kelvo_bench::run_with_threads(argc, argv, 8, "bench_draft_final");
    return code < 0 ? 1 : code;
  }

  auto artifacts = libkelvo_core::resolve_draft_model_artifacts_for_paths(*model);
  if (!artifacts.ok()) {
    std::fprintf(stderr, "bench_draft_final: %s\n", artifacts.error().to_string().c_str());
    return 1;
  }
  const libkelvo_core::EngineSettings settings = libkelvo_core::EngineSettings::from_env();
  auto built = lb::build_draft_backend(settings, *artifacts);
  if (!built.ok()) {
    std::fprintf(stderr, "bench_draft_final: %s\n", built.error().to_string().c_str());
    return 1;
  }
  for (const auto& entry : fs::directory_iterator(*model)) {
    if (entry.path().extension() == ".safetensors") g_weight_bytes += fs::file_size(entry.path());
  }
  libkelvo_core::RefinedChunkConfig refined;
  refined.enabled = true;
  refined.status = "insufficient_memory";
  g_config = libkelvo_core::serve_config_for_backend(settings, *built->backend, {}, refined);
  g_backend = std::make_shared<libkelvo_core::SharedDraftBackend>(std::move(built->backend));
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  for (double s : g_seconds) {
    benchmark::RegisterBenchmark(("DraftFinal/" + std::to_string(static_cast<int>(s)) + "s").c_str(),
                                 [s](benchmark::State& state) { bench_final(state, s); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { kelvo_bench::run_then_exit(run, argc, argv, "bench_draft_final"); }
