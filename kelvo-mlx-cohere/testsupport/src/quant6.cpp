/*
 * Converts between float matrices and packed 6-bit codes with one scale and bias per group.
 * quantize_6bit picks the float16 scale and bias of each 64-value group, turns values into codes
 * and hands them to pack_6bit_ref; dequantize_6bit_ref reverses this through unpack_6bit_ref. The
 * packer and unpacker must agree on the same bit positions, and the two float16 helpers carry raw
 * bit patterns so the results can be stored as plain integers.
 */
#include "kelvo_mlx_cohere_testsupport/quant6.h"

#include <mlx/types/half_types.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace kelvo_testsupport {

uint16_t float_to_f16(float value) {
  const mlx::core::float16_t h(value);
  uint16_t bits;
  static_assert(sizeof(h) == 2);
  // Copies the representation, not the number: 1.0 must come out as 0x3C00, where a numeric cast
  // would give 1.
  std::memcpy(&bits, &h, 2);
  return bits;
}

float f16_to_float(uint16_t bits) {
  mlx::core::float16_t h;
  std::memcpy(&h, &bits, 2);
  return static_cast<float>(h);
}

std::vector<uint32_t> pack_6bit_ref(const std::vector<uint8_t>& codes, int rows, int cols) {
  assert(cols % kQ6GroupSize == 0);
  const int words_per_row = cols / kQ6GroupSize * kQ6WordsPerGroup;
  std::vector<uint32_t> words(static_cast<size_t>(rows) * words_per_row, 0);
  for (int r = 0; r < rows; ++r) {
    uint32_t* row = words.data() + static_cast<size_t>(r) * words_per_row;
    for (int j = 0; j < cols; ++j) {
      // The mask keeps an oversized code from spilling into its neighbour's bits.
      const uint32_t code = codes[static_cast<size_t>(r) * cols + j] & 63u;
      const int bit = 6 * j;
      row[bit / 32] |= code << (bit % 32);
      // A code starting at offset 26 still ends exactly at bit 32; beyond that its top bits go
      // into the next word. Code 5 starts at bit 30, so 2 bits land in word 0 and 4 in word 1. The
      // last code of a group starts at offset 26 of word 11, so this never writes past the row.
      if (bit % 32 > 26) row[bit / 32 + 1] |= code >> (32 - bit % 32);
    }
  }
  return words;
}

uint8_t unpack_6bit_ref(const std::vector<uint32_t>& words, int cols, int row, int col) {
  const size_t words_per_row = static_cast<size_t>(cols) / kQ6GroupSize * kQ6WordsPerGroup;
  const uint32_t* w = words.data() + static_cast<size_t>(row) * words_per_row;
  const int bit = 6 * col;
  uint64_t pair = w[bit / 32];
  // The next word is read only when the code straddles, so the last code of the matrix never reads
  // beyond the vector.
  if (bit % 32 > 26) pair |= static_cast<uint64_t>(w[bit / 32 + 1]) << 32;
  return static_cast<uint8_t>((pair >> (bit % 32)) & 63u);
}

Quantized6Data quantize_6bit(const std::vector<float>& values, int rows, int cols) {
  assert(cols % kQ6GroupSize == 0);
  Quantized6Data q;
  q.rows = rows;
  q.cols = cols;
  const int groups = cols / kQ6GroupSize;
  std::vector<uint8_t> codes(values.size());
  q.scales.resize(static_cast<size_t>(rows) * groups);
  q.biases.resize(q.scales.size());
  for (int r = 0; r < rows; ++r) {
    for (int g = 0; g < groups; ++g) {
      const float* v = values.data() + static_cast<size_t>(r) * cols + g * kQ6GroupSize;
      const auto [lo, hi] = std::minmax_element(v, v + kQ6GroupSize);
      const uint16_t bias = float_to_f16(*lo);
      const uint16_t scale = float_to_f16((*hi - *lo) / 63.0f);
      // Codes are computed from the rounded scale and bias, the same numbers the decoder will use.
      // A group from 0 to 126 has scale 2, so 7 gives 3.5, becomes code 4 and decodes to 8.
      const float b = f16_to_float(bias);
      const float s = f16_to_float(scale);
      for (int k = 0; k < kQ6GroupSize; ++k) {
        // The scale is also 0 when a tiny range rounds away in float16, and dividing by it must be
        // avoided.
        const float code = s == 0.0f ? 0.0f : std::nearbyint((v[k] - b) / s);
        codes[static_cast<size_t>(r) * cols + g * kQ6GroupSize + k] =
            static_cast<uint8_t>(std::clamp(code, 0.0f, 63.0f));
      }
      q.scales[static_cast<size_t>(r) * groups + g] = scale;
      q.biases[static_cast<size_t>(r) * groups + g] = bias;
    }
  }
  q.words = pack_6bit_ref(codes, rows, cols);
  return q;
}

std::vector<float> dequantize_6bit_ref(const Quantized6Data& q) {
  const int groups = q.cols / kQ6GroupSize;
  std::vector<float> out(static_cast<size_t>(q.rows) * q.cols);
  for (int r = 0; r < q.rows; ++r) {
    for (int j = 0; j < q.cols; ++j) {
      // Groups are numbered across rows: in a matrix 128 wide, row 1, column 70 uses group 1 * 2 +
      // 1 = 3.
      const size_t g = static_cast<size_t>(r) * groups + j / kQ6GroupSize;
      out[static_cast<size_t>(r) * q.cols + j] =
          f16_to_float(q.scales[g]) * unpack_6bit_ref(q.words, q.cols, r, j) + f16_to_float(q.biases[g]);
    }
  }
  return out;
}

}  // namespace kelvo_testsupport
