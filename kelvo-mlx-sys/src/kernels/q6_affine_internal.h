// Shared pieces of the 6-bit affine kernels. Included by files built with different ISA flags:
// everything defined here has internal linkage or is only declared.
#pragma once

#include <cstdint>

#include "kelvo_mlx_sys/q6_affine.h"
#include "q4_affine_internal.h"
#include "refined_product.h"

namespace kelvo_mlx_sys::q6_internal {

namespace {

inline int64_t row_bytes(int64_t in_dim) { return in_dim * 3 / 4; }

// Column c of a packed row: the 6 bits at bit 6 * (c % 4) of the 24-bit word c / 4.
inline int unpack6(const uint8_t* row, int64_t c) {
  const uint8_t* p = row + (c / 4) * 3;
  const uint32_t word = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  return static_cast<int>((word >> (6 * (c % 4))) & 63);
}

}  // namespace

extern const Q6AffineKernel kQ6AffineReference;
extern const Q6AffineKernel kQ6AffineAvx2;
extern const Q6AffineKernel kQ6AffineAvx512;

// The AVX2 panel decoder, which the AVX-512 variant reuses.
void avx2_decode_panel(const void* weights, int64_t row0, int32_t n, float* panel, int64_t ldp);

}  // namespace kelvo_mlx_sys::q6_internal
