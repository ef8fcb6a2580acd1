// An in-process live session with the refined pass: the real ingest and decode worker thread,
// the fake draft backend, a scripted voice detector, and the real resident runtime over a
// word-tone engine. Appends are paced at real time, or each waits until the worker has handled
// its observation (deterministic). Every event is kept and can be written as JSONL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../session/session_test_support.h"
#include "kelvo/thread.h"
#include "kelvo_mlx_cohere/runtime/resident_runtime.h"
#include "libkelvo_core/refined_chunk/language_catalog.h"
#include "libkelvo_core/refined_chunk/testing/word_tone_engine.h"
#include "libkelvo_core/refined_worker/refined_decode_worker.h"
#include "libkelvo_core/session/decode_worker.h"
#include "libkelvo_core/session/realtime_session.h"
#include "libkelvo_core/session/testing/fake_draft_backend.h"

namespace libkelvo_core::refined_worker::testing {

// Frames of 512 samples; speech where a sample is as loud as a spoken word-tone.
class LoudWordDetector final : public kelvo_vad::VoiceDetector {
 public:
  kelvo::Result<std::vector<kelvo_vad::VoiceEvidence>> ingest_pcm16(
      std::span<const int16_t> samples) override {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::vector<kelvo_vad::VoiceEvidence> out;
    size_t at = 0;
    for (; at + 512 <= pending_.size(); at += 512) out.push_back(frame(at, 512));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at));
    return out;
  }
  kelvo::Result<std::vector<kelvo_vad::VoiceEvidence>> finish() override {
    std::vector<kelvo_vad::VoiceEvidence> out;
    if (!pending_.empty()) out.push_back(frame(0, pending_.size()));
    pending_.clear();
    return out;
  }
  kelvo::Status reset() override {
    pending_.clear();
    cursor_ = 0;
    return kelvo::ok_status();
  }

 private:
  kelvo_vad::VoiceEvidence frame(size_t at, size_t n) {
    bool loud = false;
    for (size_t i = at; i < at + n; ++i) loud = loud || std::abs(pending_[i]) >= 1000;
    kelvo_vad::VoiceEvidence e{cursor_, cursor_ + n, loud ? 0.9f : 0.1f, loud};
    cursor_ += n;
    return e;
  }
  std::vector<int16_t> pending_;
  uint64_t cursor_ = 0;
};

