// Shared pieces of the int16-activation affine kernels (see int16_affine.h). Included by files
// built with different ISA flags: everything defined here has internal linkage.
//
// Prepared row (every kernel lays it out the same, so the bytes can be compared): for each group
// g of 32 columns, 32 int16 values at int16 offset 32g, in the order the kernel's weights unpack:
// with 4 bits the even columns of the group then the odd ones (low nibbles, then high ones), with
// 6 bits the columns in order; then the groups' scales sx (floats at 16G), then their column sums
// xs (floats at 17G), G = in_dim / 32. Rows are row_stride floats apart (a multiple of 8) from
// the first 32-byte boundary of the caller's buffer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kelvo_mlx_sys/int16_affine.h"

namespace kelvo_mlx_sys::i16_internal {

namespace {

inline int64_t groups_of(int64_t in_dim) { return in_dim / kI16Group; }

inline int64_t row_stride(int64_t in_dim) { return (18 * groups_of(in_dim) + 7) / 8 * 8; }

inline size_t prepared_floats(int32_t n_rows, int64_t in_dim, int32_t) {
  return static_cast<size_t>(n_rows) * static_cast<size_t>(row_stride(in_dim)) + 8;
}

template <typename F>
F* align32(F* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<F*>((a + 31) & ~uintptr_t{31});
}

// Where column c (0..31) of a group sits among the group's 32 values.
template <int Bits>
inline int slot(int c) {
  if constexpr (Bits == 4) {
    return (c % 2) * 16 + c / 2;
  } else {
    return c;
  }
}

constexpr float kI16Max = 32767.0f;

// The quantized value of x for a group whose inverse scale is inv: x * inv, kept within
// [-32767, 32767] (the comparisons as max_ps and min_ps make them, so a NaN becomes -32767), then
// rounded to the nearest integer, ties to even.
inline int16_t quantize(float x, float inv) {
  float v = x * inv;
  v = v > -kI16Max ? v : -kI16Max;
  v = v < kI16Max ? v : kI16Max;
  return static_cast<int16_t>(std::nearbyint(v));
}

// The column sum of a group in the fixed order every kernel uses: eight lanes of four columns
// each (lane j: ((x[j] + x[j + 8]) + x[j + 16]) + x[j + 24]), then the lanes j and j + 4, then
// j and j + 2, then 0 and 1.
inline float group_sum(const float* x) {
  float s[8];
  for (int j = 0; j < 8; ++j) s[j] = ((x[j] + x[j + 8]) + x[j + 16]) + x[j + 24];
  float h[4];
  for (int j = 0; j < 4; ++j) h[j] = s[j] + s[j + 4];
  const float k0 = h[0] + h[2];
  const float k1 = h[1] + h[3];
  return k0 + k1;
}

// The weights enter the integer sums centred: q - kCentre (-8..7 for 4 bits, -32..31 for 6), and
// the centre goes to the bias term with the float sums: sum w x = sw * sum (q - c) x + (bw + c * sw)
// * sum x. The quantization error of x is then weighted by |q - c| instead of q: half the error
// of uncentred weights (RMS 4.6 against 8.8 over 4-bit codes).
template <int Bits>
constexpr int kCentre = Bits == 4 ? 8 : 32;

// The bias of the centred weights.
template <int Bits>
inline float centred_bias(float sw, float bw) {
  return bw + static_cast<float>(kCentre<Bits>) * sw;
}

// One group's contribution to the running sum: s the exact sum of (q - c) * xq, bc the centred
// bias.
inline float fold(float acc, float sw, float bc, float sx, float xs, int32_t s) {
  const float t = (sw * sx) * static_cast<float>(s);
  const float u = bc * xs;
  return acc + (t + u);
}

}  // namespace

extern const Q4AffineKernel kQ4I16Reference;
extern const Q4AffineKernel kQ4I16Avx2;
extern const Q4AffineKernel kQ6I16Reference;
extern const Q4AffineKernel kQ6I16Avx2;

}  // namespace kelvo_mlx_sys::i16_internal
