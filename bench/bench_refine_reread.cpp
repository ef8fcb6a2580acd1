// bench_refine_reread: one pause re-read from dispatch to the tentative snapshot, over a re-read
// runtime that answers at once, so the time is the worker's own: pause tracking, admission,
// window preparation (the RMS trim over the window), the submit, the first poll, the delivery
// with its snapshot and the "reread" line.
//
// TelemetryView: the refined pass's telemetry with the "reread" object, which the session reads
// for every response.done (over_append_80ms: its time against the 80 ms append).
//
// Counter: over_poll_04 is the mean time of one pass as a fraction of 0.4 × the 5 ms reply
// poll (target below 1): the worker's own part of a pass stays well inside one poll. The
// window length is the argument, up to the 21.9 s ceiling of the default arm.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/channel.h"
#include "libkelvo_core/refined_worker/refined_decode_worker.h"
#include "libkelvo_core/session/draft_line.h"

namespace {

namespace rt = kelvo_mlx_cohere::runtime;
namespace rw = libkelvo_core::refined_worker;
namespace session = libkelvo_core::session;
using libkelvo_core::reread::RereadRuntime;

constexpr const char* kText =
    "so the plan for tomorrow is to meet at nine, go over the numbers together and send the report "
    "before lunch unless something urgent comes up";

// Chunk decodes are never asked for here; the worker only needs a loaded model.
class LoadedModel final : public rt::CohereBackend {
 public:
  std::string_view name() const override { return "instant"; }
  kelvo::Status ensure_loaded() override { return kelvo::ok_status(); }
  void note_activity() override {}
  kelvo::Result<std::optional<std::string>> transcribe_pcm16(rt::SampleSpan, uint32_t, bool, uint64_t) override {
    return std::optional<std::string>(kText);
  }
  kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(rt::SampleSpan, uint32_t, bool, uint64_t,
                                                                          rt::TranscribeOptions) override {
    return std::optional<std::string>(kText);
  }
  kelvo::Result<std::vector<std::optional<std::string>>> transcribe_pcm16_batch_with_options(
      std::span<const rt::SampleSpan> inputs, uint32_t, bool, uint64_t, rt::TranscribeOptions) override {
    return std::vector<std::optional<std::string>>(inputs.size(), kText);
  }
  kelvo::Status unload() override { return kelvo::ok_status(); }
  bool is_loaded() const override { return true; }
};

// Answers every tentative read before submit_tentative returns.
class InstantRereadRuntime final : public RereadRuntime {
 public:
  bool try_acquire_tentative_lease() override { return !std::exchange(lease_, true); }
  void release_tentative_lease() override { lease_ = false; }
  bool resident_busy() const override { return false; }
  bool is_suspect() const override { return false; }
  void mark_suspect() override {}
  void abandon_command(uint64_t) override {}
  bool command_started(uint64_t) const override { return true; }
  kelvo::Result<rt::TentativeSubmission> submit_tentative(std::vector<int16_t>, rt::TranscribeOptions,
                                                          std::shared_ptr<std::atomic<bool>>) override {
    auto [tx, rx] = kelvo::oneshot<rt::TentativeReply>();
    rt::Transcription t;
    t.text = kText;
    t.tokens.assign(40, 7);
    tx.send(rt::TentativeReadOutcome::completed(std::move(t)));
    lease_ = false;
    return rt::TentativeSubmission{++id_, std::move(rx)};
  }
  // Reads that take no time: every window fits.
  std::optional<double> read_speed() const override { return 1e6; }

 private:
  bool lease_ = false;
  uint64_t id_ = 0;
};

class DiscardSink final : public libkelvo_core::events::EventSink {
 public:
  kelvo::Status emit(libkelvo_core::events::Event) override {
    ++emitted;
    return kelvo::ok_status();
  }
  uint64_t emitted = 0;
};

// An idle session in a pause.
class IdleSignals final : public session::RefinedSignals {
 public:
  uint64_t draft_queue_depth() const override { return 0; }
  bool pause_active() const override { return true; }
  uint64_t pause_transition_count() const override { return pause_changes; }
  bool stop_pending() const override { return false; }
  bool flush_pending() const override { return false; }
  uint64_t segment_generation() const override { return 1; }
  bool producer_busy() const override { return false; }
  bool control_receiver_empty() const override { return true; }
  uint64_t& pause_boundary_barrier() override { return barrier_; }
  std::optional<kelvo::Json> defer_reread_line(kelvo::Json line, uint64_t) override { return line; }
  uint64_t pause_changes = 1;

