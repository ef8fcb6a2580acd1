// Chunk preparation: the voice gate with its head discount, the RMS measures (double sums,
// float comparison, floor at least 1.0), the trim margins, the tail cap and the zero guard;
// and how a model reading of a prepared chunk becomes a decoded chunk.
#include "libkelvo_core/refined_chunk/chunk_prepare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "libkelvo_core/refined_chunk/recording_chunks.h"

namespace libkelvo_core::refined_chunk {
namespace {

using kelvo_vad::VoiceEvidence;

// Follows a chunk from voice evidence to a verdict, from verdict and PCM to the samples a model
// would get, and from the model's text to a decoded chunk. Evidence frames here span 512 samples.
// The fixture holds one PCM buffer that recording() replaces and loud() then overwrites in part,
// so they must be called in that order before prepare(). The expected ranges come from margins of
// 640 samples before the first loud part and 9600 after the last, cut to the chunk and to the tail
// cap.
VoiceEvidence frame(uint64_t start, bool speech) {
  return VoiceEvidence{start, start + 512, speech ? 0.9f : 0.1f, speech};
}

TEST(RefineVoiceGate, VerdictTable) {
  const HeadDiscount none;
  // Speech inside the first 4096 samples counts only if its frame lies wholly within 2048 to 3072.
  // The frame at 2048 ends at 2560 and counts; the one at 2816 ends at 3328 and doesn't. A frame
  // ending at 4096 is still discounted, one ending at 4097 is not.
  const HeadDiscount head{{{2048, 3072}}, 4096};
  struct Row {
    std::string name;
    std::vector<VoiceEvidence> evidence;
    uint64_t start, end;
    HeadDiscount discount;
    VoiceVerdict want;
  };
  // Ranges are half-open, so a frame ending at 512 doesn't touch a chunk starting there. Without
  // any overlapping frame the verdict is uncovered, but a discounted speech frame still covers the
  // chunk and leaves it silent.
  const std::vector<Row> rows = {
      {"no evidence", {}, 0, 1000, none, VoiceVerdict::kUncovered},
      {"frames elsewhere", {frame(0, true), frame(512, true)}, 1024, 2000, none, VoiceVerdict::kUncovered},
      {"touching is not overlapping", {frame(0, true)}, 512, 1000, none, VoiceVerdict::kUncovered},
      {"quiet frames", {frame(0, false), frame(512, false)}, 0, 1024, none, VoiceVerdict::kSilent},
      {"one speech frame", {frame(0, false), frame(512, true)}, 0, 1024, none, VoiceVerdict::kSpeech},
      {"speech frame ending at the head end", {frame(3584, true)}, 0, 8000, head, VoiceVerdict::kSilent},
      {"speech frame ending one sample later", {{3585, 4097, 0.9f, true}}, 0, 8000, head, VoiceVerdict::kSpeech},
      {"speech frame inside an allowed interval", {frame(2048, true)}, 0, 8000, head, VoiceVerdict::kSpeech},
      {"speech frame half outside the interval", {frame(2816, true)}, 0, 8000, head, VoiceVerdict::kSilent},
  };
  for (const auto& r : rows) {
    // Comparing names instead of enum values makes a failure readable.
    EXPECT_STREQ(voice_verdict_name(voice_gate_in_range(r.evidence, r.start, r.end, r.discount)),
                 voice_verdict_name(r.want))
        << r.name;
  }
}

class PrepareTest : public ::testing::Test {
 protected:
  // A recording of `n` samples of `level`, with `loud` samples of `loud_level` at `at`.
  void recording(size_t n, int16_t level = 0) { pcm_.assign(n, level); }
  // The range must lie inside the buffer that recording() made.
  void loud(size_t at, size_t len, int16_t value = 1000) {
    for (size_t i = at; i < at + len; ++i) pcm_[i] = value;
  }
  kelvo::Result<PreparedChunk> prepare(uint64_t start, uint64_t end, VoiceVerdict verdict = VoiceVerdict::kSpeech,
                                       std::optional<uint64_t> cap = std::nullopt, float floor = 1.0f) {
    // The job's previous boundary equals its start and its overlap is 0, so no forced head plays a
    // part here. An absent cap becomes false with a 0 that carries no meaning, unlike a real cap
    // of 0.
    return prepare_chunk_with_voice_and_cap(pcm_, ChunkJob{start, end, 1, start, 0, false, false, 0}, verdict,
                                            cap.has_value(), cap.value_or(0), floor);
  }