// Forwards every call to the worker and counts the observations handled, so that an append can
// wait for the worker's answer to it.
class ObservedPass final : public session::RefinedPass {
 public:
  explicit ObservedPass(std::unique_ptr<session::RefinedPass> inner,
                        std::shared_ptr<std::atomic<uint64_t>> observed)
      : inner_(std::move(inner)), observed_(std::move(observed)) {}
  void prewarm() override { inner_->prewarm(); }
  void begin(const session::refined_control::Begin& b, events::EventSink& s) override { inner_->begin(b, s); }
  void observe(const session::refined_control::Observe& o, std::string_view t) override {
    inner_->observe(o, t);
  }
  kelvo::Status after_observe(session::DraftLineState& l, session::RefinedSignals& sig,
                              events::EventSink& s) override {
    // The worker looks at the signals once the session has finished handing the append off, as
    // it does when it wakes for an append 80 ms after the last one (bounded wait).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (sig.producer_busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    kelvo::Status st = inner_->after_observe(l, sig, s);
    note();
    return st;
  }
  session::WireSnapshotProjection project_wire_snapshot(std::string_view c, std::string_view p, uint64_t n,
                                                        bool a) override {
    return inner_->project_wire_snapshot(c, p, n, a);
  }
  void sync_commit_line_volatile_suffix(std::optional<std::string_view> s) override {
    inner_->sync_commit_line_volatile_suffix(s);
  }
  void store_activity_context(std::shared_ptr<const session::ActivityPartialContext> c, uint64_t id) override {
    inner_->store_activity_context(std::move(c), id);
  }
  void clear_activity_context(uint64_t id) override { inner_->clear_activity_context(id); }
  void disable_vad(uint64_t id) override { inner_->disable_vad(id); }
  void reset(uint64_t id) override { inner_->reset(id); }
  void drain_reread_queue_telemetry(session::DraftDecodeQueue& q) override {
    inner_->drain_reread_queue_telemetry(q);
  }
  std::optional<uint64_t> current_recording() const override { return inner_->current_recording(); }
  bool active() const override { return inner_->active(); }
  bool failed_in_recording() const override { return inner_->failed_in_recording(); }
  std::string_view solid_prefix() const override { return inner_->solid_prefix(); }
  std::optional<std::string> fallback_reason() const override { return inner_->fallback_reason(); }
  std::optional<uint64_t> active_recording() const override { return inner_->active_recording(); }
  std::string_view substituted_text() const override { return inner_->substituted_text(); }
  std::optional<uint64_t> solid_end() const override { return inner_->solid_end(); }
  std::string_view commit_line() const override { return inner_->commit_line(); }
  std::string project_raw_snapshot_for_delivery(std::string raw, std::string fallback) override {
    return inner_->project_raw_snapshot_for_delivery(std::move(raw), std::move(fallback));
  }
  session::StopReadingPlan plan_stop_reading(uint64_t id, uint64_t bound_ms, session::DraftLineState& line,
                                             events::EventSink& s) override {
    return inner_->plan_stop_reading(id, bound_ms, line, s);
  }
  kelvo::Result<std::string> assemble_stop_with_tail_trim(uint64_t id, bool healthy, std::string_view solid,
                                                          uint64_t horizon, TailTrimMode mode,
                                                          events::EventSink& s) override {
    return inner_->assemble_stop_with_tail_trim(id, healthy, solid, horizon, mode, s);
  }
  void fail(uint64_t id, std::string reason, session::DraftLineState* d, events::EventSink& s) override {
    inner_->fail(id, std::move(reason), d, s);
  }
  std::optional<kelvo::Json>& tail_trim_stats() override { return inner_->tail_trim_stats(); }
  session::RefinedTelemetryView telemetry() const override { return inner_->telemetry(); }
  void discard_tentative_layer() override { inner_->discard_tentative_layer(); }
  kelvo::Status emit_explicit_layer_clear(session::DraftLineState* d, events::EventSink& s) override {
    return inner_->emit_explicit_layer_clear(d, s);
  }

 private:
  void note() { observed_->fetch_add(1, std::memory_order_release); }
  std::unique_ptr<session::RefinedPass> inner_;
  std::shared_ptr<std::atomic<uint64_t>> observed_;
};

// The resident runtime as the re-reads and the stop's prediction see it, with the reading speeds
// it reports scripted (absent: the runtime's own measures): `speed` of the reads made while the
// user spoke, `alone` of the stop's own timing (by default the same).
class ScriptedSpeedRuntime final : public reread::RereadRuntime {
 public:
  ScriptedSpeedRuntime(kelvo_mlx_cohere::runtime::CohereResidentRuntime runtime, std::optional<double> speed)
      : runtime_(std::move(runtime)), speed_(speed), alone_(speed) {}
  ScriptedSpeedRuntime(kelvo_mlx_cohere::runtime::CohereResidentRuntime runtime, std::optional<double> speed,
                       std::optional<double> alone)
      : runtime_(std::move(runtime)), speed_(speed), alone_(alone) {}
  bool try_acquire_tentative_lease() override { return runtime_.try_acquire_tentative_lease(); }
  void release_tentative_lease() override { runtime_.release_tentative_lease(); }
  bool resident_busy() const override { return runtime_.resident_busy(); }
  bool is_suspect() const override { return runtime_.is_suspect(); }
  void mark_suspect() override { runtime_.mark_suspect(); }
  void abandon_command(uint64_t id) override { runtime_.abandon_command(id); }
  bool command_started(uint64_t id) const override { return runtime_.command_started(id); }
  kelvo::Result<kelvo_mlx_cohere::runtime::TentativeSubmission> submit_tentative(
      std::vector<int16_t> samples, kelvo_mlx_cohere::runtime::TranscribeOptions options,
      std::shared_ptr<std::atomic<bool>> cancel) override {
    return runtime_.submit_tentative(std::move(samples), std::move(options), std::move(cancel));
  }
  std::optional<double> read_speed() const override { return speed_ ? speed_ : runtime_.read_speed(); }
  kelvo_mlx_cohere::runtime::ReadSpeedMeasure measure_read_speed(std::vector<int16_t> samples,
                                                                 kelvo_mlx_cohere::runtime::TranscribeOptions options,
                                                                 std::chrono::milliseconds wait) override {
    if (!alone_) return runtime_.measure_read_speed(std::move(samples), std::move(options), wait);
    measured_samples_ = samples.size();
    return {alone_, std::chrono::nanoseconds(0), false};
  }
  // The length of the audio the stop last asked to be timed on (scripted measures only).
  size_t measured_samples() const { return measured_samples_; }

