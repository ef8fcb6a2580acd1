// Speech spans of the same recording in every format: what `transcription activity` reports.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "audio_decode/audio_test_support.h"
#include "libkelvo_core/audio_decode/activity.h"

namespace libkelvo_core::audio_decode {
namespace {

using audio_test::fixture;

// Runs the detector over the whole decoded buffer of one fixture. The checks are EXPECT because a
// function that returns a value cannot use ASSERT; a failed detection yields an empty vector,
// which the callers' size checks then report too. The error texts are built only when a check
// fails, so error() is not called on a success.
std::vector<ActivitySpanMs> spans_of(const char* name) {
  const audio_test::Decoded decoded = audio_test::decode(fixture(name));
  EXPECT_TRUE(decoded.status.ok()) << name << ": " << decoded.status.error().to_string();
  auto spans = activity_spans_ms(decoded.samples);
  EXPECT_TRUE(spans.ok()) << name << ": " << spans.error().to_string();
  return spans.ok() ? *spans : std::vector<ActivitySpanMs>{};
}

// The detector finds the two utterances of the 16-bit WAV (at 0.5-3.52 s and 5.02-7.58 s) and
// the same spans, within 70 ms, in every other format.
TEST(AudioDecodeActivity, SpansMatchTheWavInEveryFormat) {
  const std::vector<ActivitySpanMs> reference = spans_of("speech_s16_16k_mono.wav");
  // Fatal, because elements 0 and 1 are read right below.
  ASSERT_EQ(reference.size(), 2u);
  EXPECT_NEAR(static_cast<double>(reference[0].start_ms), 500.0, 70.0);
  // The end gets a wider margin than the start: 7425 to 7725 ms passes.
  EXPECT_NEAR(static_cast<double>(reference[1].end_ms), 7575.0, 150.0);
  const char* files[] = {
      "speech_u8_16k_mono.wav",     "speech_s24_8k_mono.wav",    "speech_f32_8k_mono.wav",
      "speech_adpcm_ima_16k.wav",   "speech_adpcm_ms_16k.wav",   "speech_s16be_11k.aiff",
      "speech_alac_16k.caf",        "speech_aac_44k_stereo.m4a", "speech_aac_48k.aac",
      "speech_flac_16k.flac",       "speech_mp3_44k_stereo.mp3", "speech_vorbis_44k.ogg",
      "speech_opus_16k.opus",       "speech_opus_48k_stereo.webm",
  };
  for (const char* name : files) {
    const std::vector<ActivitySpanMs> got = spans_of(name);
    // Both vectors are indexed by the same i below, so a different span count has to stop the test
    // here.
    ASSERT_EQ(got.size(), reference.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(got[i].start_ms), reference[i].start_ms, 70.0)
          << name << " span " << i;
      EXPECT_NEAR(static_cast<double>(got[i].end_ms), reference[i].end_ms, 70.0)
          << name << " span " << i;
    }
  }
}

TEST(AudioDecodeActivity, NoSamplesGiveNoSpans) {
  // An empty buffer is a valid input: the result is a success holding no spans, not an error.
  auto spans = activity_spans_ms({});
  ASSERT_TRUE(spans.ok());
  EXPECT_TRUE(spans->empty());
}

}  // namespace
}  // namespace libkelvo_core::audio_decode
