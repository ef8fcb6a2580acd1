/*
 * Holds the state of one recording at a time for the refined model that reads after the draft
 * model. begin sets the state up and loads the model, observe takes in the audio counters and
 * draft text, after_observe emits and starts work from them, and reset ends the recording.
 * Observe, reset and the small updates between them ignore a recording id that is not the active
 * one. Once failure_ is set, observe does no more chunk work for that recording. Audio positions
 * count samples at 16 kHz, while text offsets are bytes of the draft and move when it changes.
 */
#include "libkelvo_core/refined_worker/refined_decode_worker.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "kelvo/warning.h"
#include "kelvo_mlx_cohere/runtime/read_speed.h"
#include "libkelvo_core/refined_chunk/chunk_prepare.h"
#include "libkelvo_core/refined_chunk/waterfall.h"
#include "libkelvo_core/refined_worker/line_text.h"
#include "libkelvo_core/session/activity_timestamps.h"
#include "libkelvo_core/session/draft_decode_queue.h"

namespace libkelvo_core::refined_worker {

namespace rc = refined_chunk;
namespace sc = session::refined_control;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Multiplying before dividing keeps whole samples: 250 ms gives 4000. Where the product would
// overflow, it is held at kMax before the division, so a huge delay stays huge instead of wrapping
// to a small one.
uint64_t ms_to_samples(uint64_t ms) { return (ms > kMax / 16000 ? kMax : ms * 16000) / 1000; }

}  // namespace

bool WorkerVoiceGate::present(std::span<const int16_t> pcm, uint64_t start, uint64_t end) const {
  // The lock is held through the whole judgement because `frames` is a reference into the shared
  // evidence. start_reading arrives here with the recording's audio mutex already held, so the
  // lock order is audio first, then evidence.
  std::lock_guard<std::mutex> g(evidence->mu);
  const std::vector<kelvo_vad::VoiceEvidence>& frames = evidence->frames;
  // Without the start-sound check's pass the whole head stays discounted, as at the stop and in
  // the session's final tail; a range past the head is judged the same by either discount.
  rc::HeadDiscount discount = rc::HeadDiscount::make({}, {}, head_samples, false);
  // Only a range that starts inside the head can be affected by the head analysis, so later ranges
  // skip its cost.
  if (start < head_samples && head_discount_enabled) {
    const auto analyse = [&] {
      return make_discount && *make_discount ? (*make_discount)(pcm, frames, head_samples, true)
                                             : rc::HeadDiscount::make(pcm, frames, head_samples, true);
    };
    // The analysis is final only when both the samples and the voice frames reach the end of the
    // head. Until then it is recomputed on each call, because caching it would freeze a result
    // drawn from partial audio.
    const bool complete_head =
        pcm.size() >= head_samples && !frames.empty() && frames.back().end_sample >= head_samples;
    if (complete_head) {
      // A once flag cannot be rearmed, so begin, disable_vad and reset install a new cell instead
      // of clearing this one.
      std::call_once(head_discount->once, [&] { head_discount->value = analyse(); });
      discount = head_discount->value;
    } else {
      discount = analyse();
    }
  }
  return rc::voice_gate_in_range(frames, start, end, discount) == rc::VoiceVerdict::kSpeech;
}

// chunks_ is built from config_, since the `config` parameter has been moved from by then; config_
// therefore has to stay declared before chunks_. The runtime may be null, which begin reports as a
// failure if refinement is enabled.
RefinedDecodeWorker::RefinedDecodeWorker(RefinedChunkConfig config, std::shared_ptr<CohereBackend> runtime,
                                         RefinedWorkerOptions options)
    : config_(std::move(config)),
      runtime_(std::move(runtime)),
      clock_(options.clock ? std::move(options.clock) : kelvo::Clock::real()),
      make_head_discount_(std::move(options.make_head_discount)),
      reread_timing_(options.reread_timing),
      chunks_(ms_to_samples(config_.start_delay_ms), config_.parallel_stop_decode, config_.head_speech_on),
      head_discount_(std::make_shared<HeadDiscountCell>()) {}

uint64_t RefinedDecodeWorker::head_samples() const { return ms_to_samples(config_.start_delay_ms); }

// Loads the model ahead of the first recording. A failed load is only logged here, since begin
// tries ensure_loaded again and reports its own failure.
void RefinedDecodeWorker::prewarm() {
  if (!config_.enabled || !runtime_) return;
  runtime_->note_activity();
  if (!runtime_->is_loaded()) {
    auto loaded = runtime_->ensure_loaded();
    if (!loaded.ok()) {
      kelvo::warn("failed prewarming Cohere runtime; lazy load will retry",
                  {{"error", loaded.error().to_string()}});
      return;
    }
  }
  measure_read_speed();
}

