// The log-mel front end: filter bank, carries, chunk invariance, the native path against the MLX
// graph it replaced (bit for bit), the CPU fallback and a double-precision computation from the
// definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "kelvo_mlx/array.h"
#include "mlx_voxtral_realtime/audio.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"

namespace mlx_voxtral_realtime::audio {
namespace {

// Two sines at 440 and 2750 Hz plus Gaussian noise of deviation 0.05. The generator is seeded on
// each call, so the same `n` and `seed` give the same samples within a build and two front ends
// can be compared on equal input.
std::vector<float> test_signal(size_t n, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 2750 * t)) + noise(rng);
  }
  return s;
}

// A carry of 240 zeros is one window less one hop (400 - 160). The first 160 samples then complete
// a window, so N samples give floor(N / 160) frames. A default-constructed front end has no carry
// and counts differently, as CarriesAtTheEdges shows.
RealtimeAudioPreprocessor preset() {
  RealtimeAudioPreprocessor p;
  p.carry = std::vector<float>(240, 0.0f);
  return p;
}

// Feeds `samples` in chunks of the given sizes (cycled) and joins the frames frame-major.
std::vector<float> feed(RealtimeAudioPreprocessor& p, const std::vector<float>& samples,
                        const std::vector<size_t>& sizes, uint64_t* frames_out = nullptr) {
  std::vector<float> frame_major;
  uint64_t frames = 0;
  size_t at = 0, i = 0;
  while (at < samples.size()) {
    // The last chunk is cut to what is left. `sizes` must not be empty and must hold a value above
    // 0, or `at` would never reach the end.
    const size_t n = std::min(sizes[i++ % sizes.size()], samples.size() - at);
    LogMelStep step = p.log_mel_spectrogram_step(std::vector<float>(samples.begin() + at, samples.begin() + at + n));
    EXPECT_EQ(step.bins, 128u);
    EXPECT_EQ(step.values.size(), step.frames * 128);
    for (uint64_t t = 0; t < step.frames; ++t) {
      // A step lays its values out by bin, [bins, frames], so its stride depends on how many
      // frames that step made. Reordering by frame lets steps of different lengths be joined and
      // compared: with 2 frames, bin 1 of frame 0 moves from index 2 to index 1.
      for (int b = 0; b < kMelBins; ++b) frame_major.push_back(step.values[b * step.frames + t]);
    }
    frames += step.frames;
    at += n;
  }
  if (frames_out) *frames_out = frames;
  return frame_major;
}

