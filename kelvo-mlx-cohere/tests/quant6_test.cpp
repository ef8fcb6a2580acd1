/*
 * Checks a reference packer for 6-bit codes, first by itself and then against MLX. Codes go
 * through the packer and back through the unpacker, which fixes the bit layout. Float matrices
 * then go through the quantiser, and its words, scales and biases are read by both the plain
 * reference and MLX's dequantize. Column counts are multiples of 64, because 64 codes share one
 * scale and one bias and fill exactly 12 words.
 */
#include "kelvo_mlx_cohere_testsupport/quant6.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <random>

namespace {

namespace mx = mlx::core;
using namespace kelvo_testsupport;

std::vector<uint8_t> random_codes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> codes(n);
  // Masking with 63 keeps six bits, so the codes span 0 to 63.
  for (auto& c : codes) c = static_cast<uint8_t>(rng() & 63u);
  return codes;
}

TEST(RefinedQuant6, BitLayoutOfTheFirstWords) {
  // Codes 1, 2, 3, ... : code j at bits 6j..6j+5, least significant first; code 5 straddles.
  std::vector<uint8_t> codes(64);
  for (int j = 0; j < 64; ++j) codes[j] = static_cast<uint8_t>((j + 1) & 63);
  const auto words = pack_6bit_ref(codes, 1, 64);
  ASSERT_EQ(words.size(), 12u);
  // Code 5 has the value 6, binary 000110. Its low two bits (10) fill bits 30 and 31 here, and the
  // other four (0001) open the next word.
  const uint32_t w0 = 1u | 2u << 6 | 3u << 12 | 4u << 18 | 5u << 24 | (6u & 3u) << 30;
  EXPECT_EQ(words[0], w0);
  EXPECT_EQ(words[1] & 0xFu, 6u >> 2);
  EXPECT_EQ(words[1] >> 4 & 63u, 7u);
  for (int j = 0; j < 64; ++j) EXPECT_EQ(unpack_6bit_ref(words, 64, 0, j), codes[j]) << j;
}

TEST(RefinedQuant6, PackerRoundTripsEveryCode) {
  for (int cols : {64, 128, 192, 1024}) {
    const int rows = 3;
    const auto codes = random_codes(static_cast<size_t>(rows) * cols, static_cast<uint32_t>(cols));
    const auto words = pack_6bit_ref(codes, rows, cols);
    // Three rows of 192 columns make 9 groups, so 108 words.
    ASSERT_EQ(words.size(), static_cast<size_t>(rows) * cols / 64 * 12);
    for (int r = 0; r < rows; ++r) {
      for (int j = 0; j < cols; ++j) {
        ASSERT_EQ(unpack_6bit_ref(words, cols, r, j), codes[static_cast<size_t>(r) * cols + j])
            << r << "," << j;
      }
    }
  }
}

// Our packing is MLX's: MLX's own dequantize of our words, scales and biases gives the values of
// the plain reference, bit for bit.
TEST(RefinedQuant6, MatchesMlxDequantize) {
  for (auto [rows, cols] : std::vector<std::pair<int, int>>{{1, 64}, {5, 192}, {33, 1024}}) {
    std::mt19937 rng(static_cast<uint32_t>(rows * cols));
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> values(static_cast<size_t>(rows) * cols);
    for (float& v : values) v = dist(rng);
    const Quantized6Data q = quantize_6bit(values, rows, cols);
    const int groups = cols / 64;

    const mx::array w(q.words.data(), {rows, groups * 12}, mx::uint32);
    const mx::array s(reinterpret_cast<const mx::float16_t*>(q.scales.data()), {rows, groups}, mx::float16);
    const mx::array b(reinterpret_cast<const mx::float16_t*>(q.biases.data()), {rows, groups}, mx::float16);
    mx::array out = mx::astype(mx::dequantize(w, s, b, 64, 6, "affine"), mx::float32);
    out.eval();
    const std::vector<float> reference = dequantize_6bit_ref(q);
    const float* got = out.data<float>();
    ASSERT_EQ(out.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
      // MLX computes in the scales' type, float16: the product is rounded, then the sum.
      const size_t row = i / cols;
      // For 5x192, i = 200 is row 1, column 8, hence group 1 * 3 + 0 = 3.
      const size_t g = row * groups + (i % cols) / 64;
      const float product = f16_to_float(
          float_to_f16(f16_to_float(q.scales[g]) *
                       unpack_6bit_ref(q.words, cols, static_cast<int>(row), static_cast<int>(i % cols))));
      const float expected = f16_to_float(float_to_f16(product + f16_to_float(q.biases[g])));
      ASSERT_EQ(got[i], expected) << rows << "x" << cols << " at " << i;
      ASSERT_NEAR(got[i], reference[i], 2e-3f);
    }
    // The quantiser is within half a step of the input.
    for (size_t i = 0; i < values.size(); ++i) {
      // Dividing the flat index by 64 gives the group since no group crosses a row end.
      const float step = f16_to_float(q.scales[i / 64]);
      ASSERT_LE(std::abs(reference[i] - values[i]), step * 0.5f + 2e-3f) << i;
    }
  }
}

TEST(RefinedQuant6, OneHotRowsAreExact) {
  std::vector<float> values(3 * 128, 0.0f);
  // 15.75 is 63 * 0.25, so a step of 0.25 reaches it exactly. The 1.0 below would need a step of
  // 1/63, which has no finite binary form, hence its tolerance.
  values[5] = 15.75f;
  values[128 + 70] = 15.75f;
  values[256 + 127] = 1.0f;
  const auto back = dequantize_6bit_ref(quantize_6bit(values, 3, 128));
  EXPECT_EQ(back[5], 15.75f);
  EXPECT_EQ(back[128 + 70], 15.75f);
  EXPECT_NEAR(back[256 + 127], 1.0f, 1e-3f);
  for (size_t i = 0; i < back.size(); ++i) {
    if (i != 5 && i != 128 + 70 && i != 256 + 127) {
      ASSERT_EQ(back[i], 0.0f) << i;
    }
  }
}

}  // namespace
