// The float32 product C = A B in the summation order of a plain triple loop: every element is
// (((0 + a[i][0] b[0][j]) + a[i][1] b[1][j]) + ...), each product rounded to float before it is
// added, the terms in increasing k. This is what the reference BLAS sgemm that MLX's CPU matmul
// calls computes (no blocking over k, no fused multiply-add), so the result has MLX's bits; here
// it runs on the device's pool with the products of four rows and sixteen columns in registers.
//
// Every element is computed by one task in that one order: the same bits for any thread count,
// and for the portable and the AVX2 builds (no contraction).
#pragma once

#include <cstdint>

namespace kelvo_mlx_sys {

// Row-contiguous float32: a [m, k], b [k, n], c [m, n] (written, not read).
struct SequentialProductArgs {
  const float* a = nullptr;
  const float* b = nullptr;
  float* c = nullptr;
  int64_t m = 0, k = 0, n = 0;
};

void sequential_product_ref(const SequentialProductArgs& p);
// The best build (portable under KELVO_MLX_FORCE_REFERENCE=1), rows split over `n_threads`
// (0: the device's default).
void sequential_product(const SequentialProductArgs& p, int n_threads = 0);

}  // namespace kelvo_mlx_sys
