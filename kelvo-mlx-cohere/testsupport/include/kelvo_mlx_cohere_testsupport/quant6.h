// MLX's 6-bit affine quantisation, group 64, as the refined model's weight files hold it: the
// plain reference of the bit layout and a quantiser for building test weights.
//
// Layout of one row of codes: code j occupies bits 6j .. 6j+5 of the row's bit stream, least
// significant bit first, the stream cut into little-endian 32-bit words (so 16 codes fill 3
// words, a group of 64 codes 12 words, and a code may straddle two words). Value j of a row is
// scale[g] x code + bias[g] with g = j / 64; scales and biases are float16.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvo_testsupport {

inline constexpr int kQ6GroupSize = 64;
inline constexpr int kQ6WordsPerGroup = 12;

struct Quantized6Data {
  int rows = 0;
  int cols = 0;                  // input width, a multiple of 64
  std::vector<uint32_t> words;   // [rows, cols / 64 * 12]
  std::vector<uint16_t> scales;  // float16 bits, [rows, cols / 64]
  std::vector<uint16_t> biases;  // float16 bits, [rows, cols / 64]
};

// Packs row-major codes (each < 64) of a [rows, cols] matrix; cols a multiple of 64.
std::vector<uint32_t> pack_6bit_ref(const std::vector<uint8_t>& codes, int rows, int cols);
// Code (row, col) of packed words of a matrix `cols` wide.
uint8_t unpack_6bit_ref(const std::vector<uint32_t>& words, int cols, int row, int col);

// Affine per group: bias = the group's minimum, scale = (max - min) / 63 (both rounded to
// float16 first), code = round((v - bias) / scale) clamped to 0..63; scale 0 when the group is
// constant. A group of 0 and 63 x 2^k is exact.
Quantized6Data quantize_6bit(const std::vector<float>& values, int rows, int cols);

// scale x code + bias for every element, row-major.
std::vector<float> dequantize_6bit_ref(const Quantized6Data& q);

uint16_t float_to_f16(float value);
float f16_to_float(uint16_t bits);

}  // namespace kelvo_testsupport
