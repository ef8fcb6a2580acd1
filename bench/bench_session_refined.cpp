// bench_session_refined: a live dictation with both speech models at their real sizes (random
// weights) through the session path at real-time pace, beside the same dictation with the draft
// model alone, in the same process.
//
// The recording (phrases of speech-like audio, 3 to 11 s long, between pauses of 0.8 s) is
// appended in 80 ms frames at real time through the real ingest and decode worker with the
// real-size draft backend; a commit follows every third append (240 ms). With the refined model
// the session also runs the real resident runtime over the real-size refined model, the refined
// pass reading chunks on the runtime's thread while the user speaks, and the bounded stop. The
// random model's decoder never predicts the end of the text, so every reading is capped at the
// tokens speech of its length would take (3.6 a second, as bench_reread_dictation assumes; a
// 30 s chunk generates 108 tokens, not the chunk cap of 1024). The voice
// detector is a stand-in that calls every loud frame speech (random-weight models make the real
// detector's verdicts meaningless). The final commit ends each recording.
//
// Counters per run (label "both" or "draft"):
//   final_ms            final commit to transcription.done (target at most 2000)
//   chunks_cut          chunks the refined pass planned ("chunksCut")
//   certified_at_stop   chunks certified into the line before the stop
//   read_at_stop        chunks the refined model had read before the stop
//   stop_predicted_ms   the stop's predicted reading of the rest (0: none predicted)
//   final_refined       1 when the final text is the refined text, 0 for the line finished by
//                       the draft or a draft fallback
//   draft_redecode      1 when the final text was the draft model's whole re-decode of the
//                       recording (a draft fallback without a measured speed), 0 otherwise
//   answer_p50_ms, answer_p90_ms  commit to the worker's response.done, commits after the first
//                       20 s (target p90 within 1000)
//   live_rtf            the draft backend's wall time up to the final commit over the audio's
//                       duration; with the refined model, also rtf_over_draft_only: that over the
//                       draft-only run's (target at most 1.05)
//   load1_start, load1_end  the machine's one-minute load before and after the run (it is shared)
//
// The models are the ones bench_draft_live and bench_session_memory use: <cache>/draft_real_size
// and, unless KELVO_BENCH_REFINED_MODEL names another folder, <cache>/refined_real_size (cache:
// $XDG_CACHE_HOME/kelvo/bench, else ~/.cache/kelvo/bench), each written once when missing. The
// kernels read their thread count once per process; the benchmark runs itself with
// KELVO_MLX_THREADS=8.
//
// Run: build/bin/bench_session_refined [--seconds=30,90] (a 10-minute run: --seconds=600)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/thread.h"
#include "kelvo_mlx_cohere/runtime/resident_engine.h"
#include "kelvo_mlx_cohere/runtime/resident_runtime.h"
#include "libkelvo_core/backend/darsk_backend.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/refined_chunk/language_catalog.h"
#include "libkelvo_core/refined_worker/refined_decode_worker.h"
#include "libkelvo_core/session/decode_worker.h"
#include "libkelvo_core/session/realtime_session.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "refined_worker/live_session_harness.h"
#include "support/draft_model.h"
#include "support/refined_model.h"
#include "support/speech_like_audio.h"
#include "support/thread_runs.h"

