// Shared pieces of the F16/BF16 dense kernels. Included by files built with different ISA flags:
// everything defined here has internal linkage or is only declared.
#pragma once

#include <cstdint>

#include "kelvo_mlx_sys/half_dense.h"
#include "q4_affine_internal.h"
#include "refined_product.h"

namespace kelvo_mlx_sys::half_dense_internal {

namespace {

inline float weight_value(HalfType type, uint16_t v) {
  return type == HalfType::F16 ? native_internal::half_to_float(v) : q4_internal::bf16_to_f32(v);
}

}  // namespace

extern const HalfDenseKernel kHalfDenseReference;
extern const HalfDenseKernel kHalfDenseAvx2;
extern const HalfDenseKernel kHalfDenseAvx512;

// The AVX2 panel decoder, which the AVX-512 variant reuses.
void avx2_decode_panel(const void* weights, int64_t row0, int32_t n, float* panel, int64_t ldp);

}  // namespace kelvo_mlx_sys::half_dense_internal
