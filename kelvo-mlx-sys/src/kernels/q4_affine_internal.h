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

extern const Q4AffineKernel kQ4AffineReference;
extern const Q4AffineKernel kQ4AffineAvx2;
extern const Q4AffineKernel kQ4AffineAvx512;

}  // namespace kelvo_mlx_sys::q4_internal
