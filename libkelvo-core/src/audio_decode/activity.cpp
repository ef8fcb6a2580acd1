#include "kelvo_vad/silero_vad.h"
#include "libkelvo_core/audio_decode/activity.h"

namespace libkelvo_core::audio_decode {

kelvo::Result<std::vector<ActivitySpanMs>> activity_spans_ms(std::span<const int16_t> samples) {
  KELVO_ASSIGN_OR_RETURN(std::vector<kelvo_vad::ActivitySpan> spans,
                         kelvo_vad::activity_spans(samples));
  std::vector<ActivitySpanMs> out;
  out.reserve(spans.size());
  for (const kelvo_vad::ActivitySpan& span : spans) out.push_back({span.start_ms, span.end_ms});
  return out;
}

}  // namespace libkelvo_core::audio_decode
