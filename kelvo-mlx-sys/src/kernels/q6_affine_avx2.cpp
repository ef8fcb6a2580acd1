// The 6-bit affine product with AVX2, FMA and F16C (this file is built with those flags and is
// only called when the CPU has them).
//
// Unpacking: 16 columns are 12 bytes. They are loaded once into both 128-bit halves; one byte
// shuffle puts the 24-bit word of columns 0-3 into each of lanes 0-3 and that of columns 4-7
// into lanes 4-7 (a second shuffle does columns 8-15), one variable shift by 0, 6, 12, 18 bits
// and one AND leave the columns in order. Each weight is then q * s + b in one FMA.
//
// Matrix-vector arithmetic per output element: two 8-lane accumulators (the first and second
// eight columns of every 16) reduced as the panel product does (refined_product.h), whatever the
// number of input and output rows a pass takes. The blocked path writes the same expanded
// weights into the panel.
#include <immintrin.h>

#include <cstring>

#include "avx2_util.h"
#include "q6_affine_internal.h"

namespace kelvo_mlx_sys::q6_internal {

namespace {

using avx2_internal::hsum8;
using avx2_internal::load_param;

// SIMD paths take 16 columns at a time inside one group.
bool avx2_supports(int32_t group_size) { return group_size >= 16 && group_size % 16 == 0; }

struct Unpacker {
  __m256i ctrl_lo = _mm256_setr_epi8(0, 1, 2, -1, 0, 1, 2, -1, 0, 1, 2, -1, 0, 1, 2, -1,  //
                                     3, 4, 5, -1, 3, 4, 5, -1, 3, 4, 5, -1, 3, 4, 5, -1);
  __m256i ctrl_hi = _mm256_setr_epi8(6, 7, 8, -1, 6, 7, 8, -1, 6, 7, 8, -1, 6, 7, 8, -1,  //
                                     9, 10, 11, -1, 9, 10, 11, -1, 9, 10, 11, -1, 9, 10, 11, -1);
  __m256i shifts = _mm256_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18);
  __m256i mask = _mm256_set1_epi32(63);

  // The 16 columns whose 12 bytes start at p, as float32 (exact), first and last eight. With
  // kExact, reads exactly those 12 bytes; otherwise 16 (one broadcast load), so the caller must
  // know 4 more bytes are readable.
  template <bool kExact>
  [[gnu::always_inline]] inline void unpack16(const uint8_t* p, __m256& lo, __m256& hi) const {
    __m256i both;
    if constexpr (kExact) {
      uint32_t tail;
      std::memcpy(&tail, p + 8, sizeof tail);
      both = _mm256_broadcastsi128_si256(
          _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), tail, 2));
    } else {
      both = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    lo = _mm256_cvtepi32_ps(
        _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(both, ctrl_lo), shifts), mask));
    hi = _mm256_cvtepi32_ps(
        _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(both, ctrl_hi), shifts), mask));
  }
};

// MT input rows by NR output rows starting at r0. kExact for the tile holding the matrix's last
// row, whose last bytes end the buffer.
template <ScaleType T, int MT, int NR, bool kExact>
void matvec_tile(const Q6AffineWeights& w, const float* x, int64_t ldx, float* out, int64_t ldo, int64_t r0) {
  const Unpacker u;
  const int64_t k = w.in_dim;
  const int32_t gs = w.group_size;
  const int64_t groups = k / gs;
  const int64_t rb = row_bytes(k);
  __m256 acc[MT][NR][2];
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) acc[m][r][0] = acc[m][r][1] = _mm256_setzero_ps();
  }
  for (int64_t g = 0; g < groups; ++g) {
    __m256 s[NR], b[NR];
    for (int r = 0; r < NR; ++r) {
      s[r] = _mm256_set1_ps(load_param<T>(w.scales, (r0 + r) * groups + g));
      b[r] = _mm256_set1_ps(load_param<T>(w.biases, (r0 + r) * groups + g));
    }
    for (int64_t c = g * gs; c < (g + 1) * gs; c += 16) {
      for (int r = 0; r < NR; ++r) {
        const uint8_t* p = w.w + (r0 + r) * rb + c / 4 * 3;
        // The same bytes NR rows on: the next tile's (rows are contiguous; an address only,
        // harmless past the end).
        _mm_prefetch(reinterpret_cast<const char*>(p + NR * rb), _MM_HINT_T0);
        __m256 q0, q1;
        u.unpack16<kExact>(p, q0, q1);
        const __m256 w0 = _mm256_fmadd_ps(q0, s[r], b[r]);
        const __m256 w1 = _mm256_fmadd_ps(q1, s[r], b[r]);
        for (int m = 0; m < MT; ++m) {
          acc[m][r][0] = _mm256_fmadd_ps(_mm256_loadu_ps(x + m * ldx + c), w0, acc[m][r][0]);
          acc[m][r][1] = _mm256_fmadd_ps(_mm256_loadu_ps(x + m * ldx + c + 8), w1, acc[m][r][1]);
        }
      }
    }
  }
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) {
      out[m * ldo + r0 + r] = hsum8(_mm256_add_ps(acc[m][r][0], acc[m][r][1]));
    }
  }
}