 private:
  kelvo_mlx_cohere::runtime::CohereResidentRuntime runtime_;
  std::optional<double> speed_;
  std::optional<double> alone_;
  size_t measured_samples_ = 0;
};

struct LiveSessionOptions {
  bool real_time = false;  // pace appends at real time instead of waiting for the worker
  double pace = 1.0;       // with real_time: audio seconds played per wall second
  std::chrono::nanoseconds chunk_latency{0};
  uint64_t start_delay_ms = 3000;
  size_t appends_per_commit = 1;
  bool refine = true;  // false: the session starts no refined pass (draft only)
  bool fallback_alert = false;
  // The client accepts tentative re-read text (session.update before the first append).
  bool accepts_tentative_tier = false;
  // Without real_time: each append also waits until the resident runtime has no reading in
  // flight, so a reading's wall time never overlaps the audio that follows it (a pause re-read
  // is then never refused as busy because a chunk reading happened to still run).
  bool settle_runtime = false;
  // The re-reads' runtime in place of a second handle of the resident runtime, and their timings.
  std::shared_ptr<reread::RereadRuntime> reread_runtime;
  // Or the re-reads' runtime made over the session's resident runtime (a probe that forwards to
  // it); used when `reread_runtime` is not set.
  std::function<std::shared_ptr<reread::RereadRuntime>(
      const kelvo_mlx_cohere::runtime::CohereResidentRuntime&)>
      wrap_reread_runtime;
  reread::RereadTiming reread_timing;
  // KELVO_REFINE_STOP_BOUND_MS of the session.
  uint64_t stop_bound_ms = 2000;
  // When set, the resident runtime runs the real refined model of this folder in place of the
  // word-tone engine.
  std::filesystem::path refined_model_dir;
};

class LiveSessionHarness {
 public:
  static constexpr size_t kAppendSamples = 1280;  // 80 ms

  LiveSessionHarness(const refined_chunk::testing::WordToneRecording& rec, LiveSessionOptions options)
      : options_(options),
        engine_(std::make_shared<refined_chunk::testing::WordToneEngineScript>(rec.reader())) {
    engine_->set_latency(options.chunk_latency);
  }
  ~LiveSessionHarness() {
    queue_->close();
    if (worker_.joinable()) worker_.join();
  }

