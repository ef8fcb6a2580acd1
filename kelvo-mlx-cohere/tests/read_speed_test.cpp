// The reading-speed measure: audio seconds per wall second of the latest reads, robust to one
// slow read.
#include "kelvo_mlx_cohere/runtime/read_speed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace kelvo_mlx_cohere::runtime {
namespace {

using namespace std::chrono_literals;

// A read of `audio_s` seconds that took `wall`.
struct Read {
  double audio_s;
  std::chrono::milliseconds wall;
};

// Eight reads at 1 s a second, then five at 8.
std::vector<Read> eight_slow_then_five_fast() {
  std::vector<Read> reads(8, Read{1, 1000ms});
  reads.insert(reads.end(), 5, Read{8, 1000ms});
  return reads;
}

std::optional<double> speed_after(const std::vector<Read>& reads) {
  ReadSpeedMeter m;
  for (const Read& r : reads) m.record(static_cast<uint64_t>(r.audio_s * 16000), r.wall);
  return m.speed();
}

TEST(ReadSpeedMeter, UpperMedianOfTheLatestReads) {
  struct Row {
    const char* name;
    std::vector<Read> reads;
    std::optional<double> want;
  };
  const std::vector<Row> rows = {
      {"nothing read", {}, std::nullopt},
      {"one read", {{4, 1000ms}}, 4.0},
      {"one slow read after a good one", {{4, 1000ms}, {4, 20000ms}}, 4.0},
      {"one slow read before a good one", {{4, 20000ms}, {6, 1000ms}}, 6.0},
      {"one slow read among three", {{4, 1000ms}, {22, 30000ms}, {5, 1000ms}}, 4.0},
      {"long and short reads", {{22, 4000ms}, {3, 600ms}, {30, 5000ms}}, 5.5},
      {"no audio or no time says nothing", {{0, 1000ms}, {4, 0ms}, {2, 1000ms}}, 2.0},
      {"the oldest reads are forgotten", eight_slow_then_five_fast(), 8.0},
  };
  for (const Row& row : rows) EXPECT_EQ(speed_after(row.reads), row.want) << row.name;
}

TEST(ReadSpeedMeter, KeepsAtMostEightReads) {
  ReadSpeedMeter m;
  for (int i = 0; i < 20; ++i) m.record(16000, 1s);
  EXPECT_EQ(m.reads(), ReadSpeedMeter::kReadsKept);
  m.record(0, 1s);
  m.record(16000, 0s);
  EXPECT_EQ(m.speed(), 1.0);
}

}  // namespace
}  // namespace kelvo_mlx_cohere::runtime
