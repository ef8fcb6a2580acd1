// The encoder stage kernels built with AVX2 (AVX2/FMA/F16C flags plus -ffp-contract=off; only
// called when the CPU has them). SwiGLU's exp is written out lane by lane in fast_exp's steps,
// so both builds give the same bits.
#include <immintrin.h>

#include "encoder_kernels_impl.h"

namespace kelvo_mlx_sys::encoder_internal {
namespace {

using namespace kernel_exp;

void swiglu_span_avx2(const float* a, const float* b, float* out, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 av = _mm256_loadu_ps(a + i);
    const __m256 e = fast_exp8(_mm256_xor_ps(av, sign));
    const __m256 s = _mm256_div_ps(one, _mm256_add_ps(one, e));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_mul_ps(av, s), _mm256_loadu_ps(b + i)));
  }
  swiglu_span_scalar(a + i, b + i, out + i, n - i);
}

}  // namespace

Kernels encoder_kernels_avx2() { return {norm_row, swiglu_span_avx2, attention_group}; }

}  // namespace kelvo_mlx_sys::encoder_internal
