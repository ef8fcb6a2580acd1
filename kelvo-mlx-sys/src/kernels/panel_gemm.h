// The batched half of the refined model's products: a weight format decodes a panel of its
// matrix to float32 once, and a register-blocked FMA micro-kernel multiplies every input row by
// it. Any format that can write panels (6-bit affine, F16/BF16 dense) shares the micro-kernel and
// the driver below.
//
// Panel layout: kPanelWidth output rows (matrix rows) by kc input columns, stored column by
// column: panel[k * kPanelWidth + j] = W[row0 + j][col0 + k]; rows past the matrix are zero.
//
// Arithmetic per output element: one float32 chain over the columns in order, starting from 0
// (out = x[0] * w[0]; out += x[k] * w[k], fused on SIMD variants); a product split into column
// chunks continues the same chain through `out`, so the bits do not depend on the chunk, the
// thread count or the number of input rows.
//
// Included by files built with different ISA flags: everything defined here is either declared
// only or has internal linkage.
#pragma once

#include <cstdint>

#include "kelvo/result.h"

namespace kelvo_mlx_sys::panel_internal {

inline constexpr int kPanelWidth = 16;
// Columns decoded per pass: a 16 KiB panel stays in L1 while every input row goes over it.
inline constexpr int64_t kPanelColumns = 256;

struct PanelGemmKernel {
  const char* isa;
  // out[m * ldo + j] (m < n_rows, j < n_cols <= kPanelWidth) = (accumulate ? out : 0) +
  // sum over k < kc of x[m * ldx + k] * panel[k * kPanelWidth + j], in k order.
  void (*run)(const float* x, int64_t ldx, int64_t n_rows, const float* panel, int64_t kc,
              int32_t n_cols, float* out, int64_t ldo, bool accumulate);
};

extern const PanelGemmKernel kPanelGemmReference;
extern const PanelGemmKernel kPanelGemmAvx2;

// Writes the panel of matrix rows [row0, row0 + n) (n <= kPanelWidth) and columns
// [col0, col0 + kc) as laid out above. `weights` is the format's own description.
using DecodePanelFn = void (*)(const void* weights, int64_t row0, int32_t n, int64_t col0,
                               int64_t kc, float* panel);

// out[m * ldo + r] = sum_k x[m * ldx + k] * W[r][k] for every input row m < n_rows and matrix
// row r < out_dim, on `n_threads` threads of the device's pool. Tasks are fixed panels of
// kPanelWidth matrix rows, each decoded once per column chunk.
void blocked_product(const void* weights, DecodePanelFn decode, const PanelGemmKernel& gemm,
                     int64_t out_dim, int64_t in_dim, const float* x, int64_t ldx,
                     int64_t n_rows, float* out, int64_t ldo, int n_threads);

}  // namespace kelvo_mlx_sys::panel_internal