// A size mismatch is recorded as a failure, yet the shared prefix is still compared, so a short
// vector is never read past its end.
float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float d = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// The log-mel values of windowed frames [count, 400] as the MLX graph computed them before the
// products moved to the native pool: frame-major [count, 128].
std::vector<float> mlx_graph_log_mel(const std::vector<float>& frames, int32_t count) {
  using kelvo_mlx::Array;
  std::vector<float> cos(kWindowLength * kFrequencyBins), sin(cos.size()), filters_t(kFrequencyBins * kMelBins);
  for (int n = 0; n < kWindowLength; ++n) {
    for (int k = 0; k < kFrequencyBins; ++k) {
      // The angle and its cosine and sine stay in double and are rounded to float once. The caller
      // compares bits, so a different order of arithmetic here can change the expected values.
      const double angle = -2.0 * M_PI * static_cast<double>(k) * n / kWindowLength;
      cos[n * kFrequencyBins + k] = static_cast<float>(std::cos(angle));
      sin[n * kFrequencyBins + k] = static_cast<float>(std::sin(angle));
    }
  }
  const auto filters = mel_filter_bank();
  for (int f = 0; f < kMelBins; ++f) {
    // Transposed from [128, 201] to [201, 128], so that power [count, 201] times this matrix gives
    // [count, 128].
    for (int k = 0; k < kFrequencyBins; ++k) filters_t[k * kMelBins + f] = filters[f * kFrequencyBins + k];
  }
  const auto& s = darsk_backend::draft_stream();
  // The macros return from the enclosing function on an error, so the graph sits in a lambda with
  // a result type, while the outer function returns a plain vector.
  auto run = [&]() -> kelvo_mlx::MlxResult<std::vector<float>> {
    KELVO_ASSIGN_OR_RETURN(Array x, Array::from_f32_slice(frames, {count, kWindowLength}));
    KELVO_ASSIGN_OR_RETURN(Array dft_real, Array::from_f32_slice(cos, {kWindowLength, kFrequencyBins}));
    KELVO_ASSIGN_OR_RETURN(Array dft_imag, Array::from_f32_slice(sin, {kWindowLength, kFrequencyBins}));
    KELVO_ASSIGN_OR_RETURN(Array mel_t, Array::from_f32_slice(filters_t, {kFrequencyBins, kMelBins}));
    KELVO_ASSIGN_OR_RETURN(Array re, x.matmul(dft_real, s));
    KELVO_ASSIGN_OR_RETURN(Array im, x.matmul(dft_imag, s));
    KELVO_ASSIGN_OR_RETURN(Array re2, re.square(s));
    KELVO_ASSIGN_OR_RETURN(Array im2, im.square(s));
    KELVO_ASSIGN_OR_RETURN(Array power, re2.add(im2, s));
    KELVO_ASSIGN_OR_RETURN(Array mel, power.matmul(mel_t, s));
    // This floor comes before the logarithm, because log10(0) would be minus infinity. The second
    // floor at -6.5 then decides for quiet bins, since log10(1e-10) is only -10.
    KELVO_ASSIGN_OR_RETURN(Array floor, Array::from_f32_slice({1e-10f}, {}));
    KELVO_ASSIGN_OR_RETURN(Array floored, mel.maximum(floor, s));
    KELVO_ASSIGN_OR_RETURN(Array logged, floored.log10(s));
    KELVO_ASSIGN_OR_RETURN(Array log_floor, Array::from_f32_slice({-6.5f}, {}));
    KELVO_ASSIGN_OR_RETURN(Array clamped, logged.maximum(log_floor, s));
    KELVO_ASSIGN_OR_RETURN(Array four, Array::from_f32_slice({4.0f}, {}));
    KELVO_ASSIGN_OR_RETURN(Array shifted, clamped.add(four, s));
    KELVO_ASSIGN_OR_RETURN(Array scaled, shifted.divide(four, s));
    KELVO_ASSIGN_OR_RETURN(Array out, scaled.contiguous(false, s));
    return out.to_vec_f32();
  };
  auto result = run();
  EXPECT_TRUE(result.ok());
  // An error gives an empty vector. The caller's size check then stops the test before it indexes
  // into it.
  return result.ok() ? std::move(*result) : std::vector<float>();
}

TEST(LogMelFrontEnd, FilterBankShape) {
  const auto f = mel_filter_bank();
  // 128 filters of 201 frequency bins each; 201 is 400 / 2 + 1, the bins of a real transform over
  // 400 samples.
  ASSERT_EQ(f.size(), 25728u);
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_GT(f[1], 0.0f);
  for (float w : f) ASSERT_GE(w, 0.0f);
  // Every filter covers some bin, the last one near 8 kHz.
  for (int m = 0; m < kMelBins; ++m) {
    float sum = 0;
    for (int k = 0; k < kFrequencyBins; ++k) sum += f[m * kFrequencyBins + k];
    EXPECT_GT(sum, 0.0f) << m;
  }
}

