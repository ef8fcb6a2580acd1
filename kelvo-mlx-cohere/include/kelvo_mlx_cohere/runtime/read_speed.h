// How fast the refined model reads on this machine: audio seconds read per wall second, from the
// runtime's own recent completed reads. Pause re-reads size their windows by it, so a machine
// that reads slowly is asked only for windows it can read within the deadline.
//
// Thread safety: none; the resident runtime guards its meter with a mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvo_mlx_cohere::runtime {

class ReadSpeedMeter {
 public:
  // The measure follows the latest reads: a machine that becomes busier is seen within a few.
  static constexpr size_t kReadsKept = 8;

  // One completed read of `n_samples` samples at 16 kHz that took `wall`. A read of no audio or of
  // no measurable time says nothing about speed and is not kept.
  void record(uint64_t n_samples, std::chrono::nanoseconds wall);

  // The upper median of the kept reads' speeds; absent before the first. One slow read among
  // them (a page-in, a burst of other work) never sets the measure once a second read is kept.
  std::optional<double> speed() const;

  size_t reads() const { return count_; }

 private:
  std::array<double, kReadsKept> speeds_{};  // a ring of the latest speeds
  size_t count_ = 0;                         // speeds kept, at most kReadsKept
  size_t next_ = 0;                          // ring slot of the next speed
};

}  // namespace kelvo_mlx_cohere::runtime
