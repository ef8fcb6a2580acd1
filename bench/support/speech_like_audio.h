// Synthetic 16 kHz audio for the draft benchmarks: speech-like level changes and gliding tones,
// so the front end and encoder see varied input.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo_bench {

inline std::vector<int16_t> speech_like_audio(double seconds) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * 16000));
  double phase = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    phase += 2 * M_PI * (200.0 + 600.0 * std::fmod(t, 0.4)) / 16000.0;
    out[i] = static_cast<int16_t>(12000.0 * std::sin(phase) * (std::fmod(t, 0.4) < 0.3 ? 1.0 : 0.05));
  }
  return out;
}

}  // namespace kelvo_bench
