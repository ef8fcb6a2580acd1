// The 4-bit affine product with AVX-512 (F, BW, VL) and FMA (this file is built with those flags
// and is only called when the CPU has them).
#include <immintrin.h>

#include "q4_affine_internal.h"

namespace kelvo_mlx_sys::q4_internal {

namespace {

// MT input rows against output rows [row_begin, row_end). Per input row four accumulators:
// even and odd columns of even and odd 32-column blocks of a group; the arithmetic of a row is
// the same whatever MT.
template <int MT, ScaleType T>
void compute_tile(const Q4AffineWeights& w, const float* prepared, int64_t stride, float* out,
                  int64_t ldo, int64_t row_begin, int64_t row_end) {
  const int64_t k = w.in_dim;
  const int32_t gs = w.group_size;
  const int64_t groups = k / gs;
  const int blocks_per_group = gs / 32;
  const __m128i low_mask = _mm_set1_epi8(0x0f);
  for (int64_t r = row_begin; r < row_end; ++r) {
    const uint8_t* wr = w.w + r * (k / 2);
    __m512 res[MT];
    float bsum[MT];
    for (int m = 0; m < MT; ++m) {
      res[m] = _mm512_setzero_ps();
      bsum[m] = 0.0f;
    }
    for (int64_t g = 0; g < groups; ++g) {
      __m512 acc[MT][4];
      for (int m = 0; m < MT; ++m) {
        for (int j = 0; j < 4; ++j) acc[m][j] = _mm512_setzero_ps();
      }
      for (int blk = 0; blk < blocks_per_group; ++blk) {
        const int p = (blk & 1) * 2;
        const int64_t c0 = g * gs + blk * 32;
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + c0 / 2));
        const __m128i lo = _mm_and_si128(bytes, low_mask);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_mask);
        const __m512 q_even = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(lo));
        const __m512 q_odd = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(hi));
        for (int m = 0; m < MT; ++m) {
          const float* xp = prepared + m * stride + c0;
          acc[m][p] = _mm512_fmadd_ps(q_even, _mm512_loadu_ps(xp), acc[m][p]);
          acc[m][p + 1] = _mm512_fmadd_ps(q_odd, _mm512_loadu_ps(xp + 16), acc[m][p + 1]);
        }
      }
      const float s = load_param_t<T>(w.scales, r * groups + g);
      const float b = load_param_t<T>(w.biases, r * groups + g);
      const __m512 sv = _mm512_set1_ps(s);
      for (int m = 0; m < MT; ++m) {
        const __m512 t = _mm512_add_ps(_mm512_add_ps(acc[m][0], acc[m][1]),
                                       _mm512_add_ps(acc[m][2], acc[m][3]));
        res[m] = _mm512_fmadd_ps(t, sv, res[m]);
        bsum[m] += b * prepared[m * stride + k + g];
      }
    }
    for (int m = 0; m < MT; ++m) out[m * ldo + r] = _mm512_reduce_add_ps(res[m]) + bsum[m];
  }
}

template <ScaleType T>
void avx512_compute_t(const Q4AffineWeights& w, const float* prepared, int32_t n_rows, float* out,
                    int64_t ldo, int64_t row_begin, int64_t row_end) {
  const int64_t stride = interleaved_row_stride(w.in_dim, w.group_size);
  constexpr int64_t kSlab = 4;
  for (int64_t r0 = row_begin; r0 < row_end; r0 += kSlab) {
    const int64_t r1 = r0 + kSlab < row_end ? r0 + kSlab : row_end;
    int32_t m = 0;
    for (; m + 4 <= n_rows; m += 4) {
      compute_tile<4, T>(w, prepared + m * stride, stride, out + m * ldo, ldo, r0, r1);
    }
    for (; m < n_rows; ++m) {
      compute_tile<1, T>(w, prepared + m * stride, stride, out + m * ldo, ldo, r0, r1);
    }
  }
}

void avx512_compute(const Q4AffineWeights& w, const float* prepared, int32_t n_rows, float* out,
              int64_t ldo, int64_t row_begin, int64_t row_end) {
  switch (w.scale_type) {
    case ScaleType::F32:
      return avx512_compute_t<ScaleType::F32>(w, prepared, n_rows, out, ldo, row_begin, row_end);
    case ScaleType::F16:
      return avx512_compute_t<ScaleType::F16>(w, prepared, n_rows, out, ldo, row_begin, row_end);
    case ScaleType::BF16:
      return avx512_compute_t<ScaleType::BF16>(w, prepared, n_rows, out, ldo, row_begin, row_end);
  }
}

}  // namespace

const Q4AffineKernel kQ4AffineAvx512 = {"avx512", group_multiple_of_32,
                                        interleaved_prepared_floats, interleaved32_prepare,
                                        avx512_compute};

}  // namespace kelvo_mlx_sys::q4_internal
