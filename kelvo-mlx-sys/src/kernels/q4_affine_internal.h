// Shared pieces of the 4-bit affine kernels. Included by files built with different ISA flags:
// everything defined here has internal linkage, so no SIMD-compiled copy can stand in for the
// portable one.
#pragma once

#include <cstdint>
#include <cstring>

#include "half_float.h"
#include "kelvo_mlx_sys/q4_affine.h"

namespace kelvo_mlx_sys::q4_internal {

namespace {

inline float bf16_to_f32(uint16_t h) {
  const uint32_t bits = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The type fixed at compile time, for the SIMD loops.
template <ScaleType T>
inline float load_param_t(const void* base, int64_t i) {
  if constexpr (T == ScaleType::F32) {
    return static_cast<const float*>(base)[i];
  } else if constexpr (T == ScaleType::F16) {
    return native_internal::half_to_float(static_cast<const uint16_t*>(base)[i]);
  } else {
    return bf16_to_f32(static_cast<const uint16_t*>(base)[i]);
  }
}

inline float load_param(const void* base, ScaleType type, int64_t i) {
  switch (type) {
    case ScaleType::F32:
      return static_cast<const float*>(base)[i];
    case ScaleType::F16:
      return native_internal::half_to_float(static_cast<const uint16_t*>(base)[i]);
    case ScaleType::BF16:
      return bf16_to_f32(static_cast<const uint16_t*>(base)[i]);
  }
  return 0.0f;
}

}  // namespace

// The AVX-512 kernel's input layout: per input row, in_dim floats where every block of 32
// columns is stored as its 16 even columns then its 16 odd columns (the order in which the low
// and high nibbles of 16 packed bytes come out), followed by one column sum per group (summed in
// column order). Row stride: in_dim + in_dim / group_size floats. Defined in the portable file;
// needs group_size a multiple of 32. (The AVX2 kernel keeps its own layout in its file.)
size_t interleaved_prepared_floats(int32_t n_rows, int64_t in_dim, int32_t group_size);
void interleaved32_prepare(const float* x, int64_t ldx, int32_t n_rows, int64_t in_dim,
                           int32_t group_size, float* prepared);
inline int64_t interleaved_row_stride(int64_t in_dim, int32_t group_size) {
  return in_dim + in_dim / group_size;
}
bool group_multiple_of_32(int32_t group_size);

extern const Q4AffineKernel kQ4AffineReference;
extern const Q4AffineKernel kQ4AffineAvx2;
extern const Q4AffineKernel kQ4AffineAvx512;

}  // namespace kelvo_mlx_sys::q4_internal