 private:
  uint64_t barrier_ = 0;
};

// Speech-like audio: 240 ms bursts with 80 ms gaps.
std::vector<int16_t> speech(size_t n) {
  std::vector<int16_t> pcm(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (i % 5120 < 3840) pcm[i] = static_cast<int16_t>((i % 64 < 32) ? 3000 : -3000);
  }
  return pcm;
}

void DispatchToTentativeEmit(benchmark::State& state) {
  const uint64_t window = static_cast<uint64_t>(state.range(0)) * 16;  // ms → samples
  const uint64_t quiet = 13000;                                         // past the 768 ms arm
  libkelvo_core::RefinedChunkConfig config;
  config.enabled = true;
  config.available = true;
  config.start_delay_ms = 3000;
  config.refine_on_pause = true;
  rw::RefinedDecodeWorker worker(config, std::make_shared<LoadedModel>());
  worker.enable_reread(std::make_shared<InstantRereadRuntime>());
  auto audio = std::make_shared<session::SharedRecordingAudio>();
  audio->samples = speech(window);
  auto opted_in = std::make_shared<std::atomic<bool>>(true);
  DiscardSink sink;
  IdleSignals signals;
  // The waterfall lines go nowhere during the run.
  const int saved_stderr = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null_fd, STDERR_FILENO);

  uint64_t recording = 0;
  double total_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    session::refined_control::Begin begin;
    begin.recording_id = ++recording;
    begin.language = "en";
    begin.audio = audio;
    begin.voice_evidence = std::make_shared<session::SharedVoiceEvidence>();
    begin.tentative_capability = opted_in;
    worker.begin(begin, sink);
    ++signals.pause_changes;
    worker.observe(session::refined_control::Observe{recording, window, quiet, window, signals.pause_changes, 1.0f},
                   "so the plan for tomorrow is to meet at nine");
    session::DraftLineState line;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    worker.maybe_fire_reread(line, signals, quiet, sink);
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(null_fd);
  if (sink.emitted != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a pass did not emit its tentative snapshot");
  const double mean_s = total_s / static_cast<double>(state.iterations());
  const double budget_s = 0.4 * 0.005;
  state.counters["pass_us"] = mean_s * 1e6;
  state.counters["over_poll_04"] = mean_s / budget_s;
}

// The session reads the refined pass's telemetry for every response.done; with re-reads on
// that includes the recording's "reread" object. Measured after one sent pass, against the 80 ms
// append cadence.
void TelemetryView(benchmark::State& state) {
  libkelvo_core::RefinedChunkConfig config;
  config.enabled = true;
  config.available = true;
  config.start_delay_ms = 3000;
  config.refine_on_pause = true;
  rw::RefinedDecodeWorker worker(config, std::make_shared<LoadedModel>());
  worker.enable_reread(std::make_shared<InstantRereadRuntime>());
  auto audio = std::make_shared<session::SharedRecordingAudio>();
  audio->samples = speech(160000);
  DiscardSink sink;
  IdleSignals signals;
  session::refined_control::Begin begin;
  begin.recording_id = 1;
  begin.language = "en";
  begin.audio = audio;
  begin.tentative_capability = std::make_shared<std::atomic<bool>>(true);
  worker.begin(begin, sink);
  worker.observe(session::refined_control::Observe{1, 160000, 13000, 160000, 1, 1.0f}, "words");
  session::DraftLineState line;
  const int saved_stderr = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null_fd, STDERR_FILENO);
  worker.maybe_fire_reread(line, signals, 13000, sink);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(null_fd);
  double total_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    session::RefinedTelemetryView view = worker.telemetry();
    benchmark::DoNotOptimize(view);
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["over_append_80ms"] = total_s / static_cast<double>(state.iterations()) / 0.080;
}

}  // namespace

BENCHMARK(TelemetryView)->Unit(benchmark::kMicrosecond);
BENCHMARK(DispatchToTentativeEmit)->Arg(4000)->Arg(10000)->Arg(21000)->ArgName("window_ms")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