  std::vector<int16_t> pcm_;
};

// The samples are at level 500, far above any loudness limit used here, so it is the verdict alone
// that empties the chunk.
TEST_F(PrepareTest, SilentChunkIsNotCut) {
  recording(32000, 500);
  auto p = prepare(1000, 20000, VoiceVerdict::kSilent);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->silent);
  EXPECT_TRUE(p->samples.empty());
  EXPECT_EQ(p->kept_start, 1000u);
  EXPECT_EQ(p->kept_end, 1000u);
  EXPECT_EQ(p->active_samples, 0u);
  EXPECT_EQ(p->verdict, VoiceVerdict::kSilent);
}

// Missing voice evidence leaves the decision to loudness: the loud part from 8000 to 11200 is kept
// from 7360 to 20800.
TEST_F(PrepareTest, UncoveredIsNotSilence) {
  recording(32000);
  loud(8000, 3200);
  auto p = prepare(0, 32000, VoiceVerdict::kUncovered);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->silent);
  EXPECT_EQ(p->kept_start, 8000u - 640u);
  EXPECT_EQ(p->kept_end, 8000u + 3200u + 9600u);
  EXPECT_EQ(p->active_samples, 3200u);
  EXPECT_EQ(p->verdict, VoiceVerdict::kUncovered);
}

TEST_F(PrepareTest, LoudFirstSecondKeepsItPlusTheTailMargin) {
  recording(80000);
  loud(0, 16000);
  auto p = prepare(0, 80000);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->kept_start, 0u);
  EXPECT_EQ(p->kept_end, 25600u);
  EXPECT_EQ(p->samples.size(), 25600u + 160u);  // 25600 = 20 × 1280: guarded
  // These two samples straddle the end of the loud second: 16000 is already margin copied from the
  // recording, while the last sample belongs to the added guard.
  EXPECT_EQ(p->samples[15999], 1000);
  EXPECT_EQ(p->samples[16000], 0);
  EXPECT_EQ(p->samples.back(), 0);
}

TEST_F(PrepareTest, QuietThroughoutKeepsEverythingUpToTheCap) {
  recording(48000, 1);
  // Level 1 never counts as loud, so there is nothing to trim around and the whole chunk stays, up
  // to the cap. The remainder of 960 is large enough that no guard is added.
  auto p = prepare(16000, 48000, VoiceVerdict::kSpeech, 40000);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->kept_start, 16000u);
  EXPECT_EQ(p->kept_end, 40000u);
  EXPECT_EQ(p->samples.size(), 24000u);  // 24000 mod 1280 = 960
}

TEST_F(PrepareTest, HeadMarginClampsAtTheChunkStart) {
  recording(16000);
  // 320 - 640 would fall below zero, which unsigned positions can't hold, so the margin has to
  // stop at the chunk start.
  loud(320, 320);
  auto p = prepare(0, 16000);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->kept_start, 0u);
  EXPECT_EQ(p->kept_end, 640u + 9600u);
}

TEST_F(PrepareTest, ZeroGuardRows) {
  struct Row {
    uint64_t kept;
    size_t want;
  };
  // 160 zeros are added when the kept length modulo 1280 is below 160. 3999 leaves 159 and grows
  // to 4159, 4000 leaves 160 and stays, and an empty range becomes 160 zeros.
  const std::vector<Row> rows = {{1280 * 3 + 159, 1280 * 3 + 159 + 160},
                                 {1280 * 3 + 160, 1280 * 3 + 160},
                                 {0, 160},
                                 {1280 * 2, 1280 * 2 + 160},
                                 {100, 260}};
  recording(16000, 1);  // quiet: the kept range is [0, cap)
  for (const auto& r : rows) {
    auto p = prepare(0, 16000, VoiceVerdict::kSpeech, r.kept);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->samples.size(), r.want) << r.kept;
    // The kept range describes the recording alone, so the guard is not counted in it.
    EXPECT_EQ(p->kept_end - p->kept_start, r.kept);
  }
}

TEST_F(PrepareTest, ActiveSamplesStopAtTheCap) {
  recording(32000, 2);  // RMS 2: loud (> 1.1220185) and active (> 1.75)
  auto p = prepare(0, 32000, VoiceVerdict::kSpeech, 10000);
  ASSERT_TRUE(p.ok());
  // The whole chunk is active, but only samples that survive the cap are counted.
  EXPECT_EQ(p->active_samples, 10000u);
  EXPECT_EQ(p->kept_end, 10000u);
}

TEST_F(PrepareTest, RmsFloorIsNeverBelowOne) {
  recording(16000, 1);  // RMS 1.0: loud only if the floor were below 0.89
  // NaN is in the list because each ordering comparison with it is false, so it must be turned
  // into 1.0 before any limit is derived from it.
  for (float floor : {0.3f, 0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()}) {
    auto p = prepare(0, 16000, VoiceVerdict::kSpeech, std::nullopt, floor);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->active_samples, 0u) << floor;
    EXPECT_EQ(effective_rms_floor(floor), 1.0f) << floor;
  }
  EXPECT_EQ(effective_rms_floor(3.5f), 3.5f);
  // A floor of 2: RMS 2.2 is not loud (2.2 < 2.244), RMS 2.5 is.
  recording(16000, 2);
  // The background at 2 stays under the limit of 2.244 and the 640 samples at 3 exceed it, so the
  // kept range runs from 2560 to 13440.
  loud(3200, 640, 3);
  auto p = prepare(0, 16000, VoiceVerdict::kSpeech, std::nullopt, 2.0f);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->kept_start, 3200u - 640u);
  EXPECT_EQ(p->kept_end, 3840u + 9600u);
}

