/*
 * Feeds the tracker blocks of constant 16 kHz samples with a voice verdict and checks which blocks
 * count as quiet, how the quiet run grows and ends, and what the snapshot reports. A constant
 * block has an RMS equal to the size of its value, so levels and thresholds can be read straight
 * from the numbers. Several tests first use up the opening two seconds, in which no block is
 * reported as quiet.
 */
#include "libkelvo_core/session/silence_gap_tracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace libkelvo_core::session {
namespace {

std::vector<int16_t> constant(size_t n, int16_t v) { return std::vector<int16_t>(n, v); }

TEST(SessionGapTracker, FirstTwoSecondsNeverQuiet) {
  SilenceGapTracker t;
  auto zeros = constant(16000, 0);
  EXPECT_FALSE(t.update(zeros, VoiceState::kNoEvidence));
  EXPECT_FALSE(t.update(zeros, VoiceState::kNoEvidence));
  EXPECT_TRUE(t.update(zeros, VoiceState::kNoEvidence));
  // Two blocks of 16000 fill the first 32000 samples; the run holds the third block alone.
  EXPECT_EQ(t.quiet_run_samples(), 16000u);
}

TEST(SessionGapTracker, SpeechIsNeverQuiet) {
  SilenceGapTracker t;
  auto zeros = constant(16000, 0);
  t.update(zeros, VoiceState::kNoSpeech);
  t.update(zeros, VoiceState::kNoSpeech);
  // The two blocks before have used up the opening, so this false comes from the speech verdict.
  EXPECT_FALSE(t.update(zeros, VoiceState::kSpeech));
  EXPECT_TRUE(t.update(zeros, VoiceState::kNoSpeech));
}

TEST(SessionGapTracker, ConstantLoudnessSetsFloor) {
  SilenceGapTracker t;
  for (int i = 0; i < 10; ++i) t.update(constant(4000, 100), VoiceState::kNoEvidence);
  EXPECT_FLOAT_EQ(t.floor_rms(), 100.0f);
  EXPECT_FALSE(t.update(constant(4000, 175), VoiceState::kNoEvidence));  // 175 = 1.75 × floor
  // The limit itself is not quiet: 175 fails and 174 passes.
  EXPECT_TRUE(t.update(constant(4000, 174), VoiceState::kNoEvidence));
}

TEST(SessionGapTracker, RunsLandInTheirBuckets) {
  struct Row {
    uint64_t run;
    int bucket;
  };
  for (Row r : {Row{4799, -1}, Row{4800, 0}, Row{7999, 0}, Row{8000, 1}, Row{12288, 2},
                Row{24000, 3}, Row{48000, 4}, Row{UINT64_MAX / 10, 4}}) {
    EXPECT_EQ(SilenceGapTracker::gap_bucket(r.run), r.bucket) << r.run;
  }
  SilenceGapTracker t;
  t.update(constant(32000, 1000), VoiceState::kNoEvidence);
  for (uint64_t run : {4799u, 4800u, 7999u, 8000u, 48000u}) {
    t.update(constant(run, 0), VoiceState::kNoSpeech);
    EXPECT_EQ(t.quiet_run_samples(), run);
    t.update(constant(1600, 1000), VoiceState::kSpeech);
    EXPECT_EQ(t.quiet_run_samples(), 0u);
  }
  GapSnapshot s = t.snapshot();
  // 4799 is too short for a bucket, 4800 and 7999 share the first, 8000 takes the second and 48000
  // the last.
  EXPECT_EQ(s.gap_buckets, (std::array<uint64_t, 5>{2, 1, 0, 0, 1}));
  EXPECT_EQ(s.longest_gap_ms, 3000u);
  EXPECT_EQ(s.quiet_append_count, 5u);
  // Samples are summed before the division: 73598 samples give 4599 ms, while rounding run by run
  // would give 4598.
  EXPECT_EQ(s.quiet_total_ms, (4799u + 4800 + 7999 + 8000 + 48000) * 1000 / 16000);
}

TEST(SessionGapTracker, SnapshotCountsRunningRunWithoutEndingIt) {
  SilenceGapTracker t;
  t.update(constant(32000, 1000), VoiceState::kNoEvidence);
  t.update(constant(12288, 0), VoiceState::kNoSpeech);
  GapSnapshot s = t.snapshot();
  EXPECT_EQ(s.gap_buckets[2], 1u);
  EXPECT_EQ(s.longest_gap_ms, 768u);
  EXPECT_EQ(t.quiet_run_samples(), 12288u);
  EXPECT_EQ(t.snapshot(), s);
}

TEST(SessionGapTracker, SpeechRmsPercentile) {
  SilenceGapTracker t;
  // Levels arrive in falling order, so the percentile cannot rest on arrival order; 9 is the ninth
  // of ten when sorted, and the mean is 55 / 10.
  for (int16_t v = 10; v >= 1; --v) t.update(constant(160, v), VoiceState::kSpeech);
  GapSnapshot s = t.snapshot();
  EXPECT_FLOAT_EQ(s.speech_rms_p90, 9.0f);
  EXPECT_FLOAT_EQ(s.speech_rms_mean, 5.5f);
  SilenceGapTracker one;
  one.update(constant(160, 7), VoiceState::kSpeech);
  EXPECT_FLOAT_EQ(one.snapshot().speech_rms_p90, 7.0f);
  one.reset();
  EXPECT_EQ(one.snapshot(), GapSnapshot{});
}

}  // namespace
}  // namespace libkelvo_core::session
