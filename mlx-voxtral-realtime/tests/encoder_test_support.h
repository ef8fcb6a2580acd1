// Small weight files for the runtime's tests: 4-bit affine and MXFP8 tensors with known values,
// written with the safetensors writer of the test support, and a matching configuration.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"

namespace draft_test {

using kelvo_testsupport::TensorData;

// Shifts the value out low byte first, so the bytes are little-endian, as safetensors expects,
// whatever the host's byte order.
inline void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The element count is not checked against the shape, so callers must pass as many values as the
// shape's product.
inline TensorData bf16(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values) {
  TensorData t{name, "BF16", std::move(shape), {}};
  for (float x : values) {
    const uint16_t b = kelvo_testsupport::float_to_bf16(x);
    t.bytes.push_back(static_cast<char>(b & 0xFF));
    t.bytes.push_back(static_cast<char>(b >> 8));
  }
  return t;
}

// A BF16 value is the upper half of a float32, so shifting it up by 16 bits widens it exactly.
// This gives the number a reader of the stored tensor sees.
inline float bf16_round(float x) {
  const uint32_t bits = static_cast<uint32_t>(kelvo_testsupport::float_to_bf16(x)) << 16;
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

// A 4-bit affine matrix with random codes, its dense values kept for reference products.
struct Q4Matrix {
  // Also carries the MXFP8 matrices of make_mxfp8, not only 4-bit ones.
  int rows = 0;
  int cols = 0;
  std::vector<float> dense;  // row-major [rows, cols], the exact dequantised values
  std::vector<TensorData> tensors;
};

// cols must be a multiple of both group and 8: eight codes fill one word, and a partial last group
// would index into the next row's scales.
inline Q4Matrix make_q4(std::mt19937& rng, const std::string& name, int rows, int cols, int group = 32) {
  Q4Matrix m{rows, cols, std::vector<float>(static_cast<size_t>(rows) * cols), {}};
  std::uniform_int_distribution<uint32_t> code(0, 15);
  std::uniform_real_distribution<float> scale(0.004f, 0.02f);
  const int groups = cols / group;
  std::vector<float> scales(static_cast<size_t>(rows) * groups), biases(scales.size());
  for (size_t g = 0; g < scales.size(); ++g) {
    // Rounded before use, so the dense values come from the same scales and biases that are
    // stored.
    scales[g] = bf16_round(scale(rng));
    // Centres codes 0 to 15 on zero: a scale of 0.015625 gives a bias of -0.1171875, so the values
    // run from -0.1171875 to 0.1171875.
    biases[g] = bf16_round(-7.5f * scales[g]);
  }
  TensorData w{name + ".weight", "U32", {rows, cols / 8}, {}};
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; c += 8) {
      uint32_t word = 0;
      for (int j = 0; j < 8; ++j) {
        const uint32_t q = code(rng);
        // The lowest column takes the lowest four bits: codes 1, 2 and then zeros pack to 0x21.
        word |= q << (4 * j);
        const size_t g = static_cast<size_t>(r) * groups + (c + j) / group;
        m.dense[static_cast<size_t>(r) * cols + c + j] = scales[g] * static_cast<float>(q) + biases[g];
      }
      put_u32(w.bytes, word);
    }
  }
  m.tensors.push_back(std::move(w));
  m.tensors.push_back(bf16(name + ".scales", {rows, groups}, scales));
  m.tensors.push_back(bf16(name + ".biases", {rows, groups}, biases));
  return m;
}

// FP8 E4M3 value of a code (no NaN codes are made here).
inline float fp8_e4m3(uint8_t code) {
  const int sign = code >> 7, exp = (code >> 3) & 0xF, man = code & 7;
  // Exponent 0 is subnormal, without the implicit one. Otherwise the bias is 7: 0x38 gives 1.0 and
  // 0x37 gives 0.9375.
  const float v = exp == 0 ? std::ldexp(static_cast<float>(man) / 8.0f, -6)
                           : std::ldexp(1.0f + static_cast<float>(man) / 8.0f, exp - 7);
  return sign ? -v : v;
}

// An MXFP8 matrix with random codes below 1 in magnitude and scale 2^(e - 127).
inline Q4Matrix make_mxfp8(std::mt19937& rng, const std::string& name, int rows, int cols, uint8_t scale_code = 123) {
  Q4Matrix m{rows, cols, std::vector<float>(static_cast<size_t>(rows) * cols), {}};
  TensorData w{name + ".weight", "U32", {rows, cols / 4}, {}};
  // The default code 123 gives 2^-4, or 0.0625.
  const float scale = std::ldexp(1.0f, static_cast<int>(scale_code) - 127);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; c += 4) {
      uint32_t word = 0;
      for (int j = 0; j < 4; ++j) {
        // The remainder keeps the magnitude bits at 0x37 or below, and a separate draw sets the
        // sign in bit 7.
        const auto code = static_cast<uint8_t>((rng() % 0x38) | ((rng() & 1) << 7));
        word |= static_cast<uint32_t>(code) << (8 * j);
        m.dense[static_cast<size_t>(r) * cols + c + j] = fp8_e4m3(code) * scale;
      }
      put_u32(w.bytes, word);
    }
  }
  m.tensors.push_back(std::move(w));
  // Every block of 32 columns gets the same scale byte, which is why one scale serves all the
  // dense values.
  m.tensors.push_back(TensorData{name + ".scales", "U8", {rows, cols / 32},
                                 std::string(static_cast<size_t>(rows) * (cols / 32), static_cast<char>(scale_code))});
  return m;
}

inline mlx_voxtral_realtime::config::ModelConfigSummary quant_summary(uint64_t bits, uint64_t group,
                                                                      const std::string& mode) {
  mlx_voxtral_realtime::config::ModelConfigSummary s;
  s.quantization_bits = bits;
  s.quantization_group_size = group;
  s.quantization_mode = mode;
  return s;
}

}  // namespace draft_test
