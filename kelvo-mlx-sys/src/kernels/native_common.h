// Shared pieces of the native decoder kernels: half-precision loads and stores (over the scalar
// conversions of half_float.h) and the element type of a kernel. Everything here has internal
// linkage.
#pragma once

#include <cstdint>
#include <vector>

#include "half_float.h"

namespace kelvo_mlx_sys::native_internal {

namespace {

enum class Act { F32, F16 };

template <Act A>
inline float load(const void* base, int64_t i) {
  if constexpr (A == Act::F32) {
    return static_cast<const float*>(base)[i];
  } else {
    return half_to_float(static_cast<const uint16_t*>(base)[i]);
  }
}

template <Act A>
inline void store(void* base, int64_t i, float v) {
  if constexpr (A == Act::F32) {
    static_cast<float*>(base)[i] = v;
  } else {
    static_cast<uint16_t*>(base)[i] = float_to_half(v);
  }
}

// A value rounded as a store of this type would round it.
template <Act A>
inline float round_as(float v) {
  if constexpr (A == Act::F32) {
    return v;
  } else {
    return half_to_float(float_to_half(v));
  }
}

}  // namespace

// Exact conversion of n half values (F16C where the CPU has it).
void half_to_float_row(const uint16_t* src, float* dst, int64_t n);
// n floats rounded to half exactly as float_to_half rounds each (F16C where the CPU has it).
void float_to_half_row(const float* src, uint16_t* dst, int64_t n);

namespace {

// At least `n` floats of `buffer`, grown only, never cleared: for scratch that every user writes
// before it reads (allocating and zeroing it per call cost a percent of an encoder chunk).
inline float* scratch(std::vector<float>& buffer, size_t n) {
  if (buffer.size() < n) buffer.resize(n);
  return buffer.data();
}

// n elements of a row in the activation type as float32: the row itself for float32, else
// converted into `buffer` (n floats).
template <Act A>
inline const float* row_as_float(const void* base, int64_t offset, int64_t n, float* buffer) {
  if constexpr (A == Act::F32) {
    return static_cast<const float*>(base) + offset;
  } else {
    half_to_float_row(static_cast<const uint16_t*>(base) + offset, buffer, n);
    return buffer;
  }
}

// Stores n float32 values at element `offset` of a row in the activation type, rounding as
// store<A> does.
template <Act A>
inline void store_row(void* base, int64_t offset, const float* values, int64_t n) {
  if constexpr (A == Act::F32) {
    float* out = static_cast<float*>(base) + offset;
    for (int64_t i = 0; i < n; ++i) out[i] = values[i];
  } else {
    float_to_half_row(values, static_cast<uint16_t*>(base) + offset, n);
  }
}

}  // namespace

}  // namespace kelvo_mlx_sys::native_internal
