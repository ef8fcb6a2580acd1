// Mono mix-down, 16-bit conversion and the streaming resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "libkelvo_core/audio_decode/resampler.h"

namespace libkelvo_core::audio_decode {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Gathers the output of a sink. The callable holds a pointer to this object, so the object must
// stay in place while the sink is in use; several sinks from one object append to the same vector,
// which lets push and finish share a result.
struct Collected {
  std::vector<int16_t> samples;
  size_t n_blocks = 0;
  Pcm16Sink sink() {
    return [this](std::span<const int16_t> block) {
      ++n_blocks;
      samples.insert(samples.end(), block.begin(), block.end());
    };
  }
};

std::vector<float> sine(size_t n, double freq, double rate, double amplitude) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * i / rate));
  }
  return out;
}

// Needs a non-empty span, as the sum is divided by its size. Squares are added as doubles, so long
// inputs do not overflow.
double rms(std::span<const int16_t> x) {
  double sum = 0.0;
  for (int16_t v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(Pcm16Conversion, RoundsHalfAwayClampsAndZeroesNaN) {
  struct Row {
    float in;
    int16_t out;
  };
  // Scaled by 32767 this lands on one half, the case that tells rounding away from zero (1) from
  // rounding to even (0). In the same way 0.5 scales to 16383.5 and must give 16384.
  const float half_lsb = 0.5f / 32767.0f;
  const Row rows[] = {
      {0.0f, 0},          {-0.0f, 0},         {1.0f, 32767},      {-1.0f, -32767},
      {1.5f, 32767},      {-7.0f, -32767},    {kInf, 32767},      {-kInf, -32767},
      {kNaN, 0},          {-kNaN, 0},         {0.5f, 16384},      {-0.5f, -16384},
      {half_lsb, 1},      {-half_lsb, -1},    {0.25f, 8192},      {-0.999999f, -32767},
  };
  std::vector<float> in;
  for (const Row& row : rows) in.push_back(row.in);
  Collected got;
  emit_pcm16(in, got.sink());
  // All rows go in with one call and must come out as one block, in order.
  ASSERT_EQ(got.n_blocks, 1u);
  ASSERT_EQ(got.samples.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(got.samples[i], rows[i].out) << "input " << rows[i].in;
  }
}

TEST(Pcm16Conversion, EmptyBlockIsNotDelivered) {
  Collected got;
  emit_pcm16({}, got.sink());
  EXPECT_EQ(got.n_blocks, 0u);
}

// Groups of `channels` samples are averaged into one. The divisor is the number of samples
// present: in the short group, 0.9 stands alone and stays 0.9 instead of becoming 0.3.
TEST(MonoMix, TableOfChannelLayouts) {
  struct Row {
    const char* name;
    std::vector<float> interleaved;
    size_t channels;
    std::vector<float> mono;
  };
  const std::vector<Row> rows = {
      {"mono clamps", {0.25f, 2.0f, -3.0f}, 1, {0.25f, 1.0f, -1.0f}},
      {"no channel count acts as mono", {0.5f, -0.5f}, 0, {0.5f, -0.5f}},
      {"stereo averages", {0.6f, 0.2f, -1.0f, 1.0f}, 2, {0.4f, 0.0f}},
      {"stereo average clamps", {1.0f, 3.0f}, 2, {1.0f}},
      {"short last group averages what it has", {0.3f, 0.3f, 0.3f, 0.9f}, 3, {0.3f, 0.9f}},
      {"six channels", {0.6f, 0.6f, 0.0f, 0.0f, 0.0f, 0.0f}, 6, {0.2f}},
  };
  for (const Row& row : rows) {
    std::vector<float> mono = {7.0f};  // appended to, not replaced
    append_interleaved_raw_mono(row.interleaved, row.channels, mono);
    // One more than the row's samples, for the 7.0 already in the vector.
    ASSERT_EQ(mono.size(), row.mono.size() + 1) << row.name;
    EXPECT_EQ(mono[0], 7.0f) << row.name;
    for (size_t i = 0; i < row.mono.size(); ++i) {
      EXPECT_NEAR(mono[i + 1], row.mono[i], 1e-6f) << row.name << " sample " << i;
    }
  }
}

// One NaN channel makes its whole frame NaN, and the clamp must not turn that into a number; the
// conversion then writes 0. The next frame is unaffected.
TEST(MonoMix, NaNStaysNaNUntilConversion) {
  std::vector<float> mono;
  append_interleaved_raw_mono(std::vector<float>{kNaN, 0.5f, 0.5f, 0.5f}, 2, mono);
  ASSERT_EQ(mono.size(), 2u);
  EXPECT_TRUE(std::isnan(mono[0]));
  EXPECT_FLOAT_EQ(mono[1], 0.5f);
  Collected got;
  emit_pcm16(mono, got.sink());
  EXPECT_EQ(got.samples, (std::vector<int16_t>{0, 16384}));
}

TEST(Resampler, PassThroughAt16kConvertsOnly) {
  auto resampler = StreamingMonoResampler::create(16000);
  ASSERT_TRUE(resampler.ok());
  EXPECT_TRUE(resampler->is_pass_through());
  Collected got;
  ASSERT_TRUE(resampler->push(std::vector<float>{0.5f, -1.0f, 0.0f}, got.sink()).ok());
  ASSERT_TRUE(resampler->push({}, got.sink()).ok());
  ASSERT_TRUE(resampler->finish(got.sink()).ok());
  EXPECT_EQ(got.samples, (std::vector<int16_t>{16384, -32767, 0}));
  // Only the first push carries samples, so the empty push and finish must not deliver a block of
  // their own.
  EXPECT_EQ(got.n_blocks, 1u);
}

TEST(Resampler, RefusesRatesOutsideTheConverterRange) {
  // The ratio is 16000 / rate. 4096000 is 16000 * 256, so one hertz more falls just below 1/256,
  // and a rate of 0 has no finite ratio.
  for (uint32_t rate : {0u, 4096001u, 50000000u}) {
    auto resampler = StreamingMonoResampler::create(rate);
    ASSERT_FALSE(resampler.ok()) << rate;
    EXPECT_EQ(resampler.error().to_string(),
              "failed creating streaming resampler: SRC ratio outside [1/256, 256] range.")
        << rate;
  }
  // The lowest whole rate inside the range: 16000/62 is about 258.
  EXPECT_TRUE(StreamingMonoResampler::create(63).ok());       // 16000/63 < 256
  EXPECT_TRUE(StreamingMonoResampler::create(4096000).ok());  // exactly 1/256
}

// Input rates the decoder meets, in one block and in many small ones: the output length is the
// input length times the ratio, no input is lost however the blocks fall, and a tone keeps its
// level (the converter really converts).
TEST(Resampler, ConvertsEveryInputSampleAtCommonRates) {
  for (uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u}) {
    const size_t n = rate;  // one second
    const std::vector<float> tone = sine(n, 440.0, rate, 0.5);
    const size_t expected = 16000;

    Collected whole;
    auto one = StreamingMonoResampler::create(rate);
    ASSERT_TRUE(one.ok());
    ASSERT_TRUE(one->push(tone, whole.sink()).ok());
    ASSERT_TRUE(one->finish(whole.sink()).ok());
    EXPECT_NEAR(static_cast<double>(whole.samples.size()), expected, 2.0) << rate;

    Collected pieces;
    auto many = StreamingMonoResampler::create(rate);
    ASSERT_TRUE(many.ok());
    // Pieces of 37 do not divide these rates evenly, so the last one is shorter: 8000 samples make
    // 216 full pieces and one of 8. This exercises the state carried between calls.
    for (size_t i = 0; i < n; i += 37) {
      const size_t len = std::min<size_t>(37, n - i);
      ASSERT_TRUE(many->push(std::span<const float>(tone).subspan(i, len), pieces.sink()).ok());
    }
    // finish has to come after the last push, as it delivers the output still held back for want
    // of further input.
    ASSERT_TRUE(many->finish(pieces.sink()).ok());
    // Fatal, because the loop below indexes both vectors by the length of one.
    ASSERT_EQ(pieces.samples.size(), whole.samples.size()) << rate;
    for (size_t i = 0; i < whole.samples.size(); ++i) {
      // One step of difference is allowed, since tiny float differences between the two runs can
      // round to neighbouring integers.
      ASSERT_NEAR(pieces.samples[i], whole.samples[i], 1) << rate << " sample " << i;
    }

    // Steady-state level of a 0.5 sine: RMS 0.5 / sqrt(2) of full scale.
    const std::span<const int16_t> middle =
        std::span<const int16_t>(whole.samples).subspan(2000, 12000);
    // About 11585, give or take 328. The 12000 samples span 0.75 s, which is 330 whole periods of
    // 440 Hz, so no partial period shifts the level, and the edges of the output are left out.
    EXPECT_NEAR(rms(middle), 0.5 / std::sqrt(2.0) * 32767.0, 0.01 * 32767.0) << rate;
  }
}

TEST(Resampler, LargeBlockIsConsumedWhole) {
  // Ten seconds at 44.1 kHz in one call.
  const std::vector<float> tone = sine(441000, 300.0, 44100, 0.3);
  auto resampler = StreamingMonoResampler::create(44100);
  ASSERT_TRUE(resampler.ok());
  Collected got;
  ASSERT_TRUE(resampler->push(tone, got.sink()).ok());
  // Taken between push and finish to show how much push delivered by itself.
  const size_t before_finish = got.samples.size();
  ASSERT_TRUE(resampler->finish(got.sink()).ok());
  // 441000 input samples make 160000 in the output, so fewer than 1000 may wait for finish. A push
  // that stopped part-way through the block would fall short here.
  EXPECT_GT(before_finish, 159000u);
  EXPECT_NEAR(static_cast<double>(got.samples.size()), 160000.0, 2.0);
}

}  // namespace
}  // namespace libkelvo_core::audio_decode
