// The F16/BF16 dense product with AVX2, FMA and F16C (this file is built with those flags and is
// only called when the CPU has them). Eight weights convert exactly to float32 in one F16C
// conversion (float16) or one widening and one shift (bfloat16).
//
// Matrix-vector arithmetic per output element: two 8-lane accumulators over the first and second
// eight columns of every 16 (a last partial block as if zero-padded), reduced as the panel
// product does (refined_product.h), whatever the number of input and output rows a pass takes.
#include <immintrin.h>

#include "avx2_util.h"
#include "half_dense_internal.h"

namespace kelvo_mlx_sys::half_dense_internal {

namespace {

using avx2_internal::hsum8;

// A bfloat16 is the upper half of a float32, so shifting left by 16 restores the value with a zero
// low mantissa: 0x3F80 becomes 0x3F800000, which is 1.0. Reads exactly eight values, at any
// alignment.
template <HalfType T>
[[gnu::always_inline]] inline __m256 load8(const uint16_t* p) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (T == HalfType::F16) {
    return _mm256_cvtph_ps(h);
  } else {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
}

// Multiplies MT input rows by NR weight rows in one pass over the columns. Each weight block is
// converted once and then used for all MT inputs, which spreads the conversion cost. The sums stay
// in acc until the end, and out is overwritten, not added to.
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
      // Fetches 512 bytes ahead in the same weight row. Near the end of the weights the address
      // lies past them, which is harmless for a prefetch hint since it does not fault.
      _mm_prefetch(reinterpret_cast<const char*>(p + 256), _MM_HINT_T0);
      const __m256 w0 = load8<T>(p);
      const __m256 w1 = load8<T>(p + 8);
      for (int m = 0; m < MT; ++m) {
        acc[m][r][0] = _mm256_fmadd_ps(_mm256_loadu_ps(x + m * ldx + c), w0, acc[m][r][0]);
        acc[m][r][1] = _mm256_fmadd_ps(_mm256_loadu_ps(x + m * ldx + c + 8), w1, acc[m][r][1]);
      }
    }
  }
  // The leftover columns are copied into zeroed blocks, since a full load here would read past the
  // end of the row. With in_dim 20, k16 is 16 and four columns are copied; the other twelve lanes
  // add 0 * 0 and leave their sums as they were.
  if (k16 < k) {
    alignas(32) float wt[NR][16] = {};
    alignas(32) float xt[MT][16] = {};
    for (int r = 0; r < NR; ++r) {
      for (int64_t c = k16; c < k; ++c) wt[r][c - k16] = weight_value(T, w.w[(r0 + r) * k + c]);
    }
    for (int m = 0; m < MT; ++m) {
      for (int64_t c = k16; c < k; ++c) xt[m][c - k16] = x[m * ldx + c];
    }
    for (int r = 0; r < NR; ++r) {
      for (int m = 0; m < MT; ++m) {
        acc[m][r][0] = _mm256_fmadd_ps(_mm256_load_ps(xt[m]), _mm256_load_ps(wt[r]), acc[m][r][0]);
        acc[m][r][1] = _mm256_fmadd_ps(_mm256_load_ps(xt[m] + 8), _mm256_load_ps(wt[r] + 8), acc[m][r][1]);
      }
    }
  }
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) {
      // Output rows follow the input rows, and the weight row number is the column within them.
      out[m * ldo + r0 + r] = hsum8(_mm256_add_ps(acc[m][r][0], acc[m][r][1]));
    }
  }
}

template <HalfType T, int MT>
void matvec_rows(const HalfDenseWeights& w, const float* x, int64_t ldx, float* out, int64_t ldo,
                 int64_t row_begin, int64_t row_end) {
  // Each output needs two accumulator registers, so 1x4, 2x2 and 4x1 tiles use eight and 3x1 uses
  // six. That leaves room among the 16 AVX registers for the converted weights and loaded inputs.
  constexpr int kNr = MT == 1 ? 4 : MT == 2 ? 2 : 1;
  int64_t r = row_begin;
  for (; r + kNr <= row_end; r += kNr) matvec_tile<T, MT, kNr>(w, x, ldx, out, ldo, r);
  // Weight rows that do not fill a tile go one at a time: ten rows with MT 1 run as 4, 4, 1, 1.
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
    // Any count outside 1 to 3 is handled as four rows, so n_rows must be between 1 and 4; a
    // larger value would leave the further rows uncomputed.
    default:
      return matvec_rows<T, 4>(w, x, ldx, out, ldo, row_begin, row_end);
  }
}

// The weight type is tested once here, so the inner loops are compiled for one format and carry no
// branch on it.
void avx2_matvec(const HalfDenseWeights& w, const float* x, int64_t ldx, int32_t n_rows, float* out,
                 int64_t ldo, int64_t row_begin, int64_t row_end) {
  if (w.type == HalfType::F16) {
    return matvec_t<HalfType::F16>(w, x, ldx, n_rows, out, ldo, row_begin, row_end);
  }
  return matvec_t<HalfType::BF16>(w, x, ldx, n_rows, out, ldo, row_begin, row_end);
}

// Expands n weight rows to float32, each zero-filled up to a multiple of 16 columns. With in_dim
// 20, two vector loads give 16 values, the scalar loop converts four more and then writes twelve
// zeros, for a depth of 32. The stride ldp must therefore cover the padded depth, not just in_dim.
template <HalfType T>
void decode_t(const HalfDenseWeights& w, int64_t row0, int32_t n, float* panel, int64_t ldp) {
  const int64_t k = w.in_dim;
  const int64_t k8 = k / 8 * 8;
  const int64_t depth = (k + 15) / 16 * 16;
  for (int32_t j = 0; j < n; ++j) {
    const uint16_t* wr = w.w + (row0 + j) * k;
    float* p = panel + j * ldp;
    for (int64_t c = 0; c < k8; c += 8) _mm256_storeu_ps(p + c, load8<T>(wr + c));
    for (int64_t c = k8; c < depth; ++c) p[c] = c < k ? weight_value(T, wr[c]) : 0.0f;
  }
}

}  // namespace

// The untyped pointer must refer to a HalfDenseWeights, because it is cast back without a check.
void avx2_decode_panel(const void* weights, int64_t row0, int32_t n, float* panel, int64_t ldp) {
  const auto& w = *static_cast<const HalfDenseWeights*>(weights);
  if (w.type == HalfType::F16) return decode_t<HalfType::F16>(w, row0, n, panel, ldp);
  return decode_t<HalfType::BF16>(w, row0, n, panel, ldp);
}

const HalfDenseKernel kHalfDenseAvx2 = {"avx2", avx2_matvec, avx2_decode_panel,
                                        refined_internal::avx2_panel_gemm};

}  // namespace kelvo_mlx_sys::half_dense_internal
