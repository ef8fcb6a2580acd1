#include "libkelvo_core/session/decode_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "kelvo/utf8.h"
#include "kelvo/warning.h"
#include "libkelvo_core/refined_chunk/waterfall.h"
#include "libkelvo_core/session/draft_text_rules.h"
#include "libkelvo_core/session/final_decision.h"
#include "libkelvo_core/session/final_path.h"
#include "libkelvo_core/session/metric_lines.h"
#include "libkelvo_core/session/responses.h"

namespace libkelvo_core::session {

void DraftDecodeWorkerState::reset_segment_figures() {
  segment_first_commit_at.reset();
  last_decode_done_at.reset();
  last_decoded_commit = 0;
  max_decoded_commit_lag = 0;
  partial_decode_budget_tokens = 0;
  partial_decode_attempts = 0;
  merged_partial_jobs = 0;
  metrics.reset_segment();
}

void DraftDecodeWorkerState::reset_after_final() {
  reset_line_after_final();
  reset_segment_figures();
  // A recording's refined pass is judged by its own decodes, not by how the last one went.
  metrics.slow.clear();
}

uint64_t decode_budget_tokens(const DraftDecodeJob& job, std::optional<uint64_t> prefix_len,
                              uint64_t& partial_decode_budget_tokens) {
  const uint64_t prefix = prefix_len.value_or(0);
  const uint64_t n_decodable = sat_sub(job.safe_total_tokens, prefix);
  if (prefix == 0 || job.voice_state == VoiceState::kNoSpeech) return 0;
  if (job.final) return n_decodable;
  if (!job.decode_wanted) return 0;
  uint64_t budget = n_decodable;
  if (job.max_new_tokens) {
    budget = job.safe_total_tokens <= prefix
                 ? 0
                 : std::min(n_decodable, sat_add(std::min(n_decodable, partial_decode_budget_tokens), *job.max_new_tokens));
  }
  partial_decode_budget_tokens = budget;
  return budget;
}

namespace {

std::string optional_u64_text(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "none"; }

}  // namespace

namespace {

// Ends the worker loop.
struct EndLoop {};

// The draft line's view of the refined pass: the line is projected through the refined prefix;
// the solid end counts while the pass is active and the recording's chunk pass not invalidated.
class RefinedWireProjector final : public WireProjector {
 public:
  explicit RefinedWireProjector(RefinedPass& refined) : refined_(refined) {}
  WireSnapshotProjection project_wire_snapshot(std::string_view candidate, std::string_view previous_wire,
                                               uint64_t pause_transition_count, bool pause_active) override {
    return refined_.project_wire_snapshot(candidate, previous_wire, pause_transition_count, pause_active);
  }
  void sync_commit_line_volatile_suffix(std::optional<std::string_view> suffix) override {
    refined_.sync_commit_line_volatile_suffix(suffix);
  }
  std::optional<uint64_t> draft_solid_end() const override {
    if (!refined_.active() || refined_.failed_in_recording()) return std::nullopt;
    return refined_.solid_prefix().size();
  }

 private:
  RefinedPass& refined_;
};

// The session's idle signals as the refined pass reads them.
class WorkerRefinedSignals final : public RefinedSignals {
 public:
  WorkerRefinedSignals(DraftDecodeQueue& queue, const SessionSharedFlags& flags,
                       const kelvo::Receiver<RefinedControl>& control, uint64_t& barrier,
                       std::optional<double> draft_load)
      : queue_(queue), flags_(flags), control_(control), barrier_(barrier), draft_load_(draft_load) {}
  std::optional<double> draft_load() const override { return draft_load_; }
  uint64_t draft_queue_depth() const override { return queue_.depth(); }
  bool pause_active() const override { return flags_.pause_active.load(std::memory_order_acquire); }
  uint64_t pause_transition_count() const override {
    return flags_.pause_transition_count.load(std::memory_order_acquire);
  }
  bool stop_pending() const override { return flags_.stop_pending.load(std::memory_order_acquire); }
  bool flush_pending() const override { return flags_.reread_cancel.load(std::memory_order_acquire); }
  uint64_t segment_generation() const override {
    return flags_.refined_generation.load(std::memory_order_acquire);
  }
  bool producer_busy() const override { return flags_.audio_handoff_active.load(std::memory_order_acquire); }
  bool control_receiver_empty() const override { return control_.is_empty(); }
  uint64_t& pause_boundary_barrier() override { return barrier_; }
  std::optional<kelvo::Json> defer_reread_line(kelvo::Json line, uint64_t recording_id) override {
    return queue_.defer_reread_line(std::move(line), recording_id);
  }

