// The F16/BF16 dense product with AVX-512 (F, BW, VL) and FMA (this file is built with those
// flags and is only called when the CPU has them). The matrix-vector path converts 16 weights per
// register; the blocked path uses the AVX2 panel decoder and micro-kernel.
//
// Matrix-vector arithmetic per output element: one 16-lane accumulator, which is the panel
// product's two 8-lane ones side by side (a last partial block zero-padded), reduced in its
// order: the AVX2 bits.
// GCC 12 warns falsely about the undefined registers inside its own AVX-512 intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include "avx512_util.h"
#include "half_dense_internal.h"

namespace kelvo_mlx_sys::half_dense_internal {

namespace {

template <HalfType T>
inline __m512 load16(const uint16_t* p) {
  const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if constexpr (T == HalfType::F16) {
    return _mm512_cvtph_ps(h);
  } else {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

// The first columns of a block of 16 (mask bit i: column i), the others zero.
template <HalfType T>
inline __m512 load16_masked(const uint16_t* p, __mmask16 mask) {
  const __m256i h = _mm256_maskz_loadu_epi16(mask, p);
  if constexpr (T == HalfType::F16) {
    return _mm512_cvtph_ps(h);
  } else {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

template <HalfType T, int MT, int NR>
void matvec_tile(const HalfDenseWeights& w, const float* x, int64_t ldx, float* out, int64_t ldo,
                 int64_t r0) {
  const int64_t k = w.in_dim;
  const int64_t k16 = k / 16 * 16;
  __m512 acc[MT][NR];
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) acc[m][r] = _mm512_setzero_ps();
  }
  for (int64_t c = 0; c < k16; c += 16) {
    for (int r = 0; r < NR; ++r) {
      const __m512 wv = load16<T>(w.w + (r0 + r) * k + c);
      for (int m = 0; m < MT; ++m) {
        acc[m][r] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(x + m * ldx + c), acc[m][r]);
      }
    }
  }
  if (k16 < k) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (k - k16)) - 1);
    for (int r = 0; r < NR; ++r) {
      const __m512 wv = load16_masked<T>(w.w + (r0 + r) * k + k16, tail);
      for (int m = 0; m < MT; ++m) {
        acc[m][r] = _mm512_fmadd_ps(wv, _mm512_maskz_loadu_ps(tail, x + m * ldx + k16), acc[m][r]);
      }
    }
  }
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) out[m * ldo + r0 + r] = avx512_internal::hsum16(acc[m][r]);
  }
}

template <HalfType T, int MT>
void matvec_rows(const HalfDenseWeights& w, const float* x, int64_t ldx, float* out, int64_t ldo,
                 int64_t row_begin, int64_t row_end) {
  constexpr int kNr = 4;
  int64_t r = row_begin;
  for (; r + kNr <= row_end; r += kNr) matvec_tile<T, MT, kNr>(w, x, ldx, out, ldo, r);
  for (; r < row_end; ++r) matvec_tile<T, MT, 1>(w, x, ldx, out, ldo, r);
}

template <HalfType T>
void matvec_t(const HalfDenseWeights& w, const float* x, int64_t ldx, int32_t n_rows, float* out, int64_t ldo,
              int64_t row_begin, int64_t row_end) {
  switch (n_rows) {
    case 1:
      return matvec_rows<T, 1>(w, x, ldx, out, ldo, row_begin, row_end);
    case 2:
      return matvec_rows<T, 2>(w, x, ldx, out, ldo, row_begin, row_end);
    case 3:
      return matvec_rows<T, 3>(w, x, ldx, out, ldo, row_begin, row_end);
    default:
      return matvec_rows<T, 4>(w, x, ldx, out, ldo, row_begin, row_end);
  }
}

void avx512_matvec(const HalfDenseWeights& w, const float* x, int64_t ldx, int32_t n_rows, float* out,
                   int64_t ldo, int64_t row_begin, int64_t row_end) {
  if (w.type == HalfType::F16) {
    return matvec_t<HalfType::F16>(w, x, ldx, n_rows, out, ldo, row_begin, row_end);
  }
  return matvec_t<HalfType::BF16>(w, x, ldx, n_rows, out, ldo, row_begin, row_end);
}

}  // namespace

const HalfDenseKernel kHalfDenseAvx512 = {"avx512", avx512_matvec, avx2_decode_panel,
                                          refined_internal::avx2_panel_gemm};

}  // namespace kelvo_mlx_sys::half_dense_internal
