/*
 * Turns 16-bit samples into activity spans in milliseconds by passing them to a voice activity
 * detector and copying its spans into this library's own type, either piecewise (ingest, then
 * finish) or in one call.
 */
#include "libkelvo_core/audio_decode/activity.h"

#include "kelvo_vad/silero_vad.h"

namespace libkelvo_core::audio_decode {

ActivitySpanStream::ActivitySpanStream()
    : detector_(std::make_unique<kelvo_vad::ActivityDetector>()) {}
// A move leaves the source without a detector, so it must be assigned another stream before ingest
// or finish, which dereference detector_ unchecked.
ActivitySpanStream::ActivitySpanStream(ActivitySpanStream&&) noexcept = default;
ActivitySpanStream& ActivitySpanStream::operator=(ActivitySpanStream&&) noexcept = default;
ActivitySpanStream::~ActivitySpanStream() = default;

kelvo::Status ActivitySpanStream::ingest(std::span<const int16_t> samples) {
  return detector_->ingest(samples);
}

kelvo::Result<std::vector<ActivitySpanMs>> ActivitySpanStream::finish() {
  KELVO_ASSIGN_OR_RETURN(std::vector<kelvo_vad::ActivitySpan> spans, detector_->finish());
  std::vector<ActivitySpanMs> out;
  out.reserve(spans.size());
  for (const kelvo_vad::ActivitySpan& span : spans) out.push_back({span.start_ms, span.end_ms});
  return out;
}

kelvo::Result<std::vector<ActivitySpanMs>> activity_spans_ms(std::span<const int16_t> samples) {
  // The detector lives for this call only, so separate calls share no state.
  ActivitySpanStream stream;
  KELVO_TRY(stream.ingest(samples));
  return stream.finish();
}

}  // namespace libkelvo_core::audio_decode