TEST(LogMelFrontEnd, CarriesAtTheEdges) {
  RealtimeAudioPreprocessor fresh;
  EXPECT_FALSE(fresh.carry.has_value());
  // Without a carry the front end acts as if 200 zeros came first: 200 + 199 = 399 samples, one
  // short of a window. The next single sample completes it, and 400 - 160 = 240 samples stay
  // behind.
  auto none = fresh.log_mel_spectrogram_step(std::vector<float>(199, 0.1f));
  EXPECT_EQ(none.frames, 0u);
  EXPECT_TRUE(none.values.empty());
  ASSERT_TRUE(fresh.carry.has_value());
  EXPECT_EQ(fresh.carry->size(), 399u);
  EXPECT_EQ((*fresh.carry)[199], 0.0f);
  EXPECT_EQ((*fresh.carry)[200], 0.1f);
  EXPECT_EQ(fresh.log_mel_spectrogram_step({0.1f}).frames, 1u);
  EXPECT_EQ(fresh.carry->size(), 240u);

  auto p = preset();
  // Both sides of the boundary: 240 + 160 = 400 makes a frame, 240 + 159 = 399 makes none and
  // keeps all 399 samples.
  EXPECT_EQ(p.log_mel_spectrogram_step(std::vector<float>(160, 0.0f)).frames, 1u);
  EXPECT_EQ(p.carry->size(), 240u);
  auto q = preset();
  EXPECT_EQ(q.log_mel_spectrogram_step(std::vector<float>(159, 0.0f)).frames, 0u);
  EXPECT_EQ(q.carry->size(), 399u);
  // An empty call with a short carry changes nothing.
  const auto before = *q.carry;
  EXPECT_EQ(q.log_mel_spectrogram_step({}).frames, 0u);
  EXPECT_EQ(*q.carry, before);

  // After N samples in any number of calls, floor(N / 160) frames.
  auto r = preset();
  uint64_t frames = 0;
  feed(r, test_signal(16000 + 77), {333, 1, 5000}, &frames);
  EXPECT_EQ(frames, (16000u + 77u) / 160u);
}

TEST(LogMelFrontEnd, SilenceIsTheFloor) {
  for (bool cpu : {false, true}) {
    auto p = preset();
    p.force_cpu_fallback_for_tests(cpu);
    auto step = p.log_mel_spectrogram_step(std::vector<float>(1600, 0.0f));
    ASSERT_EQ(step.frames, 10u);
    // Zero power ends at the -6.5 floor, and (-6.5 + 4) / 4 = -0.625 on both paths.
    for (float v : step.values) ASSERT_FLOAT_EQ(v, -0.625f);
  }
}

TEST(LogMelFrontEnd, ChunkingDoesNotChangeTheFrames) {
  const auto s = test_signal(16000);
  auto whole = preset();
  uint64_t frames = 0;
  const auto ref = feed(whole, s, {16000}, &frames);
  ASSERT_EQ(frames, 100u);
  std::mt19937 rng(11);
  std::vector<size_t> random_sizes;
  // Sizes from 1 to 900 can fall below a hop, where a step may return no frame, or span several
  // hops at once.
  for (int i = 0; i < 64; ++i) random_sizes.push_back(1 + rng() % 900);
  for (const auto& sizes : std::vector<std::vector<size_t>>{{1280}, random_sizes, {1}}) {
    auto p = preset();
    EXPECT_LT(max_diff(feed(p, s, sizes), ref), 1e-5f) << "chunk " << sizes[0];
  }
}

