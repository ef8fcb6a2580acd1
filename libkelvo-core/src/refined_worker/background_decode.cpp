// Background chunk decoding: at most one chunk per observation, only while the draft side is
// idle and the speaker is in a pause, so a refined decode delays the next draft job by at most
// one chunk decode started in a pause. And the certification of the refined prefix it extends.
#include <limits>
#include <utility>

#include "libkelvo_core/refined_chunk/chunk_decode.h"
#include "libkelvo_core/refined_chunk/language_catalog.h"
#include "libkelvo_core/refined_worker/line_text.h"
#include "libkelvo_core/refined_worker/refined_decode_worker.h"

namespace libkelvo_core::refined_worker {

namespace rc = refined_chunk;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

void sat_inc(uint64_t& counter) {
  if (counter != kMax) ++counter;
}

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// One reading of the session's idle signals.
struct IdleReading {
  bool idle = false;              // pause, no barrier, no draft job waiting, no stop pending
  bool messages_waiting = false;  // the producer is busy or control messages are queued
  uint64_t pause_changes = 0;
};

IdleReading read_signals(session::RefinedSignals& signals, bool check_barrier) {
  IdleReading r;
  const bool pause = signals.pause_active();
  r.pause_changes = signals.pause_transition_count();
  bool barrier_clear = true;
  if (check_barrier) {
    uint64_t& barrier = signals.pause_boundary_barrier();
    if (pause && barrier != 0 && barrier != r.pause_changes) barrier = 0;
    barrier_clear = barrier == 0;
  }
  r.idle = pause && barrier_clear && signals.draft_queue_depth() == 0 && !signals.stop_pending();
  r.messages_waiting = signals.producer_busy() || !signals.control_receiver_empty();
  return r;
}

}  // namespace

void RefinedDecodeWorker::try_background_decode(session::DraftLineState& line,
                                                session::RefinedSignals& signals, events::EventSink& sink) {
  // 1.
  if (!active_recording_ || failure_ || observed_total_samples_ < head_samples()) return;
  // 2. A suspect runtime refuses chunk decodes until it recovers.
  if (reread_ && reread_->runtime->is_suspect()) {
    sat_inc(telemetry_.background_busy_skips);
    return;
  }
  // 3.
  const IdleReading first = read_signals(signals, /*check_barrier=*/true);
  const bool queued = !chunks_.queued().empty();
  if (first.messages_waiting && first.idle && queued) {
    sat_inc(telemetry_.background_busy_skips);
    return;
  }
  // 4, 5.
  if (chunks_.recording() != active_recording_) return;
  if (!queued || first.messages_waiting || !first.idle) return;
  // 6, 7. A job taken off the queue is completed or put back at the front.
  std::optional<rc::ChunkJob> job = chunks_.pop_front();
  if (!job) return;
  if (first.pause_changes != observed_pause_changes_ || !recording_audio_) {
    (void)chunks_.requeue_front(*active_recording_, *job);
    return;
  }
  // 8.
  kelvo::Result<rc::PreparedChunk> prepared = [&] {
    std::lock_guard<std::mutex> g(recording_audio_->mu);
    const std::span<const int16_t> pcm(recording_audio_->samples);
    const std::optional<bool> voice = vad_voice_present(pcm, job->start, job->end);
    const rc::VoiceVerdict verdict = !voice
                                         ? rc::VoiceVerdict::kUncovered
                                         : (*voice ? rc::VoiceVerdict::kSpeech : rc::VoiceVerdict::kSilent);
    return rc::prepare_chunk_with_voice_and_cap(pcm, *job, verdict, false, 0, rms_floor_);
  }();
  // 9.
  const IdleReading second = read_signals(signals, /*check_barrier=*/false);
  if (!second.idle || second.messages_waiting || second.pause_changes != first.pause_changes) {
    if (second.messages_waiting && second.idle && second.pause_changes == first.pause_changes) {
      sat_inc(telemetry_.background_busy_skips);
    }
    (void)chunks_.requeue_front(*active_recording_, *job);
    return;
  }
  // 10.
  const uint64_t id = *active_recording_;
  bool decode_failed = false;
  std::optional<uint64_t> previous_boundary;
  if (!prepared.ok()) {
    sat_inc(telemetry_.background_decode_errors);
    fail(id, "chunk_decode_error:" + prepared.error().to_string(), &line, sink);
    decode_failed = true;
  } else {
    kelvo::Result<rc::DecodedChunk> decoded = decode_background(std::move(prepared).value());
    if (!decoded.ok()) {
      sat_inc(telemetry_.background_decode_errors);
      fail(id, "chunk_decode_error:" + decoded.error().to_string(), &line, sink);
      decode_failed = true;
    } else {
      const bool silent = decoded->silent;
      previous_boundary = decoded->job.previous_boundary;
      kelvo::Status completed = chunks_.complete(id, std::move(decoded).value());
      if (completed.ok()) {
        sat_inc(silent ? telemetry_.stop_chunks_zero_active : telemetry_.stop_chunks_active);
        refresh_certified_prefix();
      } else {
        sat_inc(telemetry_.background_complete_errors);
        fail(id, "chunk_completion_error:" + completed.error().to_string(), &line, sink);
      }
    }
  }
  // 11, 12. Emit errors are dropped: the events stay queued for the next send.
  if (!send_events(sink).ok()) return;
  const kelvo::Result<bool> substituted = emit_pending_chunk_substitution(line, sink);
  // 13. The chunk certified the window of earlier re-reads: compare them, and withdraw their
  // text unless the substitution already replaced it.
  if (failure_ || decode_failed || !previous_boundary) return;
  note_reread_window_certified(*previous_boundary);
  const bool emitted = substituted.ok() && *substituted;
  if (reread_ && !emitted && reread_->recording_state.layer &&
      reread_->recording_state.layer->window_start == *previous_boundary) {
    (void)withdraw_tentative_layer(line, sink);
  }
}

