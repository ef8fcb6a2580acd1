// The word-tone test support: one recording read by the draft fake and by the refined
// reader, cut words read in proportion, and voice masks.
#include "libkelvo_core/refined_chunk/testing/word_tones.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "libkelvo_core/session/testing/fake_draft_backend.h"

namespace libkelvo_core::refined_chunk::testing {
namespace {

TEST(RefineWordTones, OneRecordingDrivesBothReaders) {
  WordToneRecording rec;
  rec.say({"hello", "understanding", "hello"});
  rec.pause_tokens(2);
  rec.hum_tokens(3, 7);
  const std::vector<int16_t>& pcm = rec.pcm();
  EXPECT_EQ(session::testing::coded_words(pcm),
            (std::vector<std::string>{"w1000", "w1001", "w1000", "w7"}));  // the draft fake hears the hum
  const WordToneReader reader = rec.reader();
  EXPECT_EQ(reader.read(pcm), "hello understanding hello");
  // The word "understanding" is the block [3840, 6400): cut after a quarter, or entered late.
  const std::span<const int16_t> all(pcm);
  EXPECT_EQ(reader.read(all.subspan(0, 3840 + 640)), "hello und");
  EXPECT_EQ(reader.read(all.subspan(0, 3840 + 1920)), "hello understan");
  EXPECT_EQ(reader.read(all.subspan(3840 + 1280)), "anding hello");
  EXPECT_EQ(reader.read(all.subspan(3840 + 100, 40)), "");  // too little to hear a character
  ASSERT_EQ(rec.blocks().size(), 3u);
  EXPECT_EQ(rec.blocks()[1].start, 3840u);
  EXPECT_EQ(rec.blocks()[1].end, 6400u);
}

TEST(RefineWordTones, VoiceMasks) {
  WordToneRecording rec;
  rec.say({"a", "b"});  // blocks [0, 2560) and [3840, 6400), gaps of 1280 samples
  rec.pause_tokens(4);
  rec.say({"c"});
  const std::string mask = rec.voice_mask(3);
  EXPECT_EQ(mask.size(), (rec.pcm().size() + 511) / 512);
  EXPECT_EQ(mask.substr(0, 13), "SSSSSSSSSSSSS");  // the 1280-sample gap is bridged
  EXPECT_EQ(rec.voice_mask(0).substr(0, 13), "SSSSS__SSSSSS");
  EXPECT_NE(mask.find("_____"), std::string::npos);  // the pause is not
  const auto frames = evidence_from_mask("_SS_");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1].start_sample, 512u);
  EXPECT_EQ(frames[1].end_sample, 1024u);
  EXPECT_TRUE(frames[1].speech);
  EXPECT_FALSE(frames[3].speech);
  EXPECT_EQ(evidence_from_mask("S", 1000)[0].start_sample, 1000u);
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk::testing
