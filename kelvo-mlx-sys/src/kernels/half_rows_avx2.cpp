// Rows of half values to float32 with F16C (this file is built with AVX2/FMA/F16C flags and is
// only called when the CPU has them). The conversion is exact, so results equal the portable
// conversion bit for bit.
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

}  // namespace kelvo_mlx_sys::native_internal