 private:
  DraftDecodeQueue& queue_;
  const SessionSharedFlags& flags_;
  const kelvo::Receiver<RefinedControl>& control_;
  uint64_t& barrier_;
  std::optional<double> draft_load_;
};

class Worker {
 public:
  explicit Worker(DraftDecodeWorkerArgs args) : a_(std::move(args)) {
    st_.settings = a_.app_state.config.settings;
  }

  void run() {
    for (;;) {
      // Biased select: control first, then jobs. The doorbell is shared by both sources.
      auto control = a_.refined_control_rx.try_recv();
      if (control.status == kelvo::RecvStatus::kDisconnected) return;
      if (control.status == kelvo::RecvStatus::kValue) {
        drain_reread_telemetry();
        if (!handle_control(*control.value, /*final_drain=*/false)) return;
        continue;
      }
      if (auto job = a_.queue->try_pop()) {
        drain_reread_telemetry();
        if (!handle_job(std::move(*job))) return;
        continue;
      }
      if (a_.queue->is_closed_and_empty()) return;
      // Third source: a due release of the held word, taken only when nothing else waits.
      if (auto release = held_timers_.pop_due(clock().now())) {
        drain_reread_telemetry();
        RefinedWireProjector projector(refined());
        (void)handle_held_tail_release_event(st_, projector, sink(), *a_.first_delta_emitted, *release, clock().now(),
                                             a_.flags->pause_transition_count.load(std::memory_order_acquire),
                                             a_.flags->pause_active.load(std::memory_order_acquire));
        continue;
      }
      if (auto due = held_timers_.next_due()) {
        a_.wake->wait_for(clock(), *due - clock().now());
      } else {
        a_.wake->wait();
      }
    }
  }

 private:
  events::EventSink& sink() { return *a_.event_sink; }
  const kelvo::Clock& clock() const { return *a_.clock; }

  void drain_reread_telemetry() { refined().drain_reread_queue_telemetry(*a_.queue); }

  // False ends the loop.
  bool handle_control(RefinedControl& message, bool final_drain) {
    return std::visit(
        [&](auto& m) -> bool {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, refined_control::Prewarm>) {
            refined().prewarm();
          } else if constexpr (std::is_same_v<T, refined_control::Begin>) {
            st_.final_recompute_text.clear();
            st_.committed_sample_mark = 0;
            refined().begin(m, sink());
          } else if constexpr (std::is_same_v<T, refined_control::ActivityContext>) {
            refined().store_activity_context(std::move(m.context), m.recording_id);
          } else if constexpr (std::is_same_v<T, refined_control::ActivityContextEnd>) {
            refined().clear_activity_context(m.recording_id);
          } else if constexpr (std::is_same_v<T, refined_control::Observe>) {
            refined().observe(m, st_.last_snapshot_text);
            if (!final_drain) {
              WorkerRefinedSignals signals(*a_.queue, *a_.flags, a_.refined_control_rx, pause_boundary_barrier_,
                                       draft_load_.load());
              // A failed substitution snapshot ends the worker like any failed emit; a snapshot
              // that fails its check is reported as a server error first.
              kelvo::Status substituted = refined().after_observe(st_, signals, sink());
              if (!substituted.ok()) {
                throw std::runtime_error("chunk substitution snapshot failed: " + substituted.error().to_string());
              }
            }
          } else if constexpr (std::is_same_v<T, refined_control::VadDisabled>) {
            refined().disable_vad(m.recording_id);
          } else if constexpr (std::is_same_v<T, refined_control::Reset>) {
            st_.final_recompute_text.clear();
            st_.committed_sample_mark = 0;
            refined().reset(m.recording_id);
          } else {
            return false;  // Shutdown
          }
          return true;
        },
        message);
  }

  RefinedPass& refined() { return *a_.refined_pass; }
  // The session sets no pause-boundary barrier; the refined pass sees 0.
  uint64_t pause_boundary_barrier_ = 0;
  // What the draft's decodes need of the machine, across recordings.
  DraftLoadMeter draft_load_;

  // The draft backend's lock, or nothing when it is poisoned.
  std::unique_lock<std::mutex> lock_backend(bool& poisoned) {
    std::unique_lock<std::mutex> lk(a_.app_state.draft_backend->mu);
    poisoned = a_.app_state.draft_backend->poisoned;
    return lk;
  }
  backend::DraftBackend& backend() { return *a_.app_state.draft_backend->backend; }

