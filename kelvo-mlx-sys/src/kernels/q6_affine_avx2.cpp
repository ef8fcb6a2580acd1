// The 6-bit affine product with AVX2, FMA and F16C (this file is built with those flags and is
// only called when the CPU has them).
//
// Unpacking: 16 columns are 12 bytes. They are loaded once into both 128-bit halves; one byte
// shuffle puts the 24-bit word of columns 0-3 into each of lanes 0-3 and that of columns 4-7
// into lanes 4-7 (a second shuffle does columns 8-15). Column j of a word stays in place at bit
// 6j: one AND isolates it and the conversion gives q * 64^j. The group's scale goes in times
// 64^-j (a power of two: exact unless the scale is below 2^-108, which takes the shifting unpack),
// so each weight fma(q * 64^j, s * 64^-j, b) is fma(q, s, b) bit for bit, without a shift.
//
// Matrix-vector arithmetic per output element: two 8-lane accumulators (the first and second
// eight columns of every 16) reduced as the panel product does (refined_product.h), whatever the
// number of input and output rows a pass takes. The blocked path writes the same expanded
// weights into the panel.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "avx2_util.h"
#include "q6_affine_internal.h"

namespace kelvo_mlx_sys::q6_internal {

namespace {

using avx2_internal::hsum8;
using avx2_internal::load_param;

// SIMD paths take 16 columns at a time inside one group.
bool avx2_supports(int32_t group_size) { return group_size >= 16 && group_size % 16 == 0; }

// How far ahead the matrix-vector path prefetches: the same bytes this many rows on (a task's
// rows are contiguous; past the matrix's end an address only). Streaming 1024 -> 16384 from
// memory, one and four rows, one thread: 4 rows ahead 1680 and 2780 us, 2 rows 1730 and 4030,
// 1 row 1990 and 2900, 8 rows 2870 and 2810, 16 rows into L2 1810 and 4060, none 3290 and 3830
// (best of each, a busy machine).
constexpr int64_t kPrefetchRows = 4;

// Below this a scale times 64^-3 could lose bits as a subnormal.
constexpr float kInPlaceMinScale = 0x1p-108f;

template <ScaleType T>
inline bool in_place_exact(float s) {
  if constexpr (T == ScaleType::F16) {
    return true;  // at least 2^-24 when not zero
  } else {
    return !(std::fabs(s) < kInPlaceMinScale) || s == 0.0f;
  }
}

struct Unpacker {
  __m256i ctrl_lo = _mm256_setr_epi8(0, 1, 2, -1, 0, 1, 2, -1, 0, 1, 2, -1, 0, 1, 2, -1,  //
                                     3, 4, 5, -1, 3, 4, 5, -1, 3, 4, 5, -1, 3, 4, 5, -1);
  __m256i ctrl_hi = _mm256_setr_epi8(6, 7, 8, -1, 6, 7, 8, -1, 6, 7, 8, -1, 6, 7, 8, -1,  //
                                     9, 10, 11, -1, 9, 10, 11, -1, 9, 10, 11, -1, 9, 10, 11, -1);
  __m256i fields = _mm256_setr_epi32(63, 63 << 6, 63 << 12, 63 << 18, 63, 63 << 6, 63 << 12, 63 << 18);
  __m256 field_scales = _mm256_setr_ps(1.0f, 0x1p-6f, 0x1p-12f, 0x1p-18f, 1.0f, 0x1p-6f, 0x1p-12f, 0x1p-18f);
  __m256i shifts = _mm256_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18);
  __m256i mask = _mm256_set1_epi32(63);

  // The 12 bytes at p in both halves. With kExact, reads exactly those 12 bytes; otherwise 16
  // (one broadcast load), so the caller must know 4 more bytes are readable.
  template <bool kExact>
  [[gnu::always_inline]] static inline __m256i load12(const uint8_t* p) {
    if constexpr (kExact) {
      uint32_t tail;
      std::memcpy(&tail, p + 8, sizeof tail);
      return _mm256_broadcastsi128_si256(
          _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), tail, 2));
    } else {
      return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
  }