  kelvo::Status start() {
    using kelvo_mlx_cohere::runtime::CohereResidentRuntime;
    const std::filesystem::path& model = options_.refined_model_dir;
    auto runtime = model.empty() ? CohereResidentRuntime::spawn_with_engine(
                                       "model", "model/model.safetensors", std::chrono::seconds(600),
                                       refined_chunk::testing::WordToneEngineScript::factory(engine_),
                                       kelvo::Clock::real(), {})
                                 : CohereResidentRuntime::spawn(model, model / "model.safetensors",
                                                                std::chrono::seconds(600));
    KELVO_TRY(runtime);
    auto backend = std::make_unique<session::testing::FakeDraftBackend>(draft_);
    state_.config = session::fake_serve_config(*backend);
    state_.config.settings.vad_enabled = true;
    state_.config.refined.enabled = options_.refine;
    state_.config.refined.available = options_.refine;
    if (options_.refine) state_.config.refined.status.reset();
    state_.config.refined.start_delay_ms = options_.start_delay_ms;
    state_.config.settings.refine_stop_bound_ms = options_.stop_bound_ms;
    state_.config.refined.refine_on_pause = true;
    state_.config.settings.refine_fallback_alert = options_.fallback_alert;
    state_.draft_backend = std::make_shared<SharedDraftBackend>(std::move(backend));
    if (options_.refine) state_.refined_runtime.emplace(std::move(*runtime));
    session_.vad_enabled = true;
    session_.vad_factory = [] {
      return kelvo::Result<std::unique_ptr<kelvo_vad::VoiceDetector>>(std::make_unique<LoudWordDetector>());
    };
    session_.language = "en";
    auto [tx, rx] = session::waking_channel<session::RefinedControl>(wake_);
    session_.refined_control = tx;
    auto [reg_tx, reg_rx] = kelvo::oneshot<kelvo::Unit>();
    std::unique_ptr<session::RefinedPass> refined;
    std::shared_ptr<reread::RereadRuntime> reread_runtime = options_.reread_runtime;
    if (!reread_runtime && options_.wrap_reread_runtime && state_.refined_runtime) {
      reread_runtime = options_.wrap_reread_runtime(*state_.refined_runtime);
    }
    if (reread_runtime && state_.refined_runtime) {
      auto worker = std::make_unique<RefinedDecodeWorker>(
          state_.config.refined.clone(),
          std::make_shared<kelvo_mlx_cohere::runtime::CohereResidentRuntime>(*state_.refined_runtime),
          RefinedWorkerOptions{kelvo::Clock::real(), refined_chunk::HeadDiscount::make, options_.reread_timing});
      worker->enable_reread(reread_runtime);
      refined = std::move(worker);
    } else {
      refined = make_refined_pass(state_, RefinedWorkerOptions{{}, {}, options_.reread_timing});
    }
    auto pass = std::make_unique<ObservedPass>(std::move(refined), observed_);
    auto args = std::make_shared<session::DraftDecodeWorkerArgs>(session::DraftDecodeWorkerArgs{
        state_, "model-4bit", sink_, queue_, first_delta_, std::move(rx), wake_, session_.flags,
        std::move(pass), kelvo::Clock::real(), refined_chunk::is_supported_language, [] {},
        session_.pause_boundaries});
    auto reg = std::make_shared<kelvo::OneShotSender<kelvo::Unit>>(std::move(reg_tx));
    auto t = kelvo::spawn_named("realtime-decode-worker", [args, reg] {
      session::realtime_decode_worker_loop_with_registration(std::move(*args), std::move(*reg));
    });
    KELVO_TRY(t);
    worker_ = std::move(*t);
    if (!reg_rx.recv()) return kelvo::Error::msg("decode worker did not register");
    if (options_.accepts_tentative_tier) {
      KELVO_TRY(feed(R"({"type":"session.update","session":{"accepts_tentative_tier":true}})"));
    }
    return kelvo::ok_status();
  }

  // One append and, every `appends_per_commit` appends, a commit; returns the time from the
  // commit to the worker's answer to it (none without a commit).
  kelvo::Result<std::optional<std::chrono::nanoseconds>> append(std::span<const int16_t> samples) {
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(static_cast<int64_t>(samples.size() * 1000 / 16 / options_.pace));
    const uint64_t observed_before = observed_->load(std::memory_order_acquire);
    KELVO_TRY(feed(session::append_text(std::vector<int16_t>(samples.begin(), samples.end()))));
    if (!options_.real_time && options_.refine) {
      // The worker's answer to this append's observation, before the commit can queue a job.
      KELVO_TRY(wait_for([&] { return observed_->load(std::memory_order_acquire) > observed_before; }));
      if (options_.settle_runtime && state_.refined_runtime) {
        KELVO_TRY(wait_for([&] { return !state_.refined_runtime->resident_busy(); }));
      }
    }
    std::optional<std::chrono::nanoseconds> delay;
    if (++appends_ % options_.appends_per_commit == 0) {
      const auto committed = std::chrono::steady_clock::now();
      KELVO_TRY(feed(session::commit_text()));
      ++commits_;
      const size_t want = commits_;
      KELVO_TRY(wait_for([&] { return sink_->of_type("response.done").size() >= want; }));
      delay = std::chrono::steady_clock::now() - committed;
    }
    if (options_.real_time) std::this_thread::sleep_until(due);
    return delay;
  }