// Does nothing once the re-read runtime knows a speed, so repeated prewarms do not repeat the
// probe. The probe runs on runtime_ while the speed is read from the re-read runtime;
// make_refined_pass builds both from the same state.refined_runtime.
void RefinedDecodeWorker::measure_read_speed() {
  if (!reread_ || !config_.refine_on_pause || reread_->runtime->read_speed()) return;
  kelvo::Status probed = kelvo_mlx_cohere::runtime::run_read_speed_probe(*runtime_);
  if (!probed.ok()) {
    kelvo::warn("failed measuring the Cohere reading speed; pause re-reads keep their first ceiling",
                {{"error", probed.error().to_string()}});
  }
}

// The recording's state is replaced before the early returns below, so a disabled worker or a
// failed load does not show the previous recording's text, failure or counters.
void RefinedDecodeWorker::begin(const sc::Begin& begin, events::EventSink& sink) {
  const uint64_t id = begin.recording_id;
  chunks_.begin(id);
  recording_audio_ = begin.audio;
  active_recording_ = id;
  language_ = begin.language;
  vad_enabled_ = begin.vad_enabled;
  voice_evidence_ = begin.voice_evidence;
  head_discount_ = std::make_shared<HeadDiscountCell>();
  hold_chunk_idx_.reset();
  hold_released_ = false;
  certified_text_.clear();
  certified_full_text_.clear();
  raw_snapshot_.clear();
  chunk_raw_marks_.clear();
  certified_chunk_idx_.reset();
  observed_total_samples_ = 0;
  observed_loud_samples_ = 0;
  hold_loud_samples_ = 0;
  rms_floor_ = 0;
  substitution_.reset();
  substituted_text_.clear();
  failure_.reset();
  invalidated_ = false;
  telemetry_ = RefinedWorkerTelemetry{};
  if (reread_) {
    // A candidate still open here was left by the previous recording, so it is taken out and
    // closed before begin_recording starts the new one.
    if (std::optional<reread::PauseCandidate> open = reread_->recording_state.tracker.take()) {
      close_pause_candidate(std::move(*open), "censor");
    }
    reread_->begin_recording(begin.tentative_capability);
    reread_->note_budget(reread_->budget(reread_timing_.deadline));
  }

  if (!config_.enabled) return;
  if (!runtime_) {
    // No draft line is passed, so fail reports the invalidation without trying to withdraw
    // tentative text.
    fail(id, "model_load_error:Cohere resident runtime unavailable", nullptr, sink);
    return;
  }
  runtime_->note_activity();
  if (runtime_->is_loaded()) return;
  const kelvo::Clock::time_point started = clock_->now();
  auto loaded = runtime_->ensure_loaded();
  const auto elapsed = clock_->now() - started;
  // The guard keeps a zero or negative duration from being cast to a huge unsigned number. The
  // time is recorded for a failed load too, and stays 0 when the model was already loaded.
  telemetry_.load_ms =
      elapsed.count() > 0
          ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
          : 0;
  if (!loaded.ok()) fail(id, "model_load_error:" + loaded.error().to_string(), nullptr, sink);
}

// Updates the counters and the draft text, lets chunks_ cut, then recomputes the certified prefix.
// It has no sink; after_observe does the sending.
void RefinedDecodeWorker::observe(const sc::Observe& observe, std::string_view raw_text) {
  // The pause tracking after this Observe reads its quiet run, also when the chunk work skips it.
  last_quiet_samples_ = observe.quiet_run_samples;
  if (active_recording_ != observe.recording_id || failure_) return;
  if (runtime_) runtime_->note_activity();
  // This comes before the cut because new chunk marks are placed at the end of raw_snapshot_,
  // which has to be the current draft by then.
  note_raw_snapshot(raw_text);
  rms_floor_ = observe.rms_floor;
  observed_pause_changes_ = observe.pause_transition_count;
  observed_total_samples_ = observe.total_samples;
  observed_loud_samples_ = observe.speech_samples;
  auto cut = chunks_.observe(observe.recording_id, observe.total_samples, observe.quiet_run_samples);
  if (!cut.ok()) {
    // The recorded failure makes later observes for this recording return early.
    failure_ = "planner_error:" + cut.error().to_string();
    return;
  }
  // A new cut means that speech has moved past the chunk being held, so refresh_certified_prefix
  // may release it. The flag has to be set before that call.
  if (!cut->empty() && hold_chunk_idx_) hold_released_ = true;
  for (uint32_t idx : *cut) chunk_raw_marks_.push_back({raw_snapshot_.size(), idx});
  // Needed even when nothing was cut: the tail grows with observed_total_samples_, and passing its
  // limit can release the last chunk.
  refresh_certified_prefix();
}

