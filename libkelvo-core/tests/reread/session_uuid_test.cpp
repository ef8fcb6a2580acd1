// The session uuid from random bytes, its clock fallback, pause event ids and the host clock.
#include "libkelvo_core/reread/session_uuid.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <string>

#include "libkelvo_core/reread/host_clock.h"

namespace libkelvo_core::reread {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Casts because system_clock may tick more coarsely than a nanosecond, and such a narrowing has no
// implicit conversion; it then cuts toward zero.
system_clock::time_point at_ns(int64_t ns) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
}

TEST(RefineRereadUuid, RandomBytesInOrderAsLowercaseHex) {
  const RandomByteSource counting = [](std::span<uint8_t> out) {
    // The bytes run from 0xF0 to 0xFF, so a swapped order, a lost byte or an uppercase digit would
    // each change the expected text.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xF0 + i);
    return true;
  };
  EXPECT_EQ(mint_session_uuid(counting, [] { return at_ns(1); }), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(RefineRereadUuid, FallsBackToTheClockLowByteFirst) {
  int calls = 0;
  const RandomByteSource failing = [&](std::span<uint8_t> out) {
    ++calls;
    std::fill(out.begin(), out.end(), 0xAA);  // a partial read leaves nothing behind
    return false;
  };
  // 1_700_000_000_123_456_789 ns, least significant byte first.
  EXPECT_EQ(mint_session_uuid(failing, [] { return at_ns(1700000000123456789); }),
            "15cd853dfe9c97170000000000000000");
  // One call means that a failing source is not asked again before the clock takes over.
  EXPECT_EQ(calls, 1);
  // A time before the epoch counts as zero; the raw bits of -5 would have begun with "fbff".
  EXPECT_EQ(mint_session_uuid(failing, [] { return at_ns(-5); }), std::string(32, '0')) << "before the epoch";
  EXPECT_EQ(session_uuid_text(clock_uuid_bytes(at_ns(0))), std::string(32, '0'));
}

TEST(RefineRereadUuid, RealSourceGivesDistinctHexIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const std::string id = mint_session_uuid();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << id;
    seen.insert(id);
  }
  // The ids go into a set, so a repeat would leave fewer than four entries.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(RefineRereadUuid, PauseEventIds) {
  EXPECT_EQ(pause_event_id("abc", 0, 1), "abc-r0-e1");
  EXPECT_EQ(pause_event_id("abc", 42, 10), "abc-r42-e10");
  // The largest value prints all its 20 digits, so the number is formatted as unsigned; as signed
  // it would read -1.
  EXPECT_EQ(pause_event_id("abc", UINT64_MAX, 7), "abc-r18446744073709551615-e7");
}

TEST(RefineRereadHostClock, ReadsBootTimeInMilliseconds) {
  timespec before{};
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &before), 0);
  // Read between two direct readings of the same clock, the value must lie between them. Both
  // bounds are cut to whole milliseconds and may be equal to it, since all three reads can fall
  // within one millisecond.
  const uint64_t ms = host_continuous_ms();
  timespec after{};
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &after), 0);
  const auto to_ms = [](const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  EXPECT_GE(ms, to_ms(before));
  EXPECT_LE(ms, to_ms(after));
}

}  // namespace
}  // namespace libkelvo_core::reread