namespace {

namespace fs = std::filesystem;
namespace lb = libkelvo_core::backend;
namespace ls = libkelvo_core::session;
namespace rt = kelvo_mlx_cohere::runtime;
using Clock = std::chrono::steady_clock;

constexpr size_t kAppendSamples = 1280;  // 80 ms
constexpr size_t kAppendsPerCommit = 3;  // 240 ms
constexpr double kWarmupSeconds = 20.0;

std::vector<double> g_seconds = {30, 90};
std::shared_ptr<lb::DraftBackend> g_draft;
fs::path g_refined_dir;
libkelvo_core::EngineSettings g_settings;
// The draft-only run's live RTF per length, for the ratio of the run with both models.
std::vector<std::pair<double, double>> g_draft_only_rtf;

// The draft backend (built once, shared by the runs), timing the wall time spent in its calls.
class TimedDraftBackend final : public lb::DraftBackend {
 public:
  explicit TimedDraftBackend(std::shared_ptr<lb::DraftBackend> inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return inner_->name(); }
  size_t left_pad_tokens() const override { return inner_->left_pad_tokens(); }
  size_t right_pad_tokens() const override { return inner_->right_pad_tokens(); }
  std::optional<size_t> prompt_prefix_len() const override { return inner_->prompt_prefix_len(); }
  std::optional<kelvo::Json> debug_stats() const override { return inner_->debug_stats(); }
  std::optional<uint64_t> realtime_engine_total_us() const override { return inner_->realtime_engine_total_us(); }
  bool wants_realtime_ingest() const override { return inner_->wants_realtime_ingest(); }
  void reset_realtime_state() override { inner_->reset_realtime_state(); }
  std::optional<uint32_t> transcription_delay_ms() const override { return inner_->transcription_delay_ms(); }
  kelvo::Result<std::optional<std::string>> transcribe_pcm16(std::span<const int16_t> samples, uint32_t rate,
                                                             bool decode, size_t max_new_tokens) override {
    const auto t0 = Clock::now();
    auto r = inner_->transcribe_pcm16(samples, rate, decode, max_new_tokens);
    busy_ns_ += (Clock::now() - t0).count();
    return r;
  }
  kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(std::span<const int16_t> samples,
                                                                          uint32_t rate, bool decode,
                                                                          size_t max_new_tokens,
                                                                          const lb::DraftTranscribeOptions& o) override {
    const auto t0 = Clock::now();
    auto r = inner_->transcribe_pcm16_with_options(samples, rate, decode, max_new_tokens, o);
    busy_ns_ += (Clock::now() - t0).count();
    return r;
  }
  std::optional<uint64_t> predicted_one_shot_decode_ms(size_t samples, size_t max_new_tokens) const override {
    return inner_->predicted_one_shot_decode_ms(samples, max_new_tokens);
  }
  double busy_seconds() const { return static_cast<double>(busy_ns_.load()) / 1e9; }

 private:
  std::shared_ptr<lb::DraftBackend> inner_;
  std::atomic<int64_t> busy_ns_{0};
};

// Keeps every event with the moment it was emitted.
class TimedSink final : public libkelvo_core::events::EventSink {
 public:
  kelvo::Status emit(libkelvo_core::events::Event event) override {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> g(mu_);
    kelvo::Json j = kelvo::Json::parse(libkelvo_core::events::event_json(event));
    if (j["type"] == "response.done") responses_.push_back(now);
    if (j["type"] == "transcription.done") {
      done_ = std::move(j);
      done_at_ = now;
    }
    return kelvo::ok_status();
  }
  size_t responses() const {
    std::lock_guard<std::mutex> g(mu_);
    return responses_.size();
  }
  std::vector<Clock::time_point> response_times() const {
    std::lock_guard<std::mutex> g(mu_);
    return responses_;
  }
  std::optional<std::pair<kelvo::Json, Clock::time_point>> done() const {
    std::lock_guard<std::mutex> g(mu_);
    if (!done_at_) return std::nullopt;
    return std::make_pair(done_, *done_at_);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> responses_;
  kelvo::Json done_;
  std::optional<Clock::time_point> done_at_;
};

// Phrases of speech-like audio between pauses of 0.8 s, to `seconds`.
std::vector<int16_t> dictation(double seconds) {
  const size_t total = static_cast<size_t>(seconds * 16000);
  const std::vector<int16_t> speech = kelvo_bench::speech_like_audio(11.0);
  std::vector<int16_t> out;
  for (size_t phrase = 0; out.size() < total; ++phrase) {
    const size_t len = (3 + (phrase * 5) % 9) * 16000;
    out.insert(out.end(), speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(len));
    out.insert(out.end(), 12800, 0);
  }
  out.resize(total);
  return out;
}

// The real engine with each reading capped at the tokens speech of its length takes.
class SpeechLengthEngine final : public rt::ResidentEngine {
 public:
  explicit SpeechLengthEngine(std::unique_ptr<rt::ResidentEngine> inner) : inner_(std::move(inner)) {}
  kelvo::Status ensure_loaded() override { return inner_->ensure_loaded(); }
  kelvo::Status unload_model() override { return inner_->unload_model(); }
  bool is_loaded() const noexcept override { return inner_->is_loaded(); }
  kelvo::Result<rt::Transcription> transcribe(rt::SampleSpan samples, uint32_t rate,
                                              rt::TranscribeOptions options) override {
    options.max_new_tokens = std::min(options.max_new_tokens, speech_tokens(samples.size()));
    return inner_->transcribe(samples, rate, std::move(options));
  }
  kelvo::Result<std::vector<std::optional<std::string>>> transcribe_pcm16_batch_with_options(
      std::span<const rt::SampleSpan> inputs, uint32_t rate, bool decode, uint64_t max_new_tokens,
      rt::TranscribeOptions options) override {
    size_t longest = 0;
    for (const rt::SampleSpan& in : inputs) longest = std::max(longest, in.size());
    return inner_->transcribe_pcm16_batch_with_options(inputs, rate, decode,
                                                       std::min(max_new_tokens, speech_tokens(longest)),
                                                       std::move(options));
  }
  kelvo::Result<rt::TentativeReadOutcome> transcribe_tentative(rt::SampleSpan samples, uint32_t rate,
                                                               rt::TranscribeOptions options,
                                                               const std::atomic<bool>& cancel) override {
    options.max_new_tokens = std::min(options.max_new_tokens, speech_tokens(samples.size()));
    return inner_->transcribe_tentative(samples, rate, std::move(options), cancel);
  }