// Has to follow observe, whose quiet run it passes on. Text that is ready goes out first, then a
// background reading may start, and a pause re-read is considered last. An emit error from the
// first step skips the other two.
kelvo::Status RefinedDecodeWorker::after_observe(session::DraftLineState& line, session::RefinedSignals& signals,
                                                 events::EventSink& sink) {
  KELVO_TRY(emit_pending_chunk_substitution(line, sink));
  try_background_decode(line, signals, sink);
  maybe_fire_reread(line, signals, last_quiet_samples_, sink);
  return kelvo::ok_status();
}

void RefinedDecodeWorker::store_activity_context(std::shared_ptr<const session::ActivityPartialContext> context,
                                                 uint64_t recording_id) {
  // A context that arrives late for another recording is dropped, so it cannot replace the current
  // one.
  if (active_recording_ == recording_id) activity_context_ = std::move(context);
}

void RefinedDecodeWorker::clear_activity_context(uint64_t recording_id) {
  if (active_recording_ == recording_id) activity_context_.reset();
}

// A null runtime leaves re-reading as it was. A second call replaces the whole re-read state,
// including what the current recording has gathered.
void RefinedDecodeWorker::enable_reread(std::shared_ptr<reread::RereadRuntime> runtime) {
  if (!runtime) return;
  reread_.emplace(std::move(runtime), config_.reread_arm_ms);
  reread_->note_budget(reread_->budget(reread_timing_.deadline));
}

// The queue is emptied and its lines are written before the checks, so they come out even without
// re-reading or an active recording. Delays are counted only for the active recording; those of
// others are discarded.
void RefinedDecodeWorker::drain_reread_queue_telemetry(session::DraftDecodeQueue& queue) {
  auto [lines, delays] = queue.take_reread_telemetry();
  for (const kelvo::Json& line : lines) refined_chunk::write_waterfall_line(line);
  if (!reread_ || !active_recording_) return;
  for (const auto& [recording, delay_ms] : delays) {
    if (recording == *active_recording_) reread_->recording_state.telemetry.note_collision(delay_ms);
  }
}

// From here on vad_voice_present returns nullopt, which start_reading treats as uncovered audio,
// not as silence.
void RefinedDecodeWorker::disable_vad(uint64_t recording_id) {
  if (active_recording_ != recording_id) return;
  vad_enabled_ = false;
  voice_evidence_.reset();
  head_discount_ = std::make_shared<HeadDiscountCell>();
}

void RefinedDecodeWorker::reset(uint64_t recording_id) {
  // A late reset for an earlier recording must not clear the one that has since begun.
  if (active_recording_ != recording_id) return;
  if (reread_) {
    // The open candidate and the tentative layer are settled first, while active_recording_ and
    // the chunk state still belong to this recording.
    if (std::optional<reread::PauseCandidate> open = reread_->recording_state.tracker.take()) {
      close_pause_candidate(std::move(*open), "reset");
    }
    drop_tentative_layer();
  }
  if (runtime_) runtime_->note_activity();
  chunks_.cancel(recording_id);
  recording_audio_.reset();
  active_recording_.reset();
  language_.reset();
  voice_evidence_.reset();
  vad_enabled_ = false;
  head_discount_ = std::make_shared<HeadDiscountCell>();
  failure_.reset();
  invalidated_ = false;
  hold_chunk_idx_.reset();
  certified_text_.clear();
  certified_full_text_.clear();
  raw_snapshot_.clear();
  chunk_raw_marks_.clear();
  substituted_text_.clear();
  certified_chunk_idx_.reset();
  substitution_.reset();
}

// Sends in queue order and stops at the first emit error, leaving the events behind it queued.
kelvo::Status RefinedDecodeWorker::send_events(events::EventSink& sink) {
  while (auto event = chunks_.pop_pending_event()) {
    KELVO_TRY(sink.emit(events::Event(std::move(*event))));
  }
  return kelvo::ok_status();
}

// nullopt means that voice detection gives no judgement, which callers must keep apart from false,
// a judged absence of speech. The samples are a view of the shared recording, so its audio mutex
// has to be held during the call.
std::optional<bool> RefinedDecodeWorker::vad_voice_present(std::span<const int16_t> pcm, uint64_t start,
                                                           uint64_t end) const {
  if (!vad_enabled_ || !voice_evidence_) return std::nullopt;
  const WorkerVoiceGate gate{voice_evidence_, head_discount_, &make_head_discount_, head_samples(),
                             config_.head_speech_on};
  return gate.present(pcm, start, end);
}

