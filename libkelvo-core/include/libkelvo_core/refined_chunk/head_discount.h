// The head discount of one recording: VAD speech frames that end inside the recording's head
// (while the app's start sound may still be playing) count only inside the intervals where
// real speech was found.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace libkelvo_core::refined_chunk {

struct HeadDiscount {
  // Sample intervals [start, end) inside the head where speech counts.
  std::vector<std::pair<uint64_t, uint64_t>> allowed;
  // Speech frames ending at or before this sample count only inside `allowed`; 0 switches the
  // discount off.
  uint64_t head_end = 0;

  // Whether a speech frame [start, end) counts against the discount.
  bool counts(uint64_t frame_start, uint64_t frame_end) const {
    if (head_end == 0 || frame_end > head_end) return true;
    for (const auto& [a, b] : allowed) {
      if (a <= frame_start && frame_end <= b) return true;
    }
    return false;
  }
};

}  // namespace libkelvo_core::refined_chunk
