// AVX2 + FMA dot products in the order of dot.h. Lanes 0-7 of `lo` are accumulators 0 and 1,
// lanes 0-7 of `hi` accumulators 2 and 3; four rows run side by side so that the FMA chains
// overlap. Built with -mavx2 -mfma; called only after the CPU check.
#include <immintrin.h>

#include <cmath>

#include "dot.h"

namespace kelvo_vad::detail {

namespace {

// ((r0 + r1) + r2) + r3 with rq = (l0 + l1) + (l2 + l3) of accumulator q.
inline float reduce(__m256 lo, __m256 hi) {
  alignas(32) float l[8];
  alignas(32) float h[8];
  _mm256_store_ps(l, lo);
  _mm256_store_ps(h, hi);
  const float r0 = (l[0] + l[1]) + (l[2] + l[3]);
  const float r1 = (l[4] + l[5]) + (l[6] + l[7]);
  const float r2 = (h[0] + h[1]) + (h[2] + h[3]);
  const float r3 = (h[4] + h[5]) + (h[6] + h[7]);
  return ((r0 + r1) + r2) + r3;
}

// The same sums for four rows at once: each horizontal add adds the same two values as the
// scalar form above, so every row gets its bits. After the two rounds over the rows' `lo`
// halves, lane q of `a` holds r0 of row q and lane 4 + q its r1; `b` holds r2 and r3 likewise.
inline __m128 reduce4(__m256 lo0, __m256 hi0, __m256 lo1, __m256 hi1, __m256 lo2, __m256 hi2,
                      __m256 lo3, __m256 hi3) {
  const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(lo0, lo1), _mm256_hadd_ps(lo2, lo3));
  const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(hi0, hi1), _mm256_hadd_ps(hi2, hi3));
  const __m128 r01 = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 r012 = _mm_add_ps(r01, _mm256_castps256_ps128(b));
  return _mm_add_ps(r012, _mm256_extractf128_ps(b, 1));
}

inline float tail(const float* a, const float* b, size_t from, size_t n, float sum) {
  for (size_t i = from; i < n; ++i) sum = std::fma(a[i], b[i], sum);
  return sum;
}

void dot4(const float* w, size_t row_stride, const float* x, size_t n, float* out) {
  const float* w0 = w;
  const float* w1 = w + row_stride;
  const float* w2 = w + 2 * row_stride;
  const float* w3 = w + 3 * row_stride;
  __m256 lo0 = _mm256_setzero_ps(), hi0 = _mm256_setzero_ps();
  __m256 lo1 = _mm256_setzero_ps(), hi1 = _mm256_setzero_ps();
  __m256 lo2 = _mm256_setzero_ps(), hi2 = _mm256_setzero_ps();
  __m256 lo3 = _mm256_setzero_ps(), hi3 = _mm256_setzero_ps();
  const size_t end = n / 16 * 16;
  for (size_t i = 0; i < end; i += 16) {
    const __m256 xl = _mm256_loadu_ps(x + i);
    const __m256 xh = _mm256_loadu_ps(x + i + 8);
    lo0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + i), xl, lo0);
    hi0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + i + 8), xh, hi0);
    lo1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + i), xl, lo1);
    hi1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + i + 8), xh, hi1);
    lo2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + i), xl, lo2);
    hi2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + i + 8), xh, hi2);
    lo3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + i), xl, lo3);
    hi3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + i + 8), xh, hi3);
  }
  alignas(16) float r[4];
  _mm_store_ps(r, reduce4(lo0, hi0, lo1, hi1, lo2, hi2, lo3, hi3));
  out[0] = tail(w0, x, end, n, r[0]);
  out[1] = tail(w1, x, end, n, r[1]);
  out[2] = tail(w2, x, end, n, r[2]);
  out[3] = tail(w3, x, end, n, r[3]);
}

float dot1(const float* a, const float* x, size_t n) {
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  const size_t end = n / 16 * 16;
  for (size_t i = 0; i < end; i += 16) {
    lo = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(x + i), lo);
    hi = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(x + i + 8), hi);
  }
  return tail(a, x, end, n, reduce(lo, hi));
}

}  // namespace

void dot_rows_avx2(const float* w, size_t row_stride, size_t rows, const float* x, size_t n,
                   float* out) {
  if (n < 16) {
    for (size_t r = 0; r < rows; ++r) out[r] = tail(w + r * row_stride, x, 0, n, 0.0f);
    return;
  }
  size_t r = 0;
  for (; r + 4 <= rows; r += 4) dot4(w + r * row_stride, row_stride, x, n, out + r);
  for (; r < rows; ++r) out[r] = dot1(w + r * row_stride, x, n);
}

}  // namespace kelvo_vad::detail
