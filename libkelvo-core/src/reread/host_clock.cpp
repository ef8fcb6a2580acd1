/*
 * Returns whole milliseconds from the boot-time clock, which keeps counting through system
 * suspend, or 0 if the clock cannot be read.
 */
#include "libkelvo_core/reread/host_clock.h"

#include <time.h>

namespace libkelvo_core::reread {

uint64_t host_continuous_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(static_cast<uint64_t>(ts.tv_sec)) * 1000000000u +
      static_cast<uint64_t>(ts.tv_nsec);
  return static_cast<uint64_t>(ns / 1000000u);
}

}  // namespace libkelvo_core::reread
