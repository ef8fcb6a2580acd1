// The speech detector as `transcription activity` uses it: spans of a whole recording.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelvo/result.h"

namespace libkelvo_core::audio_decode {

// One speech span in milliseconds from the first sample, end exclusive.
struct ActivitySpanMs {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  bool operator==(const ActivitySpanMs&) const = default;
};

// The speech detector's spans over 16 kHz mono samples, in order (none for no samples).
// Error: the detector's own (with the built-in weights, none occurs).
kelvo::Result<std::vector<ActivitySpanMs>> activity_spans_ms(std::span<const int16_t> samples);

}  // namespace libkelvo_core::audio_decode