kelvo::Result<rc::DecodedChunk> RefinedDecodeWorker::decode_background(rc::PreparedChunk prepared) {
  if (!runtime_) return kelvo::Error::msg("Cohere runtime unavailable");
  if (!language_ || !rc::is_supported_language(*language_)) {
    return kelvo::Error::msg("unsupported_or_missing_language");
  }
  const bool silent = prepared.silent;
  KELVO_ASSIGN_OR_RETURN(rc::DecodedChunk decoded,
                         rc::decode_prepared(*runtime_, std::move(prepared), *language_, kChunkTokenCap));
  decoded.silent = silent;
  return decoded;
}

void RefinedDecodeWorker::refresh_certified_prefix() {
  // 1.
  const std::optional<rc::PromotionSnapshot> s = chunks_.promotion_snapshot();
  if (!s) return;
  const uint32_t i = s->last_chunk_idx;
  // 2.
  bool released = false;
  if (hold_chunk_idx_ == i) {
    released = sat_sub(observed_loud_samples_, hold_loud_samples_) / 1024 > 124 || hold_released_;
  } else {
    hold_chunk_idx_ = i;
    hold_loud_samples_ = observed_loud_samples_;
    hold_released_ = false;
  }
  // 3.
  const uint64_t tail = sat_add(s->last_kept_len, sat_sub(observed_total_samples_, s->last_end));
  // 4.
  std::string seam_text;
  std::string full_text;
  std::optional<uint32_t> certified_idx;
  if (tail <= kHoldReleaseTailSamples && !released) {
    if (i > 0) certified_idx = i - 1;
  } else {
    full_text = s->last_text;
    seam_text = s->last_tail_forced ? s->seam_safe_last_text() : s->last_text;
    certified_idx = i;
  }
  // 5, 6. A certified prefix never contradicts what was already substituted.
  std::string t1 = join_protocol_text(s->prefix_text, seam_text);
  std::string t2 = join_protocol_text(s->prefix_text, full_text);
  if (t1.starts_with(substituted_text_) && t2.starts_with(t1)) {
    certified_text_ = std::move(t1);
    certified_full_text_ = std::move(t2);
    certified_chunk_idx_ = certified_idx;
  }
}

}  // namespace libkelvo_core::refined_worker