  // The 16 columns whose 12 bytes start at p as float32, first and last eight: q * 64^(c % 4)
  // when kInPlace (for a scale from scale()), else q.
  template <bool kExact, bool kInPlace>
  [[gnu::always_inline]] inline void unpack16(const uint8_t* p, __m256& lo, __m256& hi) const {
    const __m256i both = load12<kExact>(p);
    if constexpr (kInPlace) {
      lo = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_shuffle_epi8(both, ctrl_lo), fields));
      hi = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_shuffle_epi8(both, ctrl_hi), fields));
    } else {
      lo = _mm256_cvtepi32_ps(
          _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(both, ctrl_lo), shifts), mask));
      hi = _mm256_cvtepi32_ps(
          _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(both, ctrl_hi), shifts), mask));
    }
  }

  // The scale vector that goes with unpack16's columns.
  template <bool kInPlace>
  [[gnu::always_inline]] inline __m256 scale(float s) const {
    return kInPlace ? _mm256_mul_ps(_mm256_set1_ps(s), field_scales) : _mm256_set1_ps(s);
  }
};

// The columns of group g for MT input rows and NR output rows (row r's bytes at p[r], already at
// the group), accumulated into acc; prefetching the bytes `ahead` on (an address only, harmless
// past the end). kExact for a tile holding the matrix's last row. kGs: the group size when fixed
// at compile time (the loop unrolls), else 0 for group_size.
//
// An unrolled loop prefetches once per 64 columns (48 bytes, so every cache line still gets one):
// a prefetch per 16 columns takes a load slot and an issue slot from a loop that is bound by its
// FMA pipes. One core, 256 x 1024 in cache, F16 scales (p25 of alternated calls, a busy machine):
// one row 28.0 -> 26.4 us, three rows 46.6 -> 43.9, four rows 52.9 -> 52.3.
template <int MT, int NR, bool kExact, bool kInPlace, int32_t kGs>
[[gnu::always_inline]] inline void add_group(const Unpacker& u, const uint8_t* const (&p)[NR], int64_t ahead,
                                             const float* x, int64_t ldx, int32_t group_size, const float (&s)[NR],
                                             const float (&b)[NR], __m256 (&acc)[MT][NR][2]) {
  const int32_t gs = kGs > 0 ? kGs : group_size;
  __m256 sv[NR], bv[NR];
  for (int r = 0; r < NR; ++r) {
    sv[r] = u.scale<kInPlace>(s[r]);
    bv[r] = _mm256_set1_ps(b[r]);
  }
  for (int32_t c = 0, offset = 0; c < gs; c += 16, offset += 12) {
    for (int r = 0; r < NR; ++r) {
      const uint8_t* q = p[r] + offset;
      if (kGs == 0 || c % 64 == 0) _mm_prefetch(reinterpret_cast<const char*>(q + ahead), _MM_HINT_T0);
      __m256 q0, q1;
      u.unpack16<kExact, kInPlace>(q, q0, q1);
      const __m256 w0 = _mm256_fmadd_ps(q0, sv[r], bv[r]);
      const __m256 w1 = _mm256_fmadd_ps(q1, sv[r], bv[r]);
      for (int m = 0; m < MT; ++m) {
        acc[m][r][0] = _mm256_fmadd_ps(_mm256_loadu_ps(x + m * ldx + c), w0, acc[m][r][0]);
        acc[m][r][1] = _mm256_fmadd_ps(_mm256_loadu_ps(x + m * ldx + c + 8), w1, acc[m][r][1]);
      }
    }
  }
}

// Groups whose scales and biases a tile converts at once (one load and conversion for eight,
// then broadcasts from memory; per group they cost a tenth of the one-row product).
constexpr int kParamChunk = 8;

// Parameters i .. i + n - 1 (n <= kParamChunk) as float32.
template <ScaleType T>
[[gnu::always_inline]] inline void load_params(const void* base, int64_t i, int n, float* out) {
  if (n == kParamChunk && T != ScaleType::F32) {
    const __m128i h =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(base) + i));
    if constexpr (T == ScaleType::F16) {
      _mm256_storeu_ps(out, _mm256_cvtph_ps(h));
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
  } else {
    for (int j = 0; j < n; ++j) out[j] = load_param<T>(base, i + j);
  }
}