  kelvo::Status play(const std::vector<int16_t>& pcm) {
    for (size_t at = 0; at < pcm.size(); at += kAppendSamples) {
      const size_t n = std::min(kAppendSamples, pcm.size() - at);
      KELVO_ASSIGN_OR_RETURN(std::optional<std::chrono::nanoseconds> delay,
                             append(std::span(pcm).subspan(at, n)));
      if (delay) delays_.push_back(*delay);
    }
    return kelvo::ok_status();
  }

  // The final commit of the recording; waits for its response.done.
  kelvo::Status finish() {
    KELVO_TRY(feed(session::commit_text(/*final=*/true)));
    ++commits_;
    const size_t want = commits_;
    return wait_for([&] { return sink_->of_type("response.done").size() >= want; });
  }

  // Every event as one compact JSON object per line.
  std::string jsonl() const {
    std::string out;
    for (const auto& e : sink_->events()) out += kelvo::write_json_compact(e) + "\n";
    return out;
  }
  // Writes the JSONL to the file named by KELVO_REFINE_LIVE_JSONL, when it is set.
  void write_jsonl_if_asked() const {
    const char* path = std::getenv("KELVO_REFINE_LIVE_JSONL");
    if (!path || !*path) return;
    std::ofstream(path) << jsonl();
  }

  session::RecordingSink& sink() { return *sink_; }
  // The session's resident refined runtime (absent without the refined pass).
  std::optional<kelvo_mlx_cohere::runtime::CohereResidentRuntime>& refined_runtime() {
    return state_.refined_runtime;
  }
  refined_chunk::testing::WordToneEngineScript& engine() { return *engine_; }
  session::testing::FakeDraftControl& draft() { return *draft_; }
  const std::vector<std::chrono::nanoseconds>& commit_to_answer() const { return delays_; }
  // Commits sent so far, final commits included.
  size_t commits() const { return commits_; }

 private:
  kelvo::Status feed(const std::string& text) {
    session::ClientIngestContext ctx{*sink_,        sink_,     *queue_, *first_delta_,
                                     state_.config, model_id_, *clock_, languages_};
    return session::handle_client_ingest_event(ctx, session_, text);
  }
  template <typename Pred>
  kelvo::Status wait_for(Pred pred) {
    // Bounded: only a hung worker waits this long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline)
        return kelvo::Error::msg("live session harness: worker hung");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return kelvo::ok_status();
  }

  LiveSessionOptions options_;
  std::shared_ptr<refined_chunk::testing::WordToneEngineScript> engine_;
  std::shared_ptr<session::testing::FakeDraftControl> draft_ =
      std::make_shared<session::testing::FakeDraftControl>();
  std::shared_ptr<const kelvo::Clock> clock_ = kelvo::Clock::real();
  std::shared_ptr<kelvo::Doorbell> wake_ = std::make_shared<kelvo::Doorbell>();
  std::shared_ptr<session::DraftDecodeQueue> queue_ =
      std::make_shared<session::DraftDecodeQueue>(wake_, clock_);
  std::shared_ptr<session::RecordingSink> sink_ = std::make_shared<session::RecordingSink>();
  std::shared_ptr<std::atomic<bool>> first_delta_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> observed_ = std::make_shared<std::atomic<uint64_t>>(0);
  AppState state_;
  session::RealtimeSession session_;
  std::string model_id_ = "model-4bit";
  session::LanguagePredicate languages_ = refined_chunk::is_supported_language;
  std::thread worker_;
  size_t commits_ = 0;
  size_t appends_ = 0;
  std::vector<std::chrono::nanoseconds> delays_;
};

}  // namespace libkelvo_core::refined_worker::testing
