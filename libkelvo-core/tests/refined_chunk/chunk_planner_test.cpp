// The chunk planner: pause cuts 24 to 30 s after the last cut, forced cuts at 30 s with one
// second of overlap, the last chunk at finish, and the invariants of any observation sequence.
#include "libkelvo_core/refined_chunk/chunk_planner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace libkelvo_core::refined_chunk {
namespace {

// Feeds the planner a total PCM length together with the length of the quiet run ending there, and
// compares the jobs it hands out. One observation can yield no job, one or several, and the
// planner carries its boundary, next start and overlap over to the next call; finish() then closes
// what is left. The tables fix single steps at exact sample positions, and the last test checks
// the rules that link neighbouring jobs over random sequences.
constexpr uint64_t kSec = 16000;

// A failed observation is reported without stopping the test and gives an empty list, so the
// caller can compare the result without touching a missing value.
std::vector<ChunkJob> observe_ok(ChunkPlanner& planner, uint64_t len, uint64_t quiet) {
  auto jobs = planner.observe(len, quiet);
  EXPECT_TRUE(jobs.ok()) << jobs.error().to_string();
  return jobs.ok() ? *jobs : std::vector<ChunkJob>{};
}

// In `want`, a job lists start, end, recording, previous boundary, head overlap, head forced, tail
// forced and index.
struct ObserveCase {
  std::string name;
  uint64_t len;
  uint64_t quiet;
  std::vector<ChunkJob> want;
};

TEST(RefinePlanner, FirstObservationTable) {
  // A pause cut falls at `len - quiet / 2`: 404800 - 4800 = 400000, which is 25 s. The run must be
  // at least 8000 samples and the midpoint within 384000 to 480000, both ends included. At length
  // 484000 with 8000 quiet the pause cut wins, although the length alone would force one.
  const std::vector<ObserveCase> cases = {
      {"30 s exactly, no pause", 480000, 0, {}},
      {"one sample past 30 s", 480001, 0, {{0, 480000, 9, 0, 0, false, true, 0}}},
      // A 0.6 s pause whose midpoint lies at 25 s.
      {"pause midpoint at 25 s", 25 * kSec + 4800, 9600, {{0, 25 * kSec, 9, 0, 0, false, false, 0}}},
      {"pause midpoint at 23 s", 23 * kSec + 4800, 9600, {}},
      {"quiet run of 7999 at 26 s", 26 * kSec + 4000, 7999, {}},
      {"midpoint at the earliest point", 384000 + 4000, 8000, {{0, 384000, 9, 0, 0, false, false, 0}}},
      {"midpoint at the latest point", 480000 + 4000, 8000, {{0, 480000, 9, 0, 0, false, false, 0}}},
      {"100 s without a pause",
       100 * kSec,
       0,
       {{0, 480000, 9, 0, 0, false, true, 0},
        {464000, 960000, 9, 480000, 16000, true, true, 1},
        {944000, 1440000, 9, 960000, 16000, true, true, 2}}},
  };
  for (const auto& c : cases) {
    // Each case needs a new planner, because a cut moves the boundary from which the next one is
    // measured.
    ChunkPlanner planner(9);
    EXPECT_EQ(observe_ok(planner, c.len, c.quiet), c.want) << c.name;
  }
}

TEST(RefinePlanner, StateAfterCuts) {
  ChunkPlanner forced(1);
  observe_ok(forced, 480001, 0);
  EXPECT_EQ(forced.boundary(), 480000u);
  // After a forced cut the next chunk starts 16000 samples before the boundary, so speech split by
  // the cut is heard whole in one of the two; after a pause cut it starts right on the boundary.
  EXPECT_EQ(forced.next_start(), 464000u);
  EXPECT_EQ(forced.next_overlap(), 16000u);
  EXPECT_TRUE(forced.next_head_forced());
  EXPECT_EQ(forced.next_index(), 1u);

  ChunkPlanner paused(1);
  observe_ok(paused, 25 * kSec + 4800, 9600);
  EXPECT_EQ(paused.next_start(), 25 * kSec);
  EXPECT_EQ(paused.next_overlap(), 0u);
  EXPECT_FALSE(paused.next_head_forced());

  // A pause that came too early does not stop the forced cut later.
  ChunkPlanner late(1);
  EXPECT_TRUE(observe_ok(late, 23 * kSec + 4800, 9600).empty());
  // 31 s is 496000 samples, past the 30 s limit, yet the cut lands at 480000 and not at the
  // observed end.
  const auto jobs = observe_ok(late, 31 * kSec, 0);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].end, 480000u);
  EXPECT_TRUE(jobs[0].tail_forced);
}