  // Runs `call` with the backend lock held; an exception poisons the backend and is rethrown.
  template <typename F>
  auto guarded(F&& call) {
    try {
      return call();
    } catch (...) {
      a_.app_state.draft_backend->poisoned = true;
      throw;
    }
  }

  void reset_backend_if_healthy() {
    bool poisoned;
    auto lk = lock_backend(poisoned);
    if (!poisoned) guarded([&] { backend().reset_realtime_state(); });
  }

 public:
  // Before the first job, off the command path: the draft backend pays its one-time costs now
  // instead of at the first commit. A failure is only reported; the first decode pays the rest.
  void warm_start() {
    bool poisoned;
    auto lk = lock_backend(poisoned);
    if (poisoned) return;
    const kelvo::Status st = guarded([&] { return backend().warm_start(); });
    if (!st.ok()) kelvo::warn("draft warm start failed; the first decode pays for it: " + st.error().to_string());
  }

 private:

  kelvo::Result<std::optional<std::string>> transcribe(std::span<const int16_t> audio, bool decode, uint64_t max_new,
                                                       const backend::DraftTranscribeOptions& options,
                                                       uint64_t& wall_ms) {
    const auto t0 = clock().now();
    auto r = guarded([&] {
      return backend().transcribe_pcm16_with_options(audio, 16000, decode, static_cast<size_t>(max_new), options);
    });
    wall_ms = sat_add(wall_ms, kelvo::elapsed_ms(t0, clock().now()));
    return r;
  }

  void emit_or_end(kelvo::Status st) {
    if (!st.ok()) throw EndLoop{};
  }

  // A record that fails its check: the worker cannot answer the job honestly any more.
  [[noreturn]] void check_failed(const kelvo::Error& e) {
    throw std::runtime_error("event record check failed: " + e.to_string());
  }

  bool handle_job(DraftDecodeJob job) {
    try {
      process_job(std::move(job));
      return true;
    } catch (const EndLoop&) {
      return false;
    }
  }