// MT input rows by NR output rows starting at r0, over groups [g_begin, g_end). The running
// sums start at zero (first) or from `state`, and end in `out` (last) or back in `state`
// (MT * NR * 16 floats): the same arithmetic as one pass over the row. Prefetches the bytes
// `ahead` on. kExact for the tile holding the matrix's last row, whose last bytes end the buffer.
// Not inlined: inside the row loop two input rows' running sums spilled to the stack (a third
// slower).
template <ScaleType T, int MT, int NR, bool kExact>
[[gnu::noinline]] void matvec_tile(const Q6AffineWeights& w, const float* x, int64_t ldx, float* out,
                                   int64_t ldo, int64_t r0, int64_t g_begin, int64_t g_end, bool first,
                                   bool last, float* state, int64_t ahead) {
  // Group size 64 (the refined model's) unrolled: one core, 256 x 1024 in cache, p25 of alternated
  // calls on a busy machine: one row 29.0 -> 26.0 us, three rows 47.7 -> 42.6, four 54.7 -> 51.3.
  // Two input rows by two output rows stay rolled: unrolled, their live vectors spilled (26.2 ->
  // 27.9 us).
  constexpr bool kUnrolled = MT != 2;
  const Unpacker u;
  const int32_t gs = w.group_size;
  const int64_t groups = w.in_dim / gs;
  const int64_t rb = row_bytes(w.in_dim);
  const int64_t group_bytes = row_bytes(gs);
  __m256 acc[MT][NR][2];
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) {
      for (int h = 0; h < 2; ++h) {
        acc[m][r][h] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(state + ((m * NR + r) * 2 + h) * 8);
      }
    }
  }
  const uint8_t* p[NR];
  for (int r = 0; r < NR; ++r) p[r] = w.w + (r0 + r) * rb + g_begin * group_bytes;
  for (int64_t g0 = g_begin; g0 < g_end; g0 += kParamChunk) {
    const int n = static_cast<int>(std::min<int64_t>(kParamChunk, g_end - g0));
    float scales[NR][kParamChunk], biases[NR][kParamChunk];
    for (int r = 0; r < NR; ++r) {
      load_params<T>(w.scales, (r0 + r) * groups + g0, n, scales[r]);
      load_params<T>(w.biases, (r0 + r) * groups + g0, n, biases[r]);
    }
    for (int j = 0; j < n; ++j) {
      float s[NR], b[NR];
      bool in_place = true;
      for (int r = 0; r < NR; ++r) {
        s[r] = scales[r][j];
        b[r] = biases[r][j];
        in_place = in_place && in_place_exact<T>(s[r]);
      }
      const float* xg = x + (g0 + j) * gs;
      if (in_place && kUnrolled && gs == 64) [[likely]] {
        add_group<MT, NR, kExact, true, 64>(u, p, ahead, xg, ldx, gs, s, b, acc);
      } else if (in_place) {
        add_group<MT, NR, kExact, true, 0>(u, p, ahead, xg, ldx, gs, s, b, acc);
      } else {
        add_group<MT, NR, kExact, false, 0>(u, p, ahead, xg, ldx, gs, s, b, acc);
      }
      for (int r = 0; r < NR; ++r) p[r] += group_bytes;
    }
  }
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) {
      if (last) {
        out[m * ldo + r0 + r] = hsum8(_mm256_add_ps(acc[m][r][0], acc[m][r][1]));
      } else {
        for (int h = 0; h < 2; ++h) _mm256_storeu_ps(state + ((m * NR + r) * 2 + h) * 8, acc[m][r][h]);
      }
    }
  }
}

