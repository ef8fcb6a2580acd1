// Several refined-model products as one pool job: the q/k/v and position projections of an
// encoder layer, or any products that would otherwise run one after another with a barrier
// between them. Each matrix keeps its own storage (nothing is joined into a copy), inputs shared
// by several parts are laid out once, and each part's output is the same bits as its own
// q6_affine_matmul or half_dense_matmul followed by rows_apply (AddBias or AddBiasSilu), for any
// thread count.
//
// Thread safety: any thread may call it (never a pool thread).
#pragma once

#include <cstdint>
#include <functional>
#include <variant>

#include "kelvo/result.h"
#include "kelvo_mlx_sys/half_dense.h"
#include "kelvo_mlx_sys/q6_affine.h"

namespace kelvo_mlx_sys {

// Columns per block of the blocked row layout.
inline constexpr int64_t kRefinedDepthBlock = 1280;

// Rows of floats are laid out plainly (column c of row m at m * ld + c) or, with a non-zero
// block_stride, in blocks of kRefinedDepthBlock columns: column c of row m at
// (c / kRefinedDepthBlock) * block_stride + m * ld + c % kRefinedDepthBlock. The products read
// an input wider than one block fastest in blocks, each block's slice of rows together (a Zen 3
// core, 438 x 5120 -> 1280: 67 -> 77 GFLOP/s against the same rows plainly laid out), and any
// product can write its output so, for a wider product after it.
inline int64_t refined_row_offset(int64_t m, int64_t c, int64_t ld, int64_t block_stride) {
  return block_stride == 0 ? m * ld + c
                           : (c / kRefinedDepthBlock) * block_stride + m * ld + c % kRefinedDepthBlock;
}

// One product: out[m, r] = x[m, ...] · W[r] (+ bias[r] when bias is set, then silu(...) when
// silu is set) for m < n_rows, r < the matrix's out_dim, x's and out's elements placed by
// refined_row_offset with (ldx, x_block_stride) and (ldo, out_block_stride). The weights are read
// in place and must outlive the call.
struct RefinedProductPart {
  std::variant<const Q6AffineWeights*, const HalfDenseWeights*> w;
  const float* x = nullptr;
  int64_t ldx = 0;
  int64_t n_rows = 0;
  float* out = nullptr;
  int64_t ldo = 0;
  // 0: plain rows. Else at least n_rows × ld: the blocks do not overlap.
  int64_t x_block_stride = 0;
  int64_t out_block_stride = 0;
  const float* bias = nullptr;
  bool silu = false;
  // When set, called once for each of a fixed set of ranges of input rows (covering them all)
  // as soon as every output of those rows is written, on the thread that wrote the last: a
  // row-wise step that follows the product (a residual and norm) runs in the same job. It must
  // not use the pool, and its result must not depend on the ranges.
  const std::function<void(int64_t row_begin, int64_t row_end)>* rows_done = nullptr;
};

// Runs the parts on at most `n_threads` threads (0: the device's refined share, fewer for small
// products). Parts of at most kRefinedMatvecMaxRows input rows run one after another on the
// matrix-vector path. Errors: a part's own ("q6_affine_matmul params", "half_dense_matmul
// params"), before anything runs.
kelvo::Status refined_matmul_parts(const RefinedProductPart* parts, int n_parts, int n_threads = 0);

// The row stride (in floats) of an input of `in_dim` columns that the products read in place,
// without laying it out first, when its first row starts on a 64-byte boundary and in_dim is a
// multiple of 16. Any other stride gives the same bits after a copy.
int64_t refined_input_stride(int64_t in_dim);

// The layout in which the products read `n_rows` rows of `in_dim` columns (a multiple of 16) in
// place, starting on a 64-byte boundary: plain rows refined_input_stride(in_dim) apart up to one
// block's width, in blocks beyond it. `floats` is the buffer it needs. Any other layout gives the
// same bits after a copy.
struct RefinedRowLayout {
  int64_t ld = 0;
  int64_t block_stride = 0;
  int64_t floats = 0;
};
RefinedRowLayout refined_input_layout(int64_t in_dim, int64_t n_rows);

}  // namespace kelvo_mlx_sys