  void process_job(DraftDecodeJob job) {
    // 1. A final job first takes every waiting control message.
    if (job.final) {
      for (;;) {
        auto c = a_.refined_control_rx.try_recv();
        if (c.status != kelvo::RecvStatus::kValue) break;
        if (!handle_control(*c.value, /*final_drain=*/true)) throw EndLoop{};
      }
    }
    // 2-3. Intake.
    JobDecode d;
    d.remaining_queue_depth = a_.queue->note_taken_in();
    if (drop_pre_boundary_output(job)) return;
    if (absorbs_backlog(job)) {
      job = absorb_backlog(std::move(job));
      d.remaining_queue_depth = a_.queue->depth();
    }
    // 4. Lag and segment timing; whether the live metrics line is due for this job.
    const auto now = clock().now();
    d.queue_lag_ms = kelvo::elapsed_ms(job.enqueued_at, now);
    a_.queue->note_lag_ms(d.queue_lag_ms);
    if (!st_.segment_first_commit_at) {
      if (job.recording_first_audio_at) {
        st_.segment_first_commit_at = job.recording_first_audio_at;
      } else if (job.commit_audio_ms) {
        st_.segment_first_commit_at = job.arrived_at;
      }
    }
    st_.max_decoded_commit_lag =
        std::max(st_.max_decoded_commit_lag, sat_sub(job.commit_index, st_.last_decoded_commit));
    d.live_metrics_due = live_metrics_due(job, st_.segment_first_commit_at, st_.metrics.last_live_metrics_at);
    // 5.
    const uint64_t transitions = a_.flags->pause_transition_count.load(std::memory_order_acquire);
    SlowDecodeTracker& slow = st_.metrics.slow;
    if (a_.flags->pause_active.load(std::memory_order_acquire) && slow.slow_decode_seen &&
        slow.slow_decode_mark != transitions) {
      slow.clear();
    }

    // 7-8. The backend section.
    {
      bool poisoned;
      auto lk = lock_backend(poisoned);
      if (poisoned) {
        lk.unlock();
        emit_or_end(send_outbound_error(sink(), "backend_error", "backend lock poisoned"));
        return;
      }
      run_backend_section(job, d);
    }
    const bool live = !job.batch_mode;
    // A final's decode returned: the held word is never released by its timer.
    if (job.final && live && !d.error) cancel_held_tail_for_final(st_);

    // 9. The decode is counted before the second boundary check, so a dropped job's decode
    // still shows in the next answer's figures.
    if (!job.final && d.decode_ran) {
      st_.note_draft_decode_wall(d.decode_wall_ms, sat_add(job.ingest_audio.size(), job.audio.size()), transitions);
      draft_load_.note(d.decode_wall_ms, sat_add(job.ingest_audio.size(), job.audio.size()));
      st_.metrics.first_delta.note_decode(job, *d.decode_started_at, *d.decode_ended_at);
      st_.partial_decode_attempts = sat_add(st_.partial_decode_attempts, 1);
      st_.last_decoded_commit = job.commit_index;
      st_.last_decode_done_at = clock().now();
    }
    // 10.
    if (drop_pre_boundary_output(job)) return;

    // 11. Backend error; 12. the text path.
    kelvo::Json session_debug = kelvo::Json::object();
    std::optional<kelvo::Json> engine_meta;
    std::optional<std::string> fallback_reason;
    bool first_delta_job = false;
    if (d.error) {
      emit_or_end(send_outbound_error(sink(), "backend_error", "backend transcription error: " + d.error->to_string()));
      if (job.final) reset_backend_if_healthy();
    } else if (job.final) {
      FinalOutcome out;
      with_line_state([&](DraftLineState& line) {
        end_on_failure(finish_final(final_env(), job, d.budget, line, st_.metrics.slow.slow_decode_seen, provisional_text_,
                                    provisional_decode_ ? &*provisional_decode_ : nullptr,
                                    job.activity_done ? &*job.activity_done : nullptr, out));
      });
      provisional_text_.reset();
      provisional_decode_.reset();
      d.decode_wall_ms = sat_add(d.decode_wall_ms, out.fallback_wall_ms);
      session_debug = std::move(out.session_debug);
      engine_meta = std::move(out.engine_meta);
      fallback_reason = std::move(out.fallback_reason);
      if (out.done_sent) st_.partial_decode_budget_tokens = 0;
    } else {
      // The partial path: one delta or snapshot of the draft line (none when it would shrink).
      DraftPartialInput in;
      in.decoder_text = d.text ? std::string_view(*d.text) : std::string_view();
      in.commit_index = job.commit_index;
      in.n_decodable_tokens = d.n_decodable_tokens;
      in.audio_samples_total = job.audio_samples_total;
      in.live = live;
      in.first_delta_seen = job.first_delta_seen;
      in.relaxed_initial_partial = st_.settings.relaxed_initial_draft_partial;
      in.held_tail_release_ms = st_.settings.held_tail_release_ms;
      in.pause_transition_count = a_.flags->pause_transition_count.load(std::memory_order_acquire);
      in.pause_active = a_.flags->pause_active.load(std::memory_order_acquire);
      in.now = clock().now();
      RefinedWireProjector projector(refined());
      DraftPartialResult partial = draft_partial_update(st_, in, projector, held_timers_, *a_.first_delta_emitted);
      for (auto& [key, value] : partial.debug.items()) session_debug[key] = value;
      const bool visible = partial.event.has_value() && partial.delta_non_blank;
      if (partial.event) emit_or_end(sink().emit(std::move(*partial.event)));
      // Only a job that decoded counts as an attempt without visible text.
      if (d.decode_ran || visible)
        first_delta_job = st_.metrics.first_delta.note_delta(job, visible, clock().now());
    }

    // 13. The answer and the metric lines, from one reading of the job's figures; then the
    // pause boundary's reset, so the answer shows the state from before it.
    const auto answer_at = clock().now();
    JobMetricValues values = job_metric_values(job, d, answer_at, fallback_reason);
    kelvo::Json response = worker_response(job, d, std::move(session_debug), engine_meta, values);
    write_metric_lines(job, d, values, first_delta_job, answer_at);
    // 14.
    if (job.reset_after_pause) reset_segment_after_pause_boundary(job);
    if (job.pause_flush) {
      a_.flags->stop_pending.store(false, std::memory_order_release);
      a_.flags->reread_cancel.store(false, std::memory_order_release);
    }
    // 15.
    if (job.final) {
      std::optional<std::string> reason = fallback_reason;
      if (!reason) reason = refined().telemetry().fallback_reason;
      response = tap_refined_fallback_alert(a_.app_state.config.settings.refine_fallback_alert, reason,
                                            std::move(response));
    }
    auto record = events::ResponseDoneEvent::try_from(std::move(response));
    if (!record.ok()) check_failed(record.error());
    emit_or_end(sink().emit(events::Event(std::move(record).value())));

    // 16. Per-recording reset.
    if (job.final) {
      st_.reset_after_final();
      a_.first_delta_emitted->store(false, std::memory_order_relaxed);
      refined().reset(job.refined_recording_id);
    }
  }

