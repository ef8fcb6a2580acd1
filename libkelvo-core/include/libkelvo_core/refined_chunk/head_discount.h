// The head discount of one recording: VAD speech frames that end inside the recording's head
// (while the app's start sound may still be playing) count only inside the intervals where
// real speech was found.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kelvo_vad/silero_vad.h"

namespace libkelvo_core::refined_chunk {

struct HeadDiscount {
  // Sample intervals [start, end) inside the head where speech counts.
  std::vector<std::pair<uint64_t, uint64_t>> allowed;
  // Speech frames ending at or before this sample count only inside `allowed`; 0 switches the
  // discount off.
  uint64_t head_end = 0;

  // Analyses the first `head_samples` samples of the recording `pcm` (16 kHz) with its voice
  // evidence. With `head_speech` off (the start-sound check did not pass) the whole head stays
  // discounted; `head_samples` 0 switches the discount off. Otherwise a run of at least 5
  // contiguous speech frames whose energy lies outside the start sound's bands, 6 dB above the
  // head's floor level, whose peak frequency moves (the start sound's does not), and that is
  // longer than 6 frames or rises by at least 1 dB, becomes an allowed interval.
  // (`new` is a C++ keyword.)
  static HeadDiscount make(std::span<const int16_t> pcm, std::span<const kelvo_vad::VoiceEvidence> evidence,
                           uint64_t head_samples, bool head_speech);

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
