// The encoder stage kernels built with AVX2 (AVX2/FMA/F16C flags plus -ffp-contract=off; only
// called when the CPU has them). SwiGLU's exp is written out lane by lane in fast_exp's steps,
// so both builds give the same bits.
#include <immintrin.h>

#include <limits>

#include "encoder_kernels_impl.h"

namespace kelvo_mlx_sys::encoder_internal {
namespace {

using namespace kernel_exp;

// Computes a * sigmoid(a) * b, with sigmoid as 1 / (1 + exp(-a)). Whole groups of eight go through
// the lanes and the remaining n % 8 through the scalar span: n = 20 makes two vector passes and
// leaves four elements.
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

// mlx_exp on eight lanes: the same operations (the rounding in double, the polynomial in fused
// multiply-adds), the out-of-range and NaN lanes chosen as it chooses them.
__m256 mlx_exp8(__m256 x_init) {
  // exp(x) becomes 2^x after this scaling. For an input of 1, x = 1.442695 splits into ipart 1 and
  // fpart 0.442695, and the polynomial's 1.359 doubled gives 2.718.
  const __m256 x = _mm256_mul_ps(x_init, _mm256_set1_ps(1.442695f));
  const __m256d half = _mm256_set1_pd(0.5);
  // In float, 0.49999997 + 0.5 would round up to 1 and give the wrong integer part; in double the
  // floor stays 0.
  const __m128 lo = _mm256_cvtpd_ps(_mm256_floor_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), half)));
  const __m128 hi = _mm256_cvtpd_ps(_mm256_floor_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), half)));
  const __m256 ipart = _mm256_set_m128(hi, lo);
  const __m256 fpart = _mm256_sub_ps(x, ipart);
  __m256 p = _mm256_set1_ps(1.535336188319500e-4f);
  p = _mm256_fmadd_ps(p, fpart, _mm256_set1_ps(1.339887440266574e-3f));
  p = _mm256_fmadd_ps(p, fpart, _mm256_set1_ps(9.618437357674640e-3f));
  p = _mm256_fmadd_ps(p, fpart, _mm256_set1_ps(5.550332471162809e-2f));
  p = _mm256_fmadd_ps(p, fpart, _mm256_set1_ps(2.402264791363012e-1f));
  p = _mm256_fmadd_ps(p, fpart, _mm256_set1_ps(6.931472028550421e-1f));
  p = _mm256_fmadd_ps(p, fpart, _mm256_set1_ps(1.000000000000000f));
  // Builds 2^ipart in the exponent bits. Inputs within +-88 keep the sum between 0 and 254; lanes
  // beyond that hold meaningless bits until the blends below replace them.
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(ipart), _mm256_set1_epi32(127)), 23);
  __m256 r = _mm256_mul_ps(_mm256_castsi256_ps(bits), p);
  r = _mm256_blendv_ps(r, x_init, _mm256_cmp_ps(x_init, x_init, _CMP_UNORD_Q));
  r = _mm256_blendv_ps(r, _mm256_set1_ps(std::numeric_limits<float>::infinity()),
                       _mm256_cmp_ps(x_init, _mm256_set1_ps(88.0f), _CMP_GT_OQ));
  return _mm256_blendv_ps(r, _mm256_setzero_ps(), _mm256_cmp_ps(x_init, _mm256_set1_ps(-88.0f), _CMP_LT_OQ));
}

// Computes s / 2 * (1 + erf(s / sqrt 2)). The erf approximation works on |v|, and its sign is put
// back at the end: s = 1 gives about 0.841, s = -1 about -0.159.
__m256 gelu8(__m256 s) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 v = _mm256_mul_ps(s, _mm256_set1_ps(0.70710677f));
  const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), _mm256_andnot_ps(sign, v), one));
  __m256 r = _mm256_fmadd_ps(_mm256_set1_ps(1.061405429f), t, _mm256_set1_ps(-1.453152027f));
  r = _mm256_fmadd_ps(r, t, _mm256_set1_ps(1.421413741f));
  r = _mm256_fmadd_ps(r, t, _mm256_set1_ps(-0.284496736f));
  r = _mm256_fmadd_ps(r, t, _mm256_set1_ps(0.254829592f));
  // Negated here so that the fused multiply-add below forms 1 - exp(-v * v) * t * r with a single
  // rounding.
  const __m256 e = _mm256_xor_ps(mlx_exp8(_mm256_mul_ps(_mm256_xor_ps(v, sign), v)), sign);
  const __m256 result = _mm256_fmadd_ps(_mm256_mul_ps(e, t), r, one);
  const __m256 erf = _mm256_blendv_ps(_mm256_xor_ps(result, sign), result,
                                      _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
  return _mm256_mul_ps(_mm256_mul_ps(s, _mm256_set1_ps(0.5f)), _mm256_add_ps(erf, one));
}

void bias_gelu_row_avx2(const float* x, const float* bias, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 s = _mm256_loadu_ps(x + i);
    if (bias != nullptr) s = _mm256_add_ps(s, _mm256_loadu_ps(bias + i));
    _mm256_storeu_ps(out + i, gelu8(s));
  }
  // A null bias must stay null for the tail, as adding i to it would defeat a null test.
  bias_gelu_row_scalar(x + i, bias != nullptr ? bias + i : nullptr, out + i, n - i);
}

}  // namespace

// The entries are positional and must follow the field order of Kernels. kernels() calls this only
// after the CPU check.
Kernels encoder_kernels_avx2() {
  return {norm_row, swiglu_span_avx2, attention_group, prepare_group, attend_rows, bias_gelu_row_avx2};
}

}  // namespace kelvo_mlx_sys::encoder_internal
