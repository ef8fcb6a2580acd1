// The 6-bit affine product with AVX-512 (F, BW, VL) and FMA (this file is built with those flags
// and is only called when the CPU has them). The matrix-vector path unpacks 16 columns into one
// register: the 12 bytes go to all four 128-bit lanes, one byte shuffle gives lane i the 24-bit
// word of columns 4i..4i+3, one variable shift and one AND leave them in order. The blocked path
// uses the AVX2 panel decoder and micro-kernel.
//
// Matrix-vector arithmetic per output element: one 16-lane accumulator, which is the panel
// product's two 8-lane ones side by side, reduced in its order: the AVX2 bits.
// GCC 12 warns falsely about the undefined registers inside its own AVX-512 intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <cstring>

#include "avx512_util.h"
#include "q6_affine_internal.h"

namespace kelvo_mlx_sys::q6_internal {

namespace {

using avx2_internal::load_param;

bool avx512_supports(int32_t group_size) { return group_size >= 16 && group_size % 16 == 0; }

template <ScaleType T, int MT, int NR>
void matvec_tile(const Q6AffineWeights& w, const float* x, int64_t ldx, float* out, int64_t ldo, int64_t r0) {
  // Lane i takes bytes 3 (i / 4) .. 3 (i / 4) + 2 of its 128-bit copy; the top byte is zero.
  const __m512i ctrl =
      _mm512_setr_epi32(int(0x80020100u), int(0x80020100u), int(0x80020100u), int(0x80020100u),
                        int(0x80050403u), int(0x80050403u), int(0x80050403u), int(0x80050403u),
                        int(0x80080706u), int(0x80080706u), int(0x80080706u), int(0x80080706u),
                        int(0x800b0a09u), int(0x800b0a09u), int(0x800b0a09u), int(0x800b0a09u));
  const __m512i shifts = _mm512_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18, 0, 6, 12, 18, 0, 6, 12, 18);
  const __m512i mask = _mm512_set1_epi32(63);
  const int64_t k = w.in_dim;
  const int32_t gs = w.group_size;
  const int64_t groups = k / gs;
  const int64_t rb = row_bytes(k);
  __m512 acc[MT][NR];
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) acc[m][r] = _mm512_setzero_ps();
  }
  for (int64_t g = 0; g < groups; ++g) {
    __m512 s[NR], b[NR];
    for (int r = 0; r < NR; ++r) {
      s[r] = _mm512_set1_ps(load_param<T>(w.scales, (r0 + r) * groups + g));
      b[r] = _mm512_set1_ps(load_param<T>(w.biases, (r0 + r) * groups + g));
    }
    for (int64_t c = g * gs; c < (g + 1) * gs; c += 16) {
      for (int r = 0; r < NR; ++r) {
        const uint8_t* p = w.w + (r0 + r) * rb + c / 4 * 3;
        uint32_t tail;
        std::memcpy(&tail, p + 8, sizeof tail);
        const __m128i bytes = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), tail, 2);
        const __m512i words = _mm512_shuffle_epi8(_mm512_broadcast_i32x4(bytes), ctrl);
        const __m512 q = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srlv_epi32(words, shifts), mask));
        const __m512 wv = _mm512_fmadd_ps(q, s[r], b[r]);
        for (int m = 0; m < MT; ++m) {
          acc[m][r] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(x + m * ldx + c), acc[m][r]);
        }
      }
    }
  }
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) out[m * ldo + r0 + r] = avx512_internal::hsum16(acc[m][r]);
  }
}

template <ScaleType T, int MT>
void matvec_rows(const Q6AffineWeights& w, const float* x, int64_t ldx, float* out, int64_t ldo,
                 int64_t row_begin, int64_t row_end) {
  constexpr int kNr = 4;
  int64_t r = row_begin;
  for (; r + kNr <= row_end; r += kNr) matvec_tile<T, MT, kNr>(w, x, ldx, out, ldo, r);
  for (; r < row_end; ++r) matvec_tile<T, MT, 1>(w, x, ldx, out, ldo, r);
}

template <ScaleType T>
void matvec_t(const Q6AffineWeights& w, const float* x, int64_t ldx, int32_t n_rows, float* out, int64_t ldo,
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

void avx512_matvec(const Q6AffineWeights& w, const float* x, int64_t ldx, int32_t n_rows, float* out,
                   int64_t ldo, int64_t row_begin, int64_t row_end) {
  switch (w.scale_type) {
    case ScaleType::F32:
      return matvec_t<ScaleType::F32>(w, x, ldx, n_rows, out, ldo, row_begin, row_end);
    case ScaleType::F16:
      return matvec_t<ScaleType::F16>(w, x, ldx, n_rows, out, ldo, row_begin, row_end);
    case ScaleType::BF16:
      return matvec_t<ScaleType::BF16>(w, x, ldx, n_rows, out, ldo, row_begin, row_end);
  }
}

}  // namespace

const Q6AffineKernel kQ6AffineAvx512 = {"avx512", avx512_supports, avx512_matvec, avx2_decode_panel,
                                        refined_internal::avx2_panel_gemm};

}  // namespace kelvo_mlx_sys::q6_internal
