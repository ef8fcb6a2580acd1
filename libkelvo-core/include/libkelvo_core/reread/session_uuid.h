// The re-read session id and the pause event ids made from it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace libkelvo_core::reread {

using SessionUuidBytes = std::array<uint8_t, 16>;

// Fills the whole span with random bytes; false when it cannot.
using RandomByteSource = std::function<bool(std::span<uint8_t> out)>;
// The wall clock read for the fallback.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// getrandom(2), read until the span is full and retrying interrupted calls.
bool getrandom_bytes(std::span<uint8_t> out);

// The fallback bytes: nanoseconds since the Unix epoch as an unsigned 128-bit integer, least
// significant byte first; all zero when `now` lies before the epoch.
SessionUuidBytes clock_uuid_bytes(std::chrono::system_clock::time_point now);

// The 16 bytes in order as 32 lowercase hex digits, no separators.
std::string session_uuid_text(const SessionUuidBytes& bytes);

// 16 bytes from `random`, or the clock bytes of `wall_clock` when it fails; as text.
std::string mint_session_uuid(const RandomByteSource& random, const WallClock& wall_clock);
// The same over getrandom and the system clock.
std::string mint_session_uuid();

// "{uuid}-r{recording_id}-e{event_index}", both numbers in plain decimal.
std::string pause_event_id(std::string_view session_uuid, uint64_t recording_id, uint64_t event_index);

}  // namespace libkelvo_core::reread
