/*
 * Computes each row's dot product with scalar std::fma in the order that dot.h fixes, so its
 * results are the bits a vector kernel has to reproduce.
 */
#include <cmath>

#include "dot.h"

namespace kelvo_vad::detail {

namespace {

float dot_ref(const float* a, const float* b, size_t n) {
  if (n < 16) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum = std::fma(a[i], b[i], sum);
    return sum;
  }
  float acc[4][4] = {};
  const size_t blocks = n / 16;
  for (size_t blk = 0; blk < blocks; ++blk) {
    const float* pa = a + blk * 16;
    const float* pb = b + blk * 16;
    for (size_t q = 0; q < 4; ++q) {
      for (size_t j = 0; j < 4; ++j) acc[q][j] = std::fma(pa[4 * q + j], pb[4 * q + j], acc[q][j]);
    }
  }
  float r[4];
  for (size_t q = 0; q < 4; ++q) r[q] = (acc[q][0] + acc[q][1]) + (acc[q][2] + acc[q][3]);
  float sum = ((r[0] + r[1]) + r[2]) + r[3];
  // With n = 37, blocks is 2: the lanes take elements 0 to 31, and elements 32 to 36 are chained
  // onto the reduced sum here.
  for (size_t i = blocks * 16; i < n; ++i) sum = std::fma(a[i], b[i], sum);
  return sum;
}

}  // namespace

void dot_rows_ref(const float* w, size_t row_stride, size_t rows, const float* x, size_t n,
                  float* out) {
  for (size_t r = 0; r < rows; ++r) out[r] = dot_ref(w + r * row_stride, x, n);
}

}  // namespace kelvo_vad::detail