  FinalPathEnv final_env() {
    return FinalPathEnv{a_.app_state.config, *a_.app_state.draft_backend, sink(), refined(),
                        a_.is_supported_language, *a_.first_delta_emitted, clock()};
  }

  // The worker's state is the draft line's state.
  template <typename F>
  void with_line_state(F&& body) {
    body(static_cast<DraftLineState&>(st_));
  }

  void end_on_failure(const std::optional<FinalPathFailure>& failure) {
    if (!failure) return;
    if (failure->record_check) check_failed(failure->error);
    const std::string text = "realtime decode worker stopped: " + failure->error.to_string();
    kelvo::warn(text);
    (void)send_outbound_error(sink(), "server_error", text);
    throw EndLoop{};
  }

  // Steps with the backend locked: the provisional finish of a live final.
  void provisional_finish(const DraftDecodeJob& job, JobDecode& d) {
    provisional_text_.reset();
    provisional_decode_.reset();
    with_line_state([&](DraftLineState& line) {
      end_on_failure(run_provisional_finish(final_env(), job, d.budget, line, st_.metrics.slow.slow_decode_seen, provisional_text_,
                                            provisional_decode_, d.decode_wall_ms));
    });
  }

  // A live partial job: the partial jobs of its recording queued right behind it may join it.
  static bool absorbs_backlog(const DraftDecodeJob& job) {
    return !job.final && !job.pause_flush && !job.reset_after_pause && !job.batch_mode;
  }

  // A worker behind the voice takes the partial jobs of the recording waiting behind the one it
  // popped: their audio joins the newest job's, which is then decoded once (one encoder pass over
  // all the rows, where the 4-bit products run far better than over one commit's 12, and one
  // partial decode at the end), as when the ingest coalesces a full queue. Each older job is
  // answered "coalesced" at once, oldest first, before the newest job's answer.
  DraftDecodeJob absorb_backlog(DraftDecodeJob job) {
    for (DraftDecodeJob& newer : a_.queue->take_partial_run(job.recording_id)) {
      DraftDecodeJob::coalesce_audio_from_older(newer, job);
      DraftDecodeJob::hand_over_replaced_commits(newer, job);
      emit_or_end(send_dropped_decode_response(sink(), a_.draft_model_id, job, "coalesced", false));
      st_.merged_partial_jobs = sat_add(st_.merged_partial_jobs, 1);
      job = std::move(newer);
    }
    return job;
  }

  // Output of a partial job whose commit a pause boundary replaced never reaches the client.
  bool drop_pre_boundary_output(const DraftDecodeJob& job) {
    if (!a_.pause_boundaries || !a_.pause_boundaries->should_drop_pre_boundary_output(job)) return false;
    emit_or_end(send_dropped_decode_response(sink(), a_.draft_model_id, job, "pause_boundary", false));
    return true;
  }

  // Worker side of a boundary with reset: a fresh stream, line and segment.
  void reset_segment_after_pause_boundary(const DraftDecodeJob& job) {
    reset_backend_if_healthy();
    with_line_state([&](DraftLineState& line) { (void)refined().emit_explicit_layer_clear(&line, sink()); });
    reset_worker_segment_after_pause_boundary(st_, *a_.first_delta_emitted);
    refined().reset(job.refined_recording_id);
  }

  // The engine total of a job: from its backend debug value, else the one read after the
  // decode when the live line was due; none otherwise.
  static std::optional<uint64_t> job_engine_total_us(const JobDecode& d) {
    if (auto from_debug = backend_realtime_engine_total_us(d.backend_debug)) return from_debug;
    return d.engine_total_us;
  }

