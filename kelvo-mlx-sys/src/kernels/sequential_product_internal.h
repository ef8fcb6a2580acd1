// The sequential-order product's builds (sequential_product.cpp portable and the split,
// sequential_product_avx2.cpp with AVX2 flags), both without contraction.
#pragma once

#include <cstdint>

#include "kelvo_mlx_sys/sequential_product.h"

namespace kelvo_mlx_sys::sequential_internal {
namespace {  // each build keeps its own copy

// Rows [begin, end), columns [j0, j1), one element at a time in the product's order.
inline void rows_scalar(const SequentialProductArgs& p, int64_t begin, int64_t end, int64_t j0, int64_t j1) {
  for (int64_t i = begin; i < end; ++i) {
    const float* a = p.a + i * p.k;
    float* c = p.c + i * p.n;
    for (int64_t j = j0; j < j1; ++j) {
      float acc = 0.0f;
      for (int64_t l = 0; l < p.k; ++l) {
        const float product = a[l] * p.b[l * p.n + j];
        acc = acc + product;
      }
      c[j] = acc;
    }
  }
}

}  // namespace

void sequential_rows_avx2(const SequentialProductArgs& p, int64_t begin, int64_t end);

}  // namespace kelvo_mlx_sys::sequential_internal
