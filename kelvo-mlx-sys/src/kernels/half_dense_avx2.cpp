// The F16/BF16 dense product with AVX2, FMA and F16C (this file is built with those flags and is
// only called when the CPU has them). Eight weights convert exactly to float32 in one F16C
// conversion (float16) or one widening and one shift (bfloat16).
//
// Matrix-vector arithmetic per output element: two 8-lane accumulators over the first and second
// eight columns of every 16, summed at the end, then the last in_dim % 16 columns in order; the
// same whatever the number of input and output rows a pass takes.
#include <immintrin.h>

#include <cmath>

#include "avx2_util.h"
#include "half_dense_internal.h"

namespace kelvo_mlx_sys::half_dense_internal {

namespace {

using avx2_internal::hsum8;
using panel_internal::kPanelWidth;

template <HalfType T>
[[gnu::always_inline]] inline __m256 load8(const uint16_t* p) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (T == HalfType::F16) {
    return _mm256_cvtph_ps(h);
  } else {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
}

template <HalfType T, int MT, int NR>
void matvec_tile(const HalfDenseWeights& w, const float* x, int64_t ldx, float* out, int64_t ldo,
                 int64_t r0) {
  const int64_t k = w.in_dim;
  const int64_t k16 = k / 16 * 16;
  __m256 acc[MT][NR][2];
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) acc[m][r][0] = acc[m][r][1] = _mm256_setzero_ps();
  }
  for (int64_t c = 0; c < k16; c += 16) {
    for (int r = 0; r < NR; ++r) {
      const uint16_t* p = w.w + (r0 + r) * k + c;
      _mm_prefetch(reinterpret_cast<const char*>(p + 256), _MM_HINT_T0);
      const __m256 w0 = load8<T>(p);
      const __m256 w1 = load8<T>(p + 8);
      for (int m = 0; m < MT; ++m) {
        acc[m][r][0] = _mm256_fmadd_ps(_mm256_loadu_ps(x + m * ldx + c), w0, acc[m][r][0]);
        acc[m][r][1] = _mm256_fmadd_ps(_mm256_loadu_ps(x + m * ldx + c + 8), w1, acc[m][r][1]);
      }
    }
  }
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) {
      float v = hsum8(_mm256_add_ps(acc[m][r][0], acc[m][r][1]));
      const uint16_t* wr = w.w + (r0 + r) * k;
      for (int64_t c = k16; c < k; ++c) v = std::fma(x[m * ldx + c], weight_value(T, wr[c]), v);
      out[m * ldo + r0 + r] = v;
    }
  }
}

template <HalfType T, int MT>
void matvec_rows(const HalfDenseWeights& w, const float* x, int64_t ldx, float* out, int64_t ldo,
                 int64_t row_begin, int64_t row_end) {
  constexpr int kNr = MT == 1 ? 4 : MT == 2 ? 2 : 1;
  int64_t r = row_begin;
  for (; r + kNr <= row_end; r += kNr) matvec_tile<T, MT, kNr>(w, x, ldx, out, ldo, r);
  for (; r < row_end; ++r) matvec_tile<T, MT, 1>(w, x, ldx, out, ldo, r);
}

template <HalfType T>
void matvec_t(const HalfDenseWeights& w, const float* x, int64_t ldx, int32_t n_rows, float* out,
              int64_t ldo, int64_t row_begin, int64_t row_end) {
  switch (n_rows) {
    case 1: return matvec_rows<T, 1>(w, x, ldx, out, ldo, row_begin, row_end);
    case 2: return matvec_rows<T, 2>(w, x, ldx, out, ldo, row_begin, row_end);
    case 3: return matvec_rows<T, 3>(w, x, ldx, out, ldo, row_begin, row_end);
    default: return matvec_rows<T, 4>(w, x, ldx, out, ldo, row_begin, row_end);
  }
}

void avx2_matvec(const HalfDenseWeights& w, const float* x, int64_t ldx, int32_t n_rows,
                 float* out, int64_t ldo, int64_t row_begin, int64_t row_end) {
  if (w.type == HalfType::F16) {
    return matvec_t<HalfType::F16>(w, x, ldx, n_rows, out, ldo, row_begin, row_end);
  }
  return matvec_t<HalfType::BF16>(w, x, ldx, n_rows, out, ldo, row_begin, row_end);
}

template <HalfType T>
void decode_t(const HalfDenseWeights& w, int64_t row0, int32_t n, int64_t col0, int64_t kc,
              float* panel) {
  const int64_t k8 = kc / 8 * 8;
  for (int j0 = 0; j0 < kPanelWidth; j0 += 8) {
    for (int64_t k = 0; k < k8; k += 8) {
      __m256 v[8];
      for (int j = 0; j < 8; ++j) {
        v[j] = j0 + j < n ? load8<T>(w.w + (row0 + j0 + j) * w.in_dim + col0 + k)
                          : _mm256_setzero_ps();
      }
      avx2_internal::transpose8(v);
      for (int i = 0; i < 8; ++i) _mm256_store_ps(panel + (k + i) * kPanelWidth + j0, v[i]);
    }
  }
  for (int64_t k = k8; k < kc; ++k) {
    for (int j = 0; j < kPanelWidth; ++j) {
      panel[k * kPanelWidth + j] =
          j < n ? weight_value(T, w.w[(row0 + j) * w.in_dim + col0 + k]) : 0.0f;
    }
  }
}

}  // namespace

void avx2_decode_panel(const void* weights, int64_t row0, int32_t n, int64_t col0, int64_t kc,
                       float* panel) {
  const auto& w = *static_cast<const HalfDenseWeights*>(weights);
  if (w.type == HalfType::F16) return decode_t<HalfType::F16>(w, row0, n, col0, kc, panel);
  return decode_t<HalfType::BF16>(w, row0, n, col0, kc, panel);
}

const HalfDenseKernel kHalfDenseAvx2 = {"avx2", avx2_matvec, avx2_decode_panel,
                                        &panel_internal::kPanelGemmAvx2};

}  // namespace kelvo_mlx_sys::half_dense_internal
