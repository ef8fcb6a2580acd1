/*
 * Fills the refined pass role when there is no runtime: it assembles no text, but keeps enough
 * state per recording to say why. Beginning a recording clears the previous failure, a failure
 * stores its reason and announces the invalidation once, and telemetry hands that reason out.
 */
#include "libkelvo_core/session/refined_pass.h"

#include "libkelvo_core/refined_chunk/waterfall.h"
#include "libkelvo_core/session/draft_decode_queue.h"

namespace libkelvo_core::session {

void NullRefinedPass::begin(const refined_control::Begin& begin, events::EventSink&) {
  current_recording_ = begin.recording_id;
  failure_reason_.reset();
  invalidated_ = false;
  tail_trim_.reset();
}

void NullRefinedPass::drain_reread_queue_telemetry(DraftDecodeQueue& queue) {
  // Without a re-read session there are no delays to record; lines are still written.
  auto lines = queue.take_reread_telemetry().first;
  for (const auto& line : lines) refined_chunk::write_waterfall_line(line);
}

void NullRefinedPass::reset(uint64_t recording_id) {
  // A call for another recording is ignored: with 7 current, resetting 6 changes nothing. With no
  // current recording, any id goes through.
  if (current_recording_ && *current_recording_ != recording_id) return;
  current_recording_.reset();
  failure_reason_.reset();
  invalidated_ = false;
}

kelvo::Result<std::string> NullRefinedPass::assemble_stop_with_tail_trim(uint64_t, bool, std::string_view,
                                                                         uint64_t, TailTrimMode,
                                                                         events::EventSink&) {
  return kelvo::Error::msg("refined runtime unavailable");
}

void NullRefinedPass::fail(uint64_t recording_id, std::string reason, DraftLineState*, events::EventSink& sink) {
  if (current_recording_ && *current_recording_ != recording_id) return;
  // Copied, because the event below moves the string. A repeated failure still replaces the stored
  // reason, though it sends no second event.
  failure_reason_ = reason;
  if (invalidated_) return;
  // Set before emitting, so a failed emit is not tried again by a later call.
  invalidated_ = true;
  // No chunk state exists: the invalidation is announced directly; an emit error is ignored.
  (void)sink.emit(events::Event(refined_chunk::ChunkEvent(refined_chunk::ChunksInvalidated{std::move(reason)})));
}

RefinedTelemetryView NullRefinedPass::telemetry() const {
  RefinedTelemetryView v;
  v.fallback_reason = failure_reason_;
  v.tail_trim = tail_trim_;
  return v;
}

}  // namespace libkelvo_core::session
