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

// One product: out[m * ldo + r] = x[m * ldx ...] · W[r] (+ bias[r] when bias is set, then
// silu(...) when silu is set) for m < n_rows, r < the matrix's out_dim. The weights are read in
// place and must outlive the call.
struct RefinedProductPart {
  std::variant<const Q6AffineWeights*, const HalfDenseWeights*> w;
  const float* x = nullptr;
  int64_t ldx = 0;
  int64_t n_rows = 0;
  float* out = nullptr;
  int64_t ldo = 0;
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

}  // namespace kelvo_mlx_sys
