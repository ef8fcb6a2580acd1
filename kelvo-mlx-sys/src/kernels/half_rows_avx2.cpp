// Rows between half and float32 with F16C (this file is built with AVX2/FMA/F16C flags and is
// only called when the CPU has them). Half to float is exact; float to half rounds to nearest
// even as float_to_half does, and NaNs become float_to_half's quiet NaN (0x7e00 with the sign),
// so both give the portable conversions' bits.
#include <immintrin.h>

#include <cstdint>

#include "native_common.h"

namespace kelvo_mlx_sys::native_internal {

void half_to_float_row_avx2(const uint16_t* src, float* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) dst[i] = half_to_float(src[i]);
}

void float_to_half_row_avx2(const float* src, uint16_t* dst, int64_t n) {
  const __m128i quiet_nan = _mm_set1_epi16(0x7e00);
  const __m128i sign_mask = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(src + i);
    __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
    const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
    if (_mm256_movemask_ps(nan) != 0) {
      // The lanes' NaN flags as 16-bit masks, and the portable result for those lanes.
      const __m256i wide = _mm256_castps_si256(nan);
      const __m128i mask16 =
          _mm_packs_epi32(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
      const __m128i fixed = _mm_or_si128(_mm_and_si128(h, sign_mask), quiet_nan);
      h = _mm_blendv_epi8(h, fixed, mask16);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  for (; i < n; ++i) dst[i] = float_to_half(src[i]);
}

}  // namespace kelvo_mlx_sys::native_internal
