/*
 * Converts sample counts to milliseconds and back, capping a product that would overflow at
 * UINT64_MAX instead of wrapping.
 */
#include "libkelvo_core/reread/timing.h"

namespace libkelvo_core::reread {

uint64_t samples_to_ms(uint64_t samples) {
  const uint64_t scaled = samples > UINT64_MAX / 1000 ? UINT64_MAX : samples * 1000;
  return scaled / 16000;
}

uint64_t ms_to_samples(uint64_t ms) {
  return ms > UINT64_MAX / kSamplesPerMs ? UINT64_MAX : ms * kSamplesPerMs;
}

}  // namespace libkelvo_core::reread