TEST(RefineWindowRms, SumsInDouble) {
  // 320 samples of ±32767: the sum of squares exceeds what a float holds exactly.
  std::vector<int16_t> w(320, 32767);
  EXPECT_FLOAT_EQ(window_rms(w), 32767.0f);
  // An empty window must give 0 and not the NaN of dividing zero by zero.
  EXPECT_EQ(window_rms({}), 0.0f);
  // The mean square is (9 + 16) / 2 = 12.5; the signs cancel nothing.
  std::vector<int16_t> mixed = {3, -4};
  EXPECT_FLOAT_EQ(window_rms(mixed), static_cast<float>(std::sqrt(12.5)));
}

TEST_F(PrepareTest, ErrorRows) {
  recording(600000);
  // Puts the trim start at 3200 - 640 = 2560, which the cap of 2000 precedes.
  loud(3200, 6400);
  struct Row {
    std::string name;
    uint64_t start, end;
    std::optional<uint64_t> cap;
    std::string error;
  };
  // The first range also exceeds the job cap, so its message shows that the buffer bound is
  // checked first. The second is one sample over the largest accepted length of 559840.
  const std::vector<Row> rows = {
      {"past the PCM", 0, 600001, std::nullopt, "chunk range exceeds the PCM buffer"},
      {"over the job cap", 0, 559841, std::nullopt, "chunk exceeds the safe Cohere input cap"},
      {"cap before the trim start", 0, 32000, 2000, "tail cap precedes the RMS trim start"},
  };
  for (const auto& r : rows) {
    auto p = prepare(r.start, r.end, VoiceVerdict::kSpeech, r.cap);
    ASSERT_FALSE(p.ok()) << r.name;
    EXPECT_EQ(p.error().to_string(), r.error) << r.name;
  }
  // The largest job fits the model with its guard.
  auto biggest = prepare(0, 559840, VoiceVerdict::kUncovered, std::nullopt);
  ASSERT_TRUE(biggest.ok());
  EXPECT_LE(biggest->samples.size(), kMaxModelInputSamples);
  // A cap exactly at the trim start keeps nothing but the guard.
  auto at_start = prepare(0, 32000, VoiceVerdict::kSpeech, 2560);
  ASSERT_TRUE(at_start.ok());
  EXPECT_EQ(at_start->samples.size(), 160u);
}

TEST(RefineReading, ReadingTable) {
  // The kept range of 200 to 800 differs from the job's 100 to 900, so a result that confused the
  // two would be caught.
  auto prepared = [](VoiceVerdict verdict, uint64_t active, bool silent = false) {
    PreparedChunk p;
    p.job = ChunkJob{100, 900, 1, 100, 0, false, false, 3};
    p.kept_start = 200;
    p.kept_end = 800;
    p.active_samples = active;
    p.verdict = verdict;
    p.silent = silent;
    return p;
  };
  struct Row {
    std::string name;
    PreparedChunk chunk;
    // Absent means the model gave no reading, which is an error unless the chunk is silent; an
    // empty string is a reading and is judged by the verdict and the active count.
    std::optional<std::string> reading;
    std::string want_text;
    std::string want_error;
  };
  // Blank text is accepted only if nothing points to sound. A speech verdict makes it an error
  // even with 0 active samples, and so do 5 active samples on an uncovered chunk; uncovered with
  // none active passes as empty. The byte \xc3 opens a two-byte UTF-8 sequence that the space
  // doesn't complete, so that byte alone is replaced and the space stays.
  const std::vector<Row> rows = {
      {"a reading", prepared(VoiceVerdict::kSpeech, 10), "  Hello there. ", "Hello there.", ""},
      {"invalid bytes repaired", prepared(VoiceVerdict::kSpeech, 10), std::string("caf\xc3 ok"), "caf\uFFFD ok", ""},
      {"silent: no reading needed", prepared(VoiceVerdict::kSilent, 0, true), std::nullopt, "", ""},
      {"no reading", prepared(VoiceVerdict::kSpeech, 10), std::nullopt, "", "Cohere returned no final chunk"},
      {"empty with speech", prepared(VoiceVerdict::kSpeech, 0), " \n", "",
       "Cohere returned empty text for a non-silent chunk"},
      {"empty, uncovered but active", prepared(VoiceVerdict::kUncovered, 5), "", "",
       "Cohere returned empty text for a non-silent chunk"},
      {"empty, uncovered and nothing active", prepared(VoiceVerdict::kUncovered, 0), " ", "", ""},
  };
  for (const auto& r : rows) {
    auto got = decoded_from_reading(r.chunk, r.reading);
    // An empty `want_error` marks a row that must succeed; a failed result has no fields to check,
    // hence the early `continue`.
    if (!r.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << r.name;
      EXPECT_EQ(got.error().to_string(), r.want_error) << r.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().to_string();
    EXPECT_EQ(got->text, r.want_text) << r.name;
    EXPECT_EQ(got->job, r.chunk.job) << r.name;
    EXPECT_EQ(got->kept_start, 200u) << r.name;
    EXPECT_EQ(got->kept_end, 800u) << r.name;
    EXPECT_EQ(got->silent, r.chunk.silent) << r.name;
  }
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