  // Every figure of a job's metric keys and lines, read once when its answer is built. With
  // draft metrics the segment's aggregates take this job in first.
  JobMetricValues job_metric_values(const DraftDecodeJob& job, const JobDecode& d,
                                    kelvo::Clock::time_point now,
                                    const std::optional<std::string>& fallback_reason) {
    JobMetricValues v;
    v.batch_mode = job.batch_mode;
    v.backend = job.backend_name;
    v.commit_index = job.commit_index;
    v.elapsed_ms = st_.segment_first_commit_at ? kelvo::elapsed_ms(*st_.segment_first_commit_at, now) : 0;
    const double audio_ms = static_cast<double>(job.audio_samples_total) * 1000.0 / 16000.0;
    if (std::isfinite(audio_ms)) v.audio_ms = audio_ms;
    v.input_lag_ms = input_lag_ms(v.elapsed_ms, v.audio_ms);
    v.audio_realtime_ratio = audio_realtime_ratio(v.audio_ms, v.elapsed_ms);
    if (const std::optional<uint64_t> engine_us = job_engine_total_us(d)) {
      v.engine_ms = static_cast<double>(*engine_us) / 1000.0;
      if (job.audio_samples_total != 0) {
        v.live_rtf = (static_cast<double>(*engine_us) / 1e6) / (static_cast<double>(job.audio_samples_total) / 16000.0);
      }
    }
    v.partial_decode_attempts = st_.partial_decode_attempts;
    v.pending_commits = sat_sub(job.commit_index, st_.last_decoded_commit);
    v.max_pending_commits = st_.max_decoded_commit_lag;
    if (st_.last_decode_done_at) v.ms_since_last_partial = kelvo::elapsed_ms(*st_.last_decode_done_at, now);
    v.commit_received_wall_ms = job.ms_since_first_audio;
    v.commit_audio_ms = job.commit_audio_ms;
    v.wall_since_previous_commit_ms = job.wall_since_previous_commit_ms;
    v.commit_arrival_jitter_ms = job.commit_arrival_jitter_ms;
    v.commit_process_wall_ms = kelvo::elapsed_ms(job.arrived_at, now);
    v.decode_wall_ms = d.decode_wall_ms;
    v.non_decode_wall_ms = sat_sub(v.commit_process_wall_ms, d.decode_wall_ms);
    if (job.draft_metrics) {
      st_.metrics.aggregates.note(d.decode_wall_ms, v.input_lag_ms, v.audio_realtime_ratio,
                                  v.commit_process_wall_ms);
    }
    v.aggregates = st_.metrics.aggregates;
    v.decode_queue_depth = job.queue_depth_at_enqueue;
    v.remaining_decode_queue_depth = d.remaining_queue_depth;
    v.max_decode_queue_depth = std::max(a_.queue->max_depth(), job.max_queue_depth_at_enqueue);
    v.decode_queue_lag_ms = d.queue_lag_ms;
    v.max_decode_queue_lag_ms = a_.queue->max_lag_ms();
    // The ingest's evictions counted at the job's push, and the commits this worker merged.
    v.dropped_decode_jobs = sat_add(job.dropped_decode_jobs, st_.merged_partial_jobs);
    const uint64_t ingest_wall =
        job.recording_first_audio_at ? kelvo::elapsed_ms(*job.recording_first_audio_at, job.arrived_at) : 0;
    v.ingest_input_lag_ms = input_lag_ms(ingest_wall, v.audio_ms);
    v.ingest_audio_realtime_ratio = audio_realtime_ratio(v.audio_ms, ingest_wall);
    v.partial_decode_enabled = job.partial_decode_enabled;
    v.every_n_cadence = job.every_n_cadence;
    v.after_first_delta_cadence = job.after_first_delta_cadence;
    v.effective_after_first_delta_cadence = job.effective_after_first_delta_cadence;
    v.partial_cadence = job.partial_cadence;
    v.first_delta = first_delta_trace_session_debug_value(job, st_.metrics.first_delta);
    v.first_delta_trace = st_.metrics.first_delta;
    v.trace_first_append_ms = job.trace_first_append_ms;
    v.trace_first_commit_ms = job.trace_first_commit_ms;
    v.trace_first_partial_ms = job.trace_first_partial_ms;
    v.decode_budget_tokens = d.budget;
    v.held_tail = st_.held_tail_counters;
    v.held_tail_release_delay_ms = st_.held_tail_release_delay_ms;
    v.live_final_recompute = job.final_full_recording;
    v.raw_audio_buffered_samples = job.raw_audio_buffered_samples;
    v.full_audio_buffered_samples = job.full_audio_buffered_samples;
    v.audio_samples_total = job.audio_samples_total;
    v.chunk_samples = job.audio.size();
    v.n_decodable_tokens = d.n_decodable_tokens;
    v.draft = backend_draft_summary(d.backend_debug);
    v.gap = job.gap_snapshot;
    v.refined = refined().telemetry();
    v.coh_fallback_reason = fallback_reason;
    return v;
  }

