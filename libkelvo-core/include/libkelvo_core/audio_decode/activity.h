// The speech detector as `transcription activity` uses it: spans of a recording fed in pieces.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kelvo/result.h"

namespace kelvo_vad {
class ActivityDetector;
}

namespace libkelvo_core::audio_decode {

// One speech span in milliseconds from the first sample, end exclusive.
struct ActivitySpanMs {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  bool operator==(const ActivitySpanMs&) const = default;
};

// The speech detector over 16 kHz mono samples handed over in pieces of any sizes, in order:
// memory stays bounded whatever the recording's length (the spans aside), and finish() gives
// the spans of the whole recording, the same for every way of cutting it into pieces.
// Errors: the detector's own (with the built-in weights, none occurs). Not thread-safe.
class ActivitySpanStream {
 public:
  ActivitySpanStream();
  ActivitySpanStream(ActivitySpanStream&&) noexcept;
  ActivitySpanStream& operator=(ActivitySpanStream&&) noexcept;
  ~ActivitySpanStream();

  kelvo::Status ingest(std::span<const int16_t> samples);
  // The spans in order (none for no samples). Call once, after the last ingest.
  kelvo::Result<std::vector<ActivitySpanMs>> finish();

 private:
  std::unique_ptr<kelvo_vad::ActivityDetector> detector_;
};

// The spans of a whole buffer: one ingest and finish.
kelvo::Result<std::vector<ActivitySpanMs>> activity_spans_ms(std::span<const int16_t> samples);

}  // namespace libkelvo_core::audio_decode
