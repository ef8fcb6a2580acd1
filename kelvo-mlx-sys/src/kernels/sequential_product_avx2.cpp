// The sequential-order product built with AVX2 (AVX2/FMA/F16C flags plus -ffp-contract=off; only
// called when the CPU has them): separate multiplies and adds, so the bits are the portable
// build's.
#include <immintrin.h>

#include "sequential_product_internal.h"

namespace kelvo_mlx_sys::sequential_internal {

namespace {

// Rows [r, r + R) and columns [j, j + 16): 2R accumulators over the whole of k.
template <int R>
void tile16(const SequentialProductArgs& p, int64_t r, int64_t j) {
  __m256 lo[R], hi[R];
  for (int i = 0; i < R; ++i) lo[i] = hi[i] = _mm256_setzero_ps();
  const float* b = p.b + j;
  for (int64_t l = 0; l < p.k; ++l, b += p.n) {
    const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
    for (int i = 0; i < R; ++i) {
      const __m256 t = _mm256_set1_ps(p.a[(r + i) * p.k + l]);
      lo[i] = _mm256_add_ps(lo[i], _mm256_mul_ps(t, b0));
      hi[i] = _mm256_add_ps(hi[i], _mm256_mul_ps(t, b1));
    }
  }
  for (int i = 0; i < R; ++i) {
    _mm256_storeu_ps(p.c + (r + i) * p.n + j, lo[i]);
    _mm256_storeu_ps(p.c + (r + i) * p.n + j + 8, hi[i]);
  }
}

template <int R>
void rows_avx2(const SequentialProductArgs& p, int64_t r) {
  int64_t j = 0;
  for (; j + 16 <= p.n; j += 16) tile16<R>(p, r, j);
  if (j < p.n) rows_scalar(p, r, r + R, j, p.n);
}

}  // namespace

void sequential_rows_avx2(const SequentialProductArgs& p, int64_t begin, int64_t end) {
  int64_t r = begin;
  for (; r + 4 <= end; r += 4) rows_avx2<4>(p, r);
  for (; r < end; ++r) rows_avx2<1>(p, r);
}

}  // namespace kelvo_mlx_sys::sequential_internal