  // The standard-error lines of a job, in order: the first delta line once per segment, the
  // live line when due, the summary for a final.
  void write_metric_lines(const DraftDecodeJob& job, const JobDecode& d, const JobMetricValues& v,
                          bool first_delta_job, kelvo::Clock::time_point answer_at) {
    if (job.draft_metrics && first_delta_job && !st_.metrics.first_delta_metrics_logged) {
      write_diagnostic_line(first_delta_metrics_line(v));
      st_.metrics.first_delta_metrics_logged = true;
    }
    if (d.live_metrics_due) {
      write_diagnostic_line(live_metrics_line(v));
      st_.metrics.last_live_metrics_at = answer_at;
    }
    if (job.final) write_diagnostic_line(session_summary_line(v));
  }

  void run_backend_section(const DraftDecodeJob& job, JobDecode& d) {
    const auto& settings = a_.app_state.config.settings;
    d.prefix_len = guarded([&] { return backend().prompt_prefix_len(); });
    d.n_decodable_tokens = sat_sub(job.safe_total_tokens, d.prefix_len.value_or(0));
    d.budget = decode_budget_tokens(job, d.prefix_len, st_.partial_decode_budget_tokens);
    // The ingest-only call for audio that reached the model without a decode.
    if (!job.ingest_audio.empty()) {
      auto r = transcribe(job.ingest_audio, false, 0, backend::DraftTranscribeOptions{}, d.decode_wall_ms);
      if (!r.ok()) d.error = std::move(r).error();
    }
    // The plan's pass. A final job skips it while the refined pass is switched on: its text
    // comes from the refined decision or the draft fallback.
    if (!d.error && !(job.final && settings.refine_enabled)) {
      DraftDecodePlanRequest request;
      request.batch_mode = job.batch_mode;
      request.decoder_window_tokens = settings.live_decoder_window_tokens;
      request.whole_recording = job.final_full_recording;
      request.budget = d.budget;
      request.final = job.final;
      request.decode_wanted = job.decode_wanted;
      request.has_audio = !job.audio.empty();
      request.streaming_encoder = job.streaming_encoder;
      if (const std::optional<DraftDecodePass> pass = build_decode_plan(request)) {
        d.decode_ran = pass->decode;
        d.decode_started_at = clock().now();
        auto r = transcribe(job.audio, pass->decode, pass->max_new_tokens, pass->options, d.decode_wall_ms);
        d.decode_ended_at = clock().now();
        if (!r.ok()) {
          d.error = std::move(r).error();
        } else if (r->has_value() && !is_blank_draft_text(**r)) {
          d.text = std::move(**r);
        }
      }
    }
    if (job.final && !d.error) provisional_finish(job, d);
    if (job.final || settings.response_debug_every_commit) d.backend_debug = guarded([&] { return backend().debug_stats(); });
    // The engine time is read only for a live line that is due; a fetched debug value
    // carries its own.
    if (d.live_metrics_due) {
      d.engine_total_us = backend_realtime_engine_total_us(d.backend_debug);
      if (!d.engine_total_us)
        d.engine_total_us = guarded([&] { return backend().realtime_engine_total_us(); });
    }
  }