TEST(RefinePlanner, FinishTable) {
  ChunkPlanner short_one(4);
  auto jobs = short_one.finish(10 * kSec);
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(*jobs, (std::vector<ChunkJob>{{0, 160000, 4, 0, 0, false, false, 0}}));
  EXPECT_TRUE(observe_ok(short_one, 10 * kSec, 0).empty());  // the planner stands at the end

  ChunkPlanner at_cut(4);
  observe_ok(at_cut, 25 * kSec + 4800, 9600);
  // 400000 is less than the 404800 samples already observed but equals the boundary of the pause
  // cut, and that is enough for it to be accepted.
  ASSERT_TRUE(at_cut.finish(25 * kSec).ok());
  auto none = at_cut.finish(25 * kSec);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  ChunkPlanner long_one(4);
  // finish() makes the overdue forced cuts itself: 70 s gives cuts at 480000 and 960000, then a
  // tail from 944000 to 1120000 that isn't marked as forced.
  auto tail = long_one.finish(70 * kSec);
  ASSERT_TRUE(tail.ok());
  ASSERT_EQ(tail->size(), 3u);
  EXPECT_EQ(tail->back(), (ChunkJob{944000, 70 * kSec, 4, 960000, 16000, true, false, 2}));
}

TEST(RefinePlanner, ErrorsLeaveThePlannerWhereItWas) {
  ChunkPlanner planner(2);
  observe_ok(planner, 480001, 0);
  // One sample below the boundary of 480000. The checks after it show that the error changed
  // neither the boundary nor the index.
  auto backwards = planner.observe(479999, 0);
  ASSERT_FALSE(backwards.ok());
  EXPECT_EQ(backwards.error().to_string(), "PCM length moved backwards");
  EXPECT_EQ(planner.boundary(), 480000u);
  EXPECT_EQ(planner.next_index(), 1u);
  auto finish_backwards = planner.finish(1000);
  ASSERT_FALSE(finish_backwards.ok());
  EXPECT_EQ(finish_backwards.error().to_string(), "PCM length moved backwards");
}

// Any sequence of observations: indices consecutive from 0, start = previous boundary minus
// head overlap, lengths within the cap, and the jobs with finish cover [0, L] without gaps.
TEST(RefinePlanner, RandomizedInvariants) {
  // The fixed seed replays the same sequences on each run, so the cut counts required at the end
  // can't fail by chance.
  std::mt19937_64 rng(20261217);
  size_t pause_cuts = 0;
  size_t forced_cuts = 0;
  for (int round = 0; round < 200; ++round) {
    ChunkPlanner planner(77);
    std::vector<ChunkJob> jobs;
    uint64_t len = 0;
    uint64_t quiet = 0;
    const int steps = 1 + static_cast<int>(rng() % 400);
    for (int s = 0; s < steps; ++s) {
      // About a quarter of the steps may jump by up to 40 s, enough to force a cut at once; the
      // rest add less than 0.25 s, so quiet runs can build up gradually.
      const uint64_t add = rng() % 4 == 0 ? rng() % (40 * kSec) : rng() % 4000;
      const bool silent = rng() % 3 == 0;
      // A silent step lengthens the current quiet run by all it adds; any other step restarts the
      // run below 2000 samples, too short for a pause cut.
      quiet = silent ? quiet + add : rng() % 2000;
      len += add;
      // A quiet run can't be longer than the recording it ends.
      if (quiet > len) quiet = len;
      auto got = planner.observe(len, quiet);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      jobs.insert(jobs.end(), got->begin(), got->end());
    }
    auto rest = planner.finish(len);
    ASSERT_TRUE(rest.ok()) << rest.error().to_string();
    jobs.insert(jobs.end(), rest->begin(), rest->end());

    uint64_t covered = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
      const ChunkJob& j = jobs[i];
      SCOPED_TRACE("round " + std::to_string(round) + " job " + std::to_string(i));
      EXPECT_EQ(j.chunk_idx, i);
      EXPECT_EQ(j.recording, 77u);
      EXPECT_EQ(j.start, j.previous_boundary - j.head_overlap);
      // `covered` is the end of the job before, so this rules out gaps, while the overlap shows up
      // only in `start`.
      EXPECT_EQ(j.previous_boundary, covered);
      EXPECT_LE(j.end - j.start, kMaxChunkSamples);
      // Each job must bring audio beyond its overlap; otherwise a chunk would merely repeat the
      // one before.
      EXPECT_GT(j.end, j.previous_boundary);
      EXPECT_EQ(j.head_forced, i > 0 && jobs[i - 1].tail_forced);
      EXPECT_EQ(j.head_overlap, j.head_forced ? kForcedOverlapSamples : 0u);
      covered = j.end;
      // The last job is left out because the end of the recording closed it, not a cut.
      if (i + 1 < jobs.size()) (j.tail_forced ? forced_cuts : pause_cuts) += 1;
    }
    EXPECT_EQ(covered, len);
    // There may be no jobs when nothing was ever added; `covered` is then 0 and must still equal
    // `len`.
    if (!jobs.empty()) {
      EXPECT_FALSE(jobs.back().tail_forced);
    }
  }
  // The sequences exercised both kinds of cut.
  EXPECT_GT(pause_cuts, 50u);
  EXPECT_GT(forced_cuts, 50u);
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