// Columns per pass over a slab of output rows for three or four input rows wider than this: their
// slices (4 rows of 1024 columns, 16 KiB) stay in L1 while the slab's rows go over them, the
// running sums waiting in `state` between passes. One core, 4096 -> 256 in cache, four rows:
// 190-208 -> 158-205 us; 4096 -> 1024 from memory, three rows: 650-670 -> 605-620 us. Two rows
// (32 KiB of 4096 columns) lost a little: 425-465 -> 455-490 us.
constexpr int64_t kChunkColumns = 1024;
// Output rows per slab.
constexpr int64_t kSlabRows = 16;

// Two output rows at a time for one or two input rows (independent chains; each activation load
// serves both), one for more (registers); then single rows.
template <ScaleType T, int MT>
void matvec_rows(const Q6AffineWeights& w, const float* x, int64_t ldx, float* out, int64_t ldo,
                 int64_t row_begin, int64_t row_end) {
  constexpr int kNr = MT <= 2 ? 2 : 1;
  const int64_t groups = w.in_dim / w.group_size;
  const int64_t chunk_groups =
      MT > 2 && w.in_dim > kChunkColumns ? std::max<int64_t>(1, kChunkColumns / w.group_size) : groups;
  // The same bytes kPrefetchRows rows on (in column passes, a slab's last rows prefetch bytes of
  // the next slab, which come later if at all; the slab's own next pass starts unprefetched).
  const int64_t ahead = kPrefetchRows * row_bytes(w.in_dim);
  float state[kSlabRows * MT * 16];
  for (int64_t s0 = row_begin; s0 < row_end; s0 += kSlabRows) {
    const int64_t s1 = std::min(row_end, s0 + kSlabRows);
    for (int64_t g0 = 0; g0 < groups; g0 += chunk_groups) {
      const int64_t g1 = std::min(groups, g0 + chunk_groups);
      const bool first = g0 == 0, last = g1 == groups;
      int64_t r = s0;
      for (; r + kNr <= s1 && r + kNr < w.out_dim; r += kNr) {
        matvec_tile<T, MT, kNr, false>(w, x, ldx, out, ldo, r, g0, g1, first, last,
                                       state + (r - s0) * MT * 16, ahead);
      }
      for (; r < s1; ++r) {
        float* st = state + (r - s0) * MT * 16;
        if (r + 1 < w.out_dim) {
          matvec_tile<T, MT, 1, false>(w, x, ldx, out, ldo, r, g0, g1, first, last, st, ahead);
        } else {
          matvec_tile<T, MT, 1, true>(w, x, ldx, out, ldo, r, g0, g1, first, last, st, ahead);
        }
      }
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

template <bool kInPlace>
[[gnu::always_inline]] inline void decode_group(const Unpacker& u, const uint8_t* p, int32_t gs, float s,
                                                float b, float* out) {
  const __m256 sv = u.scale<kInPlace>(s);
  const __m256 bv = _mm256_set1_ps(b);
  for (int32_t c = 0, offset = 0; c < gs; c += 16, offset += 12) {
    __m256 q0, q1;
    u.unpack16<true, kInPlace>(p + offset, q0, q1);
    _mm256_storeu_ps(out + c, _mm256_fmadd_ps(q0, sv, bv));
    _mm256_storeu_ps(out + c + 8, _mm256_fmadd_ps(q1, sv, bv));
  }
}

template <ScaleType T>
void decode_t(const Q6AffineWeights& w, int64_t row0, int32_t n, float* panel, int64_t ldp) {
  const Unpacker u;
  const int32_t gs = w.group_size;
  const int64_t groups = w.in_dim / gs;
  const int64_t rb = row_bytes(w.in_dim);
  for (int32_t j = 0; j < n; ++j) {
    const int64_t r = row0 + j;
    for (int64_t g = 0; g < groups; ++g) {
      const float s = load_param<T>(w.scales, r * groups + g);
      const float b = load_param<T>(w.biases, r * groups + g);
      const uint8_t* p = w.w + r * rb + g * row_bytes(gs);
      if (in_place_exact<T>(s)) [[likely]] {
        decode_group<true>(u, p, gs, s, b, panel + j * ldp + g * gs);
      } else {
        decode_group<false>(u, p, gs, s, b, panel + j * ldp + g * gs);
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