// Audio-sized samples (16-bit range) fed in steps of one frame, of odd sizes and at once (more
// frames than one block of the native path, the last block partial): every step's values are the
// MLX graph's bits for the same windows.
TEST(LogMelFrontEnd, NativeProductsGiveTheMlxGraphsBits) {
  std::vector<float> s = test_signal(16000 * 6 + 77, 21);
  for (float& v : s) v *= 30000.0f;
  // After the 240 zeros of the carry, this stretch covers buffer positions 8240 to 12239. Frames
  // 52 to 74 lie wholly inside it, from 52 * 160 = 8320 up to 74 * 160 + 400 = 12240.
  s.insert(s.begin() + 8000, 4000, 0.0f);  // a stretch of digital silence: the floors
  RealtimeAudioPreprocessor probe;
  const std::vector<float>& window = probe.window();
  for (const std::vector<size_t>& sizes : std::vector<std::vector<size_t>>{{160}, {1999, 333, 7}, {s.size()}}) {
    SCOPED_TRACE("first step " + std::to_string(sizes[0]));
    auto p = preset();
    // A second account of the carry: `buffer` keeps every sample and is never trimmed, while
    // `consumed` marks where the next window starts. With sizes 1999, 333, 7 the first step makes
    // 12 frames (consumed 1920), the second 2 (consumed 2240), and the third none, as only 339
    // samples wait.
    std::vector<float> buffer(240, 0.0f);
    size_t at = 0, i = 0, consumed = 0;
    while (at < s.size()) {
      const size_t n = std::min(sizes[i++ % sizes.size()], s.size() - at);
      buffer.insert(buffer.end(), s.begin() + at, s.begin() + at + n);
      at += n;
      LogMelStep step = p.log_mel_spectrogram_step(std::vector<float>(s.begin() + at - n, s.begin() + at));
      if (step.frames == 0) continue;
      std::vector<float> frames(step.frames * kWindowLength);
      for (uint64_t t = 0; t < step.frames; ++t) {
        for (int k = 0; k < kWindowLength; ++k) frames[t * kWindowLength + k] = buffer[consumed + t * kHopLength + k] * window[k];
      }
      consumed += step.frames * kHopLength;
      const std::vector<float> want = mlx_graph_log_mel(frames, static_cast<int32_t>(step.frames));
      ASSERT_EQ(want.size(), step.values.size());
      for (uint64_t t = 0; t < step.frames; ++t) {
        for (int b = 0; b < kMelBins; ++b) {
          const float got = step.values[b * step.frames + t], expected = want[t * kMelBins + b];
          // Bytes are compared because == would accept 0.0 for -0.0.
          ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
              << "frame " << t << " bin " << b << ": " << got << " against " << expected;
        }
      }
    }
  }
}

TEST(LogMelFrontEnd, NativeMatchesFallbackAndTheDefinition) {
  const auto s = test_signal(4000, 9);
  auto mlx = preset();
  auto cpu = preset();
  cpu.force_cpu_fallback_for_tests(true);
  const auto a = feed(mlx, s, {4000});
  const auto b = feed(cpu, s, {4000});
  EXPECT_LT(max_diff(a, b), 1e-5f);

  // Straight from the definitions in double precision.
  const auto filters = mel_filter_bank();
  std::vector<double> buffer(240, 0.0);
  buffer.insert(buffer.end(), s.begin(), s.end());
  // (4240 - 400) / 160 + 1 = 25 frames, the same as 4000 / 160.
  const size_t frames = (buffer.size() - 400) / 160 + 1;
  ASSERT_EQ(a.size(), frames * kMelBins);
  float worst = 0;
  for (size_t t = 0; t < frames; ++t) {
    std::vector<double> power(kFrequencyBins);
    for (int k = 0; k < kFrequencyBins; ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < 400; ++n) {
        // The periodic Hann window: the divisor is 400, not 399, so it is 0 at n = 0 and exactly 1
        // at n = 200. The symmetric form would give different values.
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / 400);
        const double x = buffer[t * 160 + n] * w;
        re += x * std::cos(-2 * M_PI * k * n / 400);
        im += x * std::sin(-2 * M_PI * k * n / 400);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < kMelBins; ++m) {
      double v = 0;
      for (int k = 0; k < kFrequencyBins; ++k) v += power[k] * filters[m * kFrequencyBins + k];
      const double want = (std::max(std::log10(std::max(v, 1e-10)), -6.5) + 4) / 4;
      worst = std::max(worst, static_cast<float>(std::fabs(a[t * kMelBins + m] - want)));
    }
  }
  EXPECT_LT(worst, 1e-5f);
}

}  // namespace
}  // namespace mlx_voxtral_realtime::audio
