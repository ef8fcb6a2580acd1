/*
 * Makes session ids and the pause event ids derived from them. Random bytes from the kernel are
 * preferred; if that source is absent or fails, the wall clock's nanoseconds are used instead, and
 * either result is written as lowercase hex. The source and the clock are parameters, so a caller
 * can replace both.
 */
#include "libkelvo_core/reread/session_uuid.h"

#include <sys/random.h>

#include <cerrno>

namespace libkelvo_core::reread {

bool getrandom_bytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is already filled.
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    filled += static_cast<size_t>(n);
  }
  return true;
}

SessionUuidBytes clock_uuid_bytes(std::chrono::system_clock::time_point now) {
  SessionUuidBytes bytes{};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (ns <= 0) return bytes;
  auto value = static_cast<unsigned __int128>(ns);
  // Lowest byte first: 258 ns gives 02, 01, then zeros.
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return bytes;
}

std::string session_uuid_text(const SessionUuidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

std::string mint_session_uuid(const RandomByteSource& random, const WallClock& wall_clock) {
  SessionUuidBytes bytes{};
  // A failed source may have filled part of the array; the assignment replaces it whole.
  if (!random || !random(bytes))
    bytes = clock_uuid_bytes(wall_clock ? wall_clock() : std::chrono::system_clock::now());
  return session_uuid_text(bytes);
}

std::string mint_session_uuid() {
  return mint_session_uuid(getrandom_bytes, [] { return std::chrono::system_clock::now(); });
}

// Session "ab12", recording 3 and event 7 give "ab12-r3-e7".
std::string pause_event_id(std::string_view session_uuid, uint64_t recording_id, uint64_t event_index) {
  std::string id(session_uuid);
  id += "-r";
  id += std::to_string(recording_id);
  id += "-e";
  id += std::to_string(event_index);
  return id;
}

}  // namespace libkelvo_core::reread