 private:
  static uint64_t speech_tokens(size_t n_samples) {
    return std::max<uint64_t>(4, static_cast<uint64_t>(std::ceil(3.6 * static_cast<double>(n_samples) / 16000.0)));
  }
  std::unique_ptr<rt::ResidentEngine> inner_;
};

double load1() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double meta_number(const kelvo::Json& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_number() ? it->get<double>() : 0.0;
}

// 10 s streamed through the draft backend as the session feeds it (commits of 240 ms, each
// ingested and followed by a partial decode), then its final decode: the weights paged in and
// the first recording's one-time costs paid before any run is timed.
kelvo::Status warm_up(lb::DraftBackend& b) {
  constexpr size_t kTokenSamples = 1280;
  const std::vector<int16_t> speech = kelvo_bench::speech_like_audio(10.0);
  std::vector<int16_t> stream(b.left_pad_tokens() * kTokenSamples, 0);
  stream.insert(stream.end(), speech.begin(), speech.end());
  const size_t prefix = b.prompt_prefix_len().value_or(0);
  b.reset_realtime_state();
  size_t sent = 0;
  while (sent < stream.size()) {
    const size_t end = std::min(stream.size(), sent + 3 * kTokenSamples + (sent == 0 ? stream.size() - speech.size() : 0));
    KELVO_TRY(b.transcribe_pcm16_with_options(std::span(stream).subspan(sent, end - sent), 16000, false, 0, {}));
    sent = end;
    if (sent / kTokenSamples <= prefix) continue;
    lb::DraftTranscribeOptions o;
    o.realtime = true;
    o.decoder_window_tokens = 340;
    KELVO_TRY(b.transcribe_pcm16_with_options({}, 16000, true, sent / kTokenSamples - prefix, o));
  }
  b.reset_realtime_state();
  return kelvo::ok_status();
}

void run_session(benchmark::State& state, double seconds, bool refine) {
  const std::vector<int16_t> pcm = dictation(seconds);
  for (auto _ : state) {
    const double load_start = load1();
    g_draft->reset_realtime_state();
    auto timed = std::make_unique<TimedDraftBackend>(g_draft);
    TimedDraftBackend* draft = timed.get();

    libkelvo_core::AppState app;
    libkelvo_core::RefinedChunkConfig refined = libkelvo_core::RefinedChunkConfig::from_settings(
        g_settings, refine, refine ? std::nullopt : std::optional<std::string>("insufficient_memory"), true);
    refined.enabled = true;
    refined.model_dir = g_refined_dir;
    refined.weights_path = g_refined_dir / "model.safetensors";
    app.config = libkelvo_core::serve_config_for_backend(g_settings, *timed, {}, refined);
    app.config.settings.vad_enabled = true;
    if (refine) {
      auto runtime = rt::CohereResidentRuntime::spawn_with_engine(
          g_refined_dir, g_refined_dir / "model.safetensors", std::chrono::seconds(900),
          [](const fs::path& dir, const fs::path& weights) -> kelvo::Result<std::unique_ptr<rt::ResidentEngine>> {
            KELVO_ASSIGN_OR_RETURN(std::unique_ptr<rt::ResidentEngine> engine,
                                   rt::make_cohere_runtime_engine(dir, weights));
            return std::unique_ptr<rt::ResidentEngine>(std::make_unique<SpeechLengthEngine>(std::move(engine)));
          },
          kelvo::Clock::real(), {});
      if (!runtime.ok()) return state.SkipWithError(runtime.error().to_string().c_str());
      app.refined_runtime.emplace(std::move(*runtime));
    }
    app.draft_backend = std::make_shared<libkelvo_core::SharedDraftBackend>(std::move(timed));

    auto clock = kelvo::Clock::real();
    auto wake = std::make_shared<kelvo::Doorbell>();
    auto queue = std::make_shared<ls::DraftDecodeQueue>(wake, clock);
    auto sink = std::make_shared<TimedSink>();
    auto first_delta = std::make_shared<std::atomic<bool>>(false);
    ls::RealtimeSession session;
    // As the helper's session: the whole recording is kept for the final.
    session.retain_full_recording = true;
    session.vad_enabled = true;
    session.vad_factory = [] {
      return kelvo::Result<std::unique_ptr<kelvo_vad::VoiceDetector>>(
          std::make_unique<libkelvo_core::refined_worker::testing::LoudWordDetector>());
    };
    session.language = "en";
    auto [tx, rx] = ls::waking_channel<ls::RefinedControl>(wake);
    session.refined_control = tx;
    std::unique_ptr<ls::RefinedPass> pass = libkelvo_core::refined_worker::make_refined_pass(app);
    // The start-up prewarm: loads the refined model and measures its reading speed.
    pass->prewarm();
    const std::string model_id = "model-4bit";
    const ls::LanguagePredicate languages = libkelvo_core::refined_chunk::is_supported_language;
    auto [reg_tx, reg_rx] = kelvo::oneshot<kelvo::Unit>();
    auto args = std::make_shared<ls::DraftDecodeWorkerArgs>(ls::DraftDecodeWorkerArgs{
        app, model_id, sink, queue, first_delta, std::move(rx), wake, session.flags, std::move(pass), clock,
        languages, [] {}, session.pause_boundaries});
    auto reg = std::make_shared<kelvo::OneShotSender<kelvo::Unit>>(std::move(reg_tx));
    auto worker = kelvo::spawn_named("realtime-decode-worker", [args, reg] {
      ls::realtime_decode_worker_loop_with_registration(std::move(*args), std::move(*reg));
    });
    if (!worker.ok() || !reg_rx.recv()) return state.SkipWithError("decode worker did not start");
    const auto feed = [&](const std::string& text) {
      ls::ClientIngestContext ctx{*sink, sink, *queue, *first_delta, app.config, model_id, *clock, languages};
      return ls::handle_client_ingest_event(ctx, session, text);
    };

    // Real-time pace: each append is due 80 ms after the one before.
    std::vector<std::pair<Clock::time_point, double>> commits;  // sent at, audio seconds
    const auto start = Clock::now();
    size_t appends = 0;
    for (size_t at = 0; at < pcm.size(); at += kAppendSamples) {
      const size_t n = std::min(kAppendSamples, pcm.size() - at);
      if (auto st = feed(ls::append_text(std::vector<int16_t>(pcm.begin() + at, pcm.begin() + at + n))); !st.ok()) {
        return state.SkipWithError(st.error().to_string().c_str());
      }
      if (++appends % kAppendsPerCommit == 0) {
        commits.emplace_back(Clock::now(), static_cast<double>(at + n) / 16000.0);
        if (auto st = feed(ls::commit_text()); !st.ok()) return state.SkipWithError(st.error().to_string().c_str());
      }
      std::this_thread::sleep_until(start + std::chrono::microseconds((at + n) * 1000 / 16));
    }
    const auto final_at = Clock::now();
    const double live_busy_s = draft->busy_seconds();
    if (auto st = feed(ls::commit_text(/*final=*/true)); !st.ok()) {
      return state.SkipWithError(st.error().to_string().c_str());
    }
    while (sink->responses() < commits.size() + 1 && Clock::now() - final_at < std::chrono::minutes(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto done = sink->done();
    queue->close();
    worker->join();
    if (!done) return state.SkipWithError("no transcription.done");

    const double final_ms = std::chrono::duration<double, std::milli>(done->second - final_at).count();
    state.SetIterationTime(final_ms / 1e3);
    std::vector<double> answers_ms;
    const std::vector<Clock::time_point> responses = sink->response_times();
    for (size_t i = 0; i < commits.size() && i < responses.size(); ++i) {
      if (commits[i].second < kWarmupSeconds) continue;
      answers_ms.push_back(std::chrono::duration<double, std::milli>(responses[i] - commits[i].first).count());
    }
    const kelvo::Json& meta = done->first["engine_meta"];
    const double rtf = live_busy_s / seconds;
    state.counters["final_ms"] = final_ms;
    state.counters["answer_p50_ms"] = percentile(answers_ms, 0.5);
    state.counters["answer_p90_ms"] = percentile(answers_ms, 0.9);
    state.counters["live_rtf"] = rtf;
    state.counters["draft_redecode"] = meta.value("draftFallbackText", "") == "redecode";
    state.counters["load1_start"] = load_start;
    state.counters["load1_end"] = load1();
    if (refine) {
      state.counters["chunks_cut"] = meta_number(meta, "chunksCut");
      state.counters["certified_at_stop"] = meta_number(meta, "chunksCertifiedBeforeStop");
      state.counters["read_at_stop"] = meta_number(meta, "chunksReadBeforeStop");
      state.counters["stop_predicted_ms"] = meta_number(meta, "refineStopPredictedMs");
      state.counters["final_refined"] = meta.value("refineStopText", "") == "refined";
      for (const auto& [s, draft_rtf] : g_draft_only_rtf) {
        if (s == seconds && draft_rtf > 0) state.counters["rtf_over_draft_only"] = rtf / draft_rtf;
      }
      state.SetLabel("both " + meta.value("refineStopText", std::string("?")) + " " +
                     meta.value("refineStopReason", std::string("?")));
    } else {
      g_draft_only_rtf.emplace_back(seconds, rtf);
      state.SetLabel("draft " + meta.value("draftFallbackText", std::string("?")) + " " +
                     meta.value("draftFallbackTextReason", std::string("?")));
    }
  }
}

int run(int argc, char** argv) {
  bool child = false;
  fs::path cache_dir = kelvo_bench::default_bench_cache_dir();
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--threads=", 0) == 0) {
      child = true;
      setenv("KELVO_MLX_THREADS", arg.substr(10).c_str(), 1);
    } else if (arg.rfind("--seconds=", 0) == 0) {
      g_seconds.clear();
      std::stringstream list(arg.substr(10));
      for (std::string s; std::getline(list, s, ',');) g_seconds.push_back(std::stod(s));
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string why;
  const auto draft = kelvo_bench::ensure_real_size_draft_model(cache_dir, &why);
  if (!draft) {
    std::printf("bench_session_refined: skipped: %s\n", why.c_str());
    return 0;
  }
  if (!std::getenv("KELVO_BENCH_REFINED_MODEL")) {
    setenv("KELVO_BENCH_REFINED_MODEL", (cache_dir / "refined_real_size").c_str(), 1);
  }
  if (!child) {
    const int code = kelvo_bench::run_with_threads(argc, argv, 8, "bench_session_refined");
    return code < 0 ? 1 : code;
  }
  auto refined = kelvo_bench::ensure_refined_model();
  if (!refined.ok()) {
    std::fprintf(stderr, "bench_session_refined: %s\n", refined.error().to_string().c_str());
    return 1;
  }
  g_refined_dir = *refined;
  g_settings = libkelvo_core::EngineSettings::from_env();
  auto artifacts = libkelvo_core::resolve_draft_model_artifacts_for_paths(*draft);
  if (!artifacts.ok()) {
    std::fprintf(stderr, "bench_session_refined: %s\n", artifacts.error().to_string().c_str());
    return 1;
  }
  auto built = lb::build_draft_backend(g_settings, *artifacts);
  if (!built.ok()) {
    std::fprintf(stderr, "bench_session_refined: %s\n", built.error().to_string().c_str());
    return 1;
  }
  g_draft = std::move(built->backend);
  if (kelvo::Status warm = warm_up(*g_draft); !warm.ok()) {
    std::fprintf(stderr, "bench_session_refined: warm-up: %s\n", warm.error().to_string().c_str());
    return 1;
  }
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  for (double s : g_seconds) {
    const std::string name = std::to_string(static_cast<int>(s)) + "s";
    benchmark::RegisterBenchmark(("SessionRefined/draft_only/" + name).c_str(),
                                 [s](benchmark::State& state) { run_session(state, s, false); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark(("SessionRefined/both_models/" + name).c_str(),
                                 [s](benchmark::State& state) { run_session(state, s, true); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { kelvo_bench::run_then_exit(run, argc, argv, "bench_session_refined"); }