  kelvo::Json worker_response(const DraftDecodeJob& job, const JobDecode& d, kelvo::Json session_debug,
                              const std::optional<kelvo::Json>& engine_meta, const JobMetricValues& v) {
    auto set = [&](const char* key, kelvo::Json value) { session_debug[key] = std::move(value); };
    auto opt_u64 = [](const std::optional<uint64_t>& value) {
      return value ? kelvo::Json(*value) : kelvo::Json();
    };
    auto opt_f64 = [](const std::optional<double>& value) {
      return value ? kelvo::Json(*value) : kelvo::Json();
    };
    auto buffered = [&](const char* key, uint64_t fallback) -> kelvo::Json {
      auto it = session_debug.find(key);
      if (it != session_debug.end() && it->is_number_unsigned()) return *it;
      return fallback;
    };
    set("mode", job.batch_mode ? "batch" : "live");
    set("rawAudioBufferedSamples", buffered("rawAudioBufferedSamples", job.raw_audio_buffered_samples));
    set("fullAudioBufferedSamples", buffered("fullAudioBufferedSamples", job.full_audio_buffered_samples));
    set("audioSamplesTotal", job.audio_samples_total);
    set("partialDecodeAttempts", st_.partial_decode_attempts);
    add_pause_flush_session_debug(session_debug, job, job.pause_boundary);
    add_pause_flush_held_tail_session_debug(session_debug, job, st_);
    add_replaced_commits_session_debug(session_debug, job);
    set("elapsedMs", v.elapsed_ms);
    set("observedCommitMs", opt_u64(job.commit_audio_ms));
    set("commitsSeen", job.commit_index);
    add_refined_chunk_session_debug(session_debug, v.refined);
    set("lastDecodedCommit", st_.last_decoded_commit);
    set("pendingCommits", v.pending_commits);
    set("maxPendingCommits", v.max_pending_commits);
    set("msSinceLastPartial", opt_u64(v.ms_since_last_partial));
    kelvo::Json cadence = kelvo::Json::object();
    cadence["partialDecodeEnabled"] = job.partial_decode_enabled;
    cadence["baseEveryNCommits"] = job.every_n_cadence;
    cadence["configuredAfterFirstDeltaEveryNCommits"] = optional_u64_text(job.after_first_delta_cadence);
    cadence["effectiveAfterFirstDeltaEveryNCommits"] = optional_u64_text(job.effective_after_first_delta_cadence);
    cadence["currentEveryNCommits"] = job.partial_cadence;
    cadence["hasLiveDelta"] = job.first_delta_seen;
    set("realtimeDecodeCadence", std::move(cadence));
    set("audioMs", opt_f64(v.audio_ms));
    set("engineMs", opt_f64(v.engine_ms));
    set("liveRtf", opt_f64(v.live_rtf));
    if (job.draft_metrics) add_draft_metrics_session_debug(session_debug, v);
    if (engine_meta) set("engine_meta", *engine_meta);

    kelvo::Json response = kelvo::Json::object();
    response["status"] = "completed";
    response["model"] = a_.draft_model_id;
    response["commit_index"] = job.commit_index;
    response["final"] = job.final;
    response["audio_samples_total"] = job.audio_samples_total;
    response["chunk_samples"] = job.audio.size();
    response["safe_total_tokens"] = job.safe_total_tokens;
    response["left_pad_tokens"] = job.left_pad_tokens;
    response["right_pad_tokens"] = job.right_pad_tokens;
    response["backend_wants_realtime_ingest"] = job.wants_realtime_ingest;
    response["prefix_len"] = d.prefix_len ? kelvo::Json(*d.prefix_len) : kelvo::Json();
    response["n_decodable_tokens"] = d.n_decodable_tokens;
    response["decode_budget_tokens"] = d.budget;
    response["partial_decode_max_new_tokens"] = job.max_new_tokens ? kelvo::Json(*job.max_new_tokens) : kelvo::Json();
    response["partial_decode_budget_tokens"] = st_.partial_decode_budget_tokens;
    response["backend_debug"] = d.backend_debug ? *d.backend_debug : kelvo::Json();
    response["session_debug"] = std::move(session_debug);
    kelvo::Json value = kelvo::Json::object();
    value["type"] = "response.done";
    value["response"] = std::move(response);
    return value;
  }

  DraftDecodeWorkerArgs a_;
  DraftDecodeWorkerState st_;
  HeldTailTimers held_timers_;                   // release timers of the held word, on the injected clock
  std::optional<std::string> provisional_text_;  // of the final job in progress
  std::optional<DraftDecodeResult> provisional_decode_;  // its provisional decode, when it ran
};

}  // namespace

void realtime_decode_worker_loop_with_registration(DraftDecodeWorkerArgs args,
                                                   kelvo::OneShotSender<kelvo::Unit> registration) {
  // Counts this session as live on the refined runtime until the worker ends.
  std::optional<kelvo_mlx_cohere::runtime::LiveSessionRegistration> live_session_registration;
  if (args.app_state.refined_runtime) live_session_registration.emplace(*args.app_state.refined_runtime);
  registration.send(kelvo::Unit{});
  auto sink = args.event_sink;
  auto on_failure = args.on_failure;
  try {
    Worker worker(std::move(args));
    worker.warm_start();
    worker.run();
  } catch (const std::exception& e) {
    (void)send_outbound_error(*sink, "server_error", std::string("realtime decode worker failed: ") + e.what());
    if (on_failure) on_failure();
  } catch (...) {
    (void)send_outbound_error(*sink, "server_error", "realtime decode worker failed: unknown exception");
    if (on_failure) on_failure();
  }
}

}  // namespace libkelvo_core::session
