// Dot products of the detector network in one fixed order, so that every kernel gives the same
// bits. For n >= 16: four 4-lane accumulators; element 4q + j of each 16-element block goes by
// fused multiply-add into lane j of accumulator q. Each accumulator reduces as
// (l0 + l1) + (l2 + l3), the four results as ((r0 + r1) + r2) + r3, and the n mod 16 leftover
// elements are added in order by fused multiply-add. For n < 16: a plain fused multiply-add
// chain from zero.
#pragma once

#include <cstddef>

namespace kelvo_vad::detail {

// out[r] = dot(w + r * row_stride, x, n) for r in 0 ... rows - 1.
using DotRowsFn = void (*)(const float* w, size_t row_stride, size_t rows, const float* x,
                           size_t n, float* out);

// The reference: defines the order above with std::fma.
void dot_rows_ref(const float* w, size_t row_stride, size_t rows, const float* x, size_t n,
                  float* out);
// AVX2 + FMA (dot_avx2.cpp, built with those flags); call only when the CPU has both.
void dot_rows_avx2(const float* w, size_t row_stride, size_t rows, const float* x, size_t n,
                   float* out);

}  // namespace kelvo_vad::detail
