// The host clock of tentative timestamps ("emit_host_ms"): CLOCK_BOOTTIME, a monotonic clock
// that keeps counting while the machine sleeps and that a client on the same host can read too.
#pragma once

#include <cstdint>

namespace libkelvo_core::reread {

// CLOCK_BOOTTIME in whole milliseconds (0 should the clock be unreadable).
uint64_t host_continuous_ms();

}  // namespace libkelvo_core::reread