// Four output rows at a time for one input row (enough independent chains), fewer for more
// input rows (registers); then single rows.
template <ScaleType T, int MT>
void matvec_rows(const Q6AffineWeights& w, const float* x, int64_t ldx, float* out, int64_t ldo,
                 int64_t row_begin, int64_t row_end) {
  constexpr int kNr = MT <= 2 ? 2 : 1;
  int64_t r = row_begin;
  for (; r + kNr <= row_end && r + kNr < w.out_dim; r += kNr) {
    matvec_tile<T, MT, kNr, false>(w, x, ldx, out, ldo, r);
  }
  for (; r < row_end; ++r) {
    if (r + 1 < w.out_dim) {
      matvec_tile<T, MT, 1, false>(w, x, ldx, out, ldo, r);
    } else {
      matvec_tile<T, MT, 1, true>(w, x, ldx, out, ldo, r);
    }
  }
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

void avx2_matvec(const Q6AffineWeights& w, const float* x, int64_t ldx, int32_t n_rows, float* out,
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

template <ScaleType T>
void decode_t(const Q6AffineWeights& w, int64_t row0, int32_t n, float* panel, int64_t ldp) {
  const Unpacker u;
  const int64_t groups = w.in_dim / w.group_size;
  const int64_t rb = row_bytes(w.in_dim);
  for (int32_t j = 0; j < n; ++j) {
    const int64_t r = row0 + j;
    for (int64_t g = 0; g < groups; ++g) {
      const __m256 s = _mm256_set1_ps(load_param<T>(w.scales, r * groups + g));
      const __m256 b = _mm256_set1_ps(load_param<T>(w.biases, r * groups + g));
      for (int64_t c = g * w.group_size; c < (g + 1) * w.group_size; c += 16) {
        __m256 q0, q1;
        u.unpack16<true>(w.w + r * rb + c / 4 * 3, q0, q1);
        _mm256_storeu_ps(panel + j * ldp + c, _mm256_fmadd_ps(q0, s, b));
        _mm256_storeu_ps(panel + j * ldp + c + 8, _mm256_fmadd_ps(q1, s, b));
      }
    }
  }
}

}  // namespace

void avx2_decode_panel(const void* weights, int64_t row0, int32_t n, float* panel, int64_t ldp) {
  const auto& w = *static_cast<const Q6AffineWeights*>(weights);
  switch (w.scale_type) {
    case ScaleType::F32:
      return decode_t<ScaleType::F32>(w, row0, n, panel, ldp);
    case ScaleType::F16:
      return decode_t<ScaleType::F16>(w, row0, n, panel, ldp);
    case ScaleType::BF16:
      return decode_t<ScaleType::BF16>(w, row0, n, panel, ldp);
  }
}

const Q6AffineKernel kQ6AffineAvx2 = {"avx2", avx2_supports, avx2_matvec, avx2_decode_panel,
                                      refined_internal::avx2_panel_gemm};

}  // namespace kelvo_mlx_sys::q6_internal
