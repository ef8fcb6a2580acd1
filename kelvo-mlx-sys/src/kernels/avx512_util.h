// Small AVX-512 helpers shared by the refined-model kernels. Only included by files built with
// AVX-512 flags; internal linkage.
#pragma once

#include <immintrin.h>

#include "avx2_util.h"

namespace kelvo_mlx_sys::avx512_internal {

namespace {

// Upper eight lanes onto the lower eight, then the AVX2 sum.
inline float hsum16(__m512 v) {
  const __m256 lo = _mm512_castps512_ps256(v);
  const __m256 hi = _mm512_castps512_ps256(_mm512_shuffle_f32x4(v, v, 0xee));
  return avx2_internal::hsum8(_mm256_add_ps(lo, hi));
}

}  // namespace

}  // namespace kelvo_mlx_sys::avx512_internal
