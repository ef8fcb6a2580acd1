/*
 * Keeps recent read speeds, as audio seconds per wall second, in a ring whose median is reported,
 * and offers a probe that pushes silence through a backend.
 */
#include "kelvo_mlx_cohere/runtime/read_speed.h"

#include <algorithm>
#include <vector>

namespace kelvo_mlx_cohere::runtime {

void ReadSpeedMeter::record(uint64_t n_samples, std::chrono::nanoseconds wall) {
  if (n_samples == 0 || wall.count() <= 0) return;
  const double audio_s = static_cast<double>(n_samples) / 16000.0;
  const double wall_s = std::chrono::duration<double>(wall).count();
  // For example, 32000 samples read in 0.5 s give 2.0 / 0.5 = 4.0.
  speeds_[next_] = audio_s / wall_s;
  next_ = (next_ + 1) % kReadsKept;
  count_ = std::min(count_ + 1, kReadsKept);
}

std::optional<double> ReadSpeedMeter::speed() const {
  if (count_ == 0) return std::nullopt;
  std::array<double, kReadsKept> sorted = speeds_;
  // count_ never exceeds kReadsKept; the min shows GCC that std::sort's path past 16 is dead.
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(std::min(count_, kReadsKept)));
  // The upper middle when count_ is even: with four entries this is index 2, the third smallest.
  return sorted[count_ / 2];
}

kelvo::Status run_read_speed_probe(CohereBackend& backend) {
  const std::vector<int16_t> silence(kSpeedProbeSamples, 0);
  TranscribeOptions options;
  options.max_new_tokens = kSpeedProbeTokenCap;
  KELVO_TRY(backend.transcribe_pcm16_with_options(silence, 16000, true, kSpeedProbeTokenCap, options));
  return kelvo::ok_status();
}

}  // namespace kelvo_mlx_cohere::runtime