// Moves the stored byte offsets from the previous draft text to the new one. Skipping this for a
// changed draft would leave chunk marks and the substitution seam pointing at unrelated words, or
// into the middle of a character.
void RefinedDecodeWorker::note_raw_snapshot(std::string_view text) {
  if (text == raw_snapshot_) return;
  // One scan of the two texts moves every offset.
  const OffsetRemap remap(raw_snapshot_, text);
  for (ChunkRawMark& mark : chunk_raw_marks_) mark.raw_offset = remap(mark.raw_offset);
  if (substitution_) {
    substitution_->seam_offset = remap(substitution_->seam_offset);
    substitution_->delivery_offset = remap(substitution_->delivery_offset);
    // High-water marks are lengths already reached, not places in the text, so they are only
    // capped when the draft gets shorter.
    substitution_->raw_high_water = std::min<uint64_t>(substitution_->raw_high_water, text.size());
  }
  if (reread_ && reread_->recording_state.layer) {
    uint64_t& high_water = reread_->recording_state.layer->growth_high_water;
    high_water = std::min<uint64_t>(high_water, text.size());
  }
  // Stored last, since the remap has to be built from the previous text.
  raw_snapshot_.assign(text);
}

// The number of bytes already substituted, 0 before the first substitution. nullopt says that
// there is no refined text to rely on, because refinement is disabled or has been invalidated.
std::optional<uint64_t> RefinedDecodeWorker::solid_end() const {
  if (!config_.enabled || invalidated_) return std::nullopt;
  return substituted_text_.size();
}

// The first failure withdraws tentative text and sends one ChunksInvalidated event. Later failures
// only replace the stored reason, because invalidated_ stops them before the event. A failure for
// a recording other than the active one is ignored, but one with no active recording is still
// reported.
void RefinedDecodeWorker::fail(uint64_t recording_id, std::string reason, session::DraftLineState* draft,
                               events::EventSink& sink) {
  if (active_recording_ && *active_recording_ != recording_id) return;
  failure_ = reason;
  telemetry_.fallback_reason = reason;
  if (invalidated_) return;
  if (draft) (void)withdraw_tentative_layer(*draft, sink);
  // When chunks_ is on this recording, it is invalidated and the event is recorded there and sent
  // by send_events. Otherwise the event goes straight to the sink. Emit errors are dropped on both
  // paths, since the failure is already stored.
  if (chunks_.recording() == recording_id) {
    chunks_.invalidate();
    chunks_.record_event(rc::ChunksInvalidated{std::move(reason)});
    (void)send_events(sink);
  } else {
    (void)sink.emit(events::Event(rc::ChunkEvent(rc::ChunksInvalidated{std::move(reason)})));
  }
  invalidated_ = true;
}

// Combines the worker's own counters with those chunks_ keeps. The re-read part is filled in only
// when re-reading is enabled.
session::RefinedTelemetryView RefinedDecodeWorker::telemetry() const {
  session::RefinedTelemetryView v;
  const RefinedWorkerTelemetry& t = telemetry_;
  v.stop_chunks_active = t.stop_chunks_active;
  v.stop_chunks_zero_active = t.stop_chunks_zero_active;
  v.background_decode_errors = t.background_decode_errors;
  v.background_complete_errors = t.background_complete_errors;
  v.stop_failures = t.stop_failures;
  v.background_busy_skips = t.background_busy_skips;
  v.substitutions_applied = t.substitutions_applied;
  v.substitution_diff_chars = t.substitution_diff_chars;
  v.seam_dedups = t.seam_dedups;
  v.seam_dedup_bytes = t.seam_dedup_bytes;
  v.drain_ms_at_stop = t.drain_ms_at_stop;
  v.assembly_ms = t.assembly_ms;
  v.load_ms = t.load_ms;
  v.chunks_cut = chunks_.chunks_cut();
  v.stop_merges = chunks_.stop_merges();
  v.seam_revisions = chunks_.seam_revisions();
  v.overlap_dedups = chunks_.overlap_dedups();
  v.fallback_reason = t.fallback_reason;
  v.tail_trim = t.tail_trim;
  if (reread_) v.reread = reread_->recording_state.telemetry.to_engine_meta(reread_timing_);
  return v;
}

// Without a refined runtime in the state a worker is still returned; if refinement is enabled, its
// begin then reports a load error. Pause re-reads need both the setting and the runtime, and get a
// runtime object of their own.
std::unique_ptr<session::RefinedPass> make_refined_pass(const AppState& state, RefinedWorkerOptions options) {
  std::shared_ptr<CohereBackend> runtime;
  if (state.refined_runtime) {
    runtime = std::make_shared<kelvo_mlx_cohere::runtime::CohereResidentRuntime>(*state.refined_runtime);
  }
  auto worker = std::make_unique<RefinedDecodeWorker>(state.config.refined.clone(), std::move(runtime),
                                                      std::move(options));
  if (state.config.refined.refine_on_pause && state.refined_runtime) {
    worker->enable_reread(
        std::make_shared<kelvo_mlx_cohere::runtime::CohereResidentRuntime>(*state.refined_runtime));
  }
  return worker;
}

}  // namespace libkelvo_core::refined_worker
