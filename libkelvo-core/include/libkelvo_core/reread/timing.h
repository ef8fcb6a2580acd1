// The timings and fixed figures of a pause re-read. The timings are injectable so tests can run
// a pass on a fake clock; the defaults are those the system ships with.
#pragma once

#include <chrono>
#include <cstdint>

namespace libkelvo_core::reread {

// 16 kHz audio: samples per millisecond.
inline constexpr uint64_t kSamplesPerMs = 16;
// Token cap of a re-read; a reading with more than kTokenCapHitAbove tokens hit it.
inline constexpr uint64_t kRereadMaxNewTokens = 192;
inline constexpr uint64_t kTokenCapHitAbove = 191;
// The longest wait at a stop for a read abandoned after it started (one 35 s chunk decode at
// the refined model's speed target on a CPU).
inline constexpr uint64_t kAbandonedReadStopWaitMs = 5000;
// Reported in the engine metadata beside the timings.
inline constexpr const char* kServeVersion = "0.1.84";

struct RereadTiming {
  // Reply poll: how soon a stop, a flush or a new segment is noticed during a pass.
  std::chrono::milliseconds poll{5};
  // From the dispatch instant to giving up on the reply.
  std::chrono::milliseconds deadline{1500};
  // Longest further wait after the first cancel trigger.
  std::chrono::milliseconds cancel_grace{250};
  // At a stop, the longest wait for an abandoned started read to return.
  std::chrono::milliseconds abandoned_read_stop_wait{kAbandonedReadStopWaitMs};
};

// samples × 1000 / 16000 with the multiplication saturating at the u64 maximum.
uint64_t samples_to_ms(uint64_t samples);
// ms × 16, saturating.
uint64_t ms_to_samples(uint64_t ms);

}  // namespace libkelvo_core::reread
