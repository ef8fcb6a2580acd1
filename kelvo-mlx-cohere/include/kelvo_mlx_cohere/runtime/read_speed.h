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

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/backend.h"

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

// The read that gives a runtime its first measure: 2 s of silence. Shorter than any window a
// first pause can hold (recordings are read from 3 s on), so its fixed costs make the measure err
// slow; silence is read without the words of speech, a little faster, which the share of the
// deadline a window may take covers.
inline constexpr size_t kSpeedProbeSamples = 32000;
// The probe's token cap: a pause re-read's.
inline constexpr uint64_t kSpeedProbeTokenCap = 192;

// Runs the probe read through `backend`; the resident runtime measures it like any other read.
// Blocks for the read.
kelvo::Status run_read_speed_probe(CohereBackend& backend);

}  // namespace kelvo_mlx_cohere::runtime
