// The 4-bit affine product for CPUs with AVX2, FMA and F16C. Included only by the per-ISA files
// q4_affine_avx2.cpp and q4_affine_avx512.cpp, which compile it with their own flags: everything
// here has internal linkage, so each gets its own copy, and the AVX-512 build runs the same
// intrinsics in the same order (results identical bit for bit; it only gains registers).
//
// Unpacking: 32 packed bytes are loaded as eight 32-bit lanes; lane i holds columns 8i..8i+7 of a
// 64-column block, column 8i + j in bits 4j..4j+3. Nibble j (j < 4) is isolated in place with one
// AND (mask 0xf << 4j) and converted as q * 16^(j % 4); nibbles 4..7 the same after one shift of
// the block by 16 bits. The 16^-(j % 4) goes into the prepared input instead (a power of two:
// exact unless x is below 2^-114), so every product q * x is the one of an unscaled q, bit for bit:
// one AND and one conversion per eight weights, no widening shuffles. One input row skips the
// conversion too (raw_nibble_exponent): 27 -> 19 vector operations per 64 weights and output
// row, 7.0 -> 5.5 TSC ticks per 64 weights in L2 (one Zen 3 core, same run); from memory
// (100 MB of weights, a loaded machine) 9.5 -> 7.3. Tried for the one-row path without gain:
// prefetching 8 or 32 rows ahead rather than 16, into L1, or once per 64-byte line; the bias
// terms computed before the product rather than after it. The one-row path is then bound by
// its operations: a unit's bare ANDs and FMAs alone take 4.8 ticks per 64 weights.
//
// Measured with bench_q4_matmul's cached cases on one Zen 3 core of a shared machine (matrix in
// L2/L3, same run): one input row 29.5 -> 37 GFLOP/s, 16 rows 41 -> 50, against the previous
// kernel (bytes widened with vpmovzxbd, one output row per pass, up to four input rows). What
// helped: the in-place nibbles above, each activation load serving two output rows, each
// unpacked weight vector serving two input rows. What did not (slower or no better): more
// independent FMA chains by interleaving four or eight groups of one row, four accumulators per
// row, four output rows or three and four input rows per pass (register spills), and unpacking a
// slab's weights once into an L1 float buffer for all input rows with plain loops (the compiler
// reloads each operand: 35 against 53 GFLOP/s; the register-blocked panel product below pays
// off from about 24 rows).

#pragma once

#include <immintrin.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "avx2_util.h"
#include "panel_gemm.h"
#include "q4_affine_internal.h"

namespace kelvo_mlx_sys {
namespace panel_internal {
extern const PanelGemmKernel kPanelGemmAvx2;
}  // namespace panel_internal

namespace q4_internal {

namespace {

// Scales and biases through F16C: the portable half conversion (bits taken apart by hand) was a
// fifth of a 12-row product at the encoder's shapes, weights in cache.
using avx2_internal::load_param;

constexpr int64_t kBlock = 64;  // columns per 32-byte load
// Units (see add_unit) per pass over the input: a chunk of columns of the input rows stays in
// L1 while the slab's output rows go over it. 16 rather than 8: 5% faster at one row, fewer
// trips of the running sums through memory.
constexpr int64_t kChunkUnits = 16;
// Output rows whose running sums are kept between chunks (with several input rows).
constexpr int64_t kSlabRows = 8;
// Scales per output row of a chunk (two per unit with group size 32).
constexpr int64_t kScaleStride = 2 * kChunkUnits;
// Input rows from which the decoded-panel path (compute_panel_t) takes over. One Zen core of
// a shared machine, weights from memory, interleaved runs: at 12-16 rows both paths run at
// 0.46-0.55 of the FMA peak (eight-thread runs under that machine's load could not tell them
// apart); at 240 rows the panel path is 10-15% ahead (0.59-0.63 against 0.51-0.57). Blocks of
// 8 (draft verification) keep the tiles.
constexpr int32_t kPanelMinRows = 12;

// Nibbles isolated per shifted copy of a block: nibble j of a lane comes from the block shifted
// right by 4 * kNibblesPerCopy * (j / kNibblesPerCopy) bits, masked in place with
// 0xf << 4 * (j % kNibblesPerCopy), so it converts as q * 16^(j % kNibblesPerCopy). Four: the
// block and the block >> 16 (two per 64 weights, four masks); two per copy (four copies, two
// masks) was no faster. Written this way (copies made as the nibbles are reached, masks as
// constants) the one-row loop keeps its running sums in registers: 5% faster than keeping both
// copies live (which spilled the sums to the stack on every group).
constexpr int kNibblesPerCopy = 4;

[[gnu::always_inline]] inline __m256i nibble_copy(__m256i block, int copy) {
  return copy == 0 ? block : _mm256_srli_epi32(block, 4 * kNibblesPerCopy * copy);
}

[[gnu::always_inline]] inline __m256 nibble_values(__m256i copy, int j) {
  return _mm256_cvtepi32_ps(
      _mm256_and_si256(copy, _mm256_set1_epi32(0xf << (4 * (j % kNibblesPerCopy)))));
}

// The same nibbles unconverted: q * 16^(j % kNibblesPerCopy) * 2^-149 (see raw_nibble_exponent).
[[gnu::always_inline]] inline __m256 raw_nibble_values(__m256i copy, int j) {
  return _mm256_castsi256_ps(
      _mm256_and_si256(copy, _mm256_set1_epi32(0xf << (4 * (j % kNibblesPerCopy)))));
}

int64_t padded_dim(int64_t k) { return (k + kBlock - 1) / kBlock * kBlock; }

// Per input row: padded_dim(k) prepared columns, then one column sum per group, rounded to
// whole 32-byte lines; then the one-row block (one_row_block): a line whose first float is the
// row's raw-nibble factor 2^E (0: no raw copy), and padded_dim(k) raw-nibble columns. Every row
// starts aligned.
int64_t one_row_block(int64_t k, int32_t gs) { return (padded_dim(k) + k / gs + 7) / 8 * 8; }
int64_t row_stride(int64_t k, int32_t gs) { return one_row_block(k, gs) + 8 + padded_dim(k); }

// The caller's buffer is only float-aligned: the layout starts at its first 32-byte boundary.
template <typename F>
F* align32(F* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<F*>((a + 31) & ~uintptr_t{31});
}

// MLX's group sizes; others go to the portable kernel.
bool avx2_supports(int32_t group_size) {
  return group_size == 32 || group_size == 64 || group_size == 128;
}

size_t avx2_prepared_floats(int32_t n_rows, int64_t in_dim, int32_t group_size) {
  return static_cast<size_t>(n_rows) * static_cast<size_t>(row_stride(in_dim, group_size)) + 8;
}

// The one-row path skips the conversion: a masked nibble q << 4j (j < 4) read as the bits of a
// float is q * 16^j * 2^-149 exactly (bits 0..23 of a float with exponent field 0 or 1 are an
// integer times 2^-149). The raw copy of the row holds x * 16^-j * 2^(149 - E) and the unit's
// scale is taken times 2^E, so each product and each running sum is the converted path's times
// 2^-E, exactly so while every value stays a multiple of 2^-149 and below the float range:
// all nonzero |x| at least 2^(E - 126) and below 2^(E - 23). Then every rounding (and the
// scale's fused multiply-add, whose exact product is the same) gives the same bits. E follows
// the row's largest |x| (at least 22, so 2^(149 - E) is a float; at most 100, so a half-float
// scale times 2^E is one); a row outside (a dynamic range beyond 2^102, non-finite or all zero)
// returns 0: no raw copy, the converted path. Half-float activations (range 2^40) always fit.
int raw_nibble_exponent(const float* x, int64_t n) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 hi8 = _mm256_setzero_ps();
  __m256 lo8 = inf;
  __m256 bad = _mm256_setzero_ps();
  int64_t c = 0;
  for (; c + 8 <= n; c += 8) {
    const __m256 a = _mm256_and_ps(_mm256_loadu_ps(x + c), abs_mask);
    bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, inf, _CMP_NLT_UQ));  // inf or NaN
    hi8 = _mm256_max_ps(hi8, a);
    // Zeros count as infinity for the smallest nonzero magnitude.
    lo8 = _mm256_min_ps(lo8, _mm256_blendv_ps(a, inf, _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_EQ_OQ)));
  }
  if (_mm256_movemask_ps(bad) != 0) return 0;
  alignas(32) float his[8], los[8];
  _mm256_store_ps(his, hi8);
  _mm256_store_ps(los, lo8);
  float hi = 0.0f;
  float lo = std::numeric_limits<float>::infinity();
  for (int l = 0; l < 8; ++l) {
    hi = std::max(hi, his[l]);
    lo = std::min(lo, los[l]);
  }
  for (; c < n; ++c) {
    const float a = std::fabs(x[c]);
    if (!(a <= std::numeric_limits<float>::max())) return 0;
    hi = std::max(hi, a);
    if (a != 0.0f) lo = std::min(lo, a);
  }
  if (hi == 0.0f) return 0;
  const int e = std::max(std::ilogb(hi) + 24, 22);
  if (e > 100 || std::ilogb(lo) < e - 126) return 0;
  return e;
}

// Block b of a prepared row's columns holds, for j = 0..7 in turn, the eight columns
// 64b + 8i + j (i = 0..7) times factor[j]; columns past in_dim are zero. Whole blocks as 8x8
// transposes (the same single products as one at a time).
void lay_out_columns(const float* xr, int64_t in_dim, const float (&factor)[8], float* dst) {
  int64_t c0 = 0;
  for (; c0 + kBlock <= in_dim; c0 += kBlock) {
    __m256 t[8];
    for (int i = 0; i < 8; ++i) t[i] = _mm256_loadu_ps(xr + c0 + 8 * i);
    avx2_internal::transpose8(t);
    for (int j = 0; j < 8; ++j) {
      _mm256_store_ps(dst + c0 + 8 * j, _mm256_mul_ps(t[j], _mm256_set1_ps(factor[j])));
    }
  }
  for (; c0 < padded_dim(in_dim); c0 += kBlock) {
    for (int j = 0; j < 8; ++j) {
      for (int i = 0; i < 8; ++i) {
        const int64_t c = c0 + 8 * i + j;
        dst[c0 + 8 * j + i] = c < in_dim ? xr[c] * factor[j] : 0.0f;
      }
    }
  }
}

// sums[g] = the columns of group g added in order from 0. Eight groups at a time, lane l one
// group's sum (the same additions in the same order), their columns read by 8x8 transposes:
// one dependent add per column was the one-row product's longest serial step.
void column_sums(const float* xr, int64_t groups, int32_t group_size, float* sums) {
  int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int64_t c = 0; c < group_size; c += 8) {
      __m256 t[8];
      for (int l = 0; l < 8; ++l) t[l] = _mm256_loadu_ps(xr + (g + l) * group_size + c);
      avx2_internal::transpose8(t);
      for (int i = 0; i < 8; ++i) acc = _mm256_add_ps(acc, t[i]);
    }
    _mm256_storeu_ps(sums + g, acc);
  }
  for (; g < groups; ++g) {
    float s = 0.0f;
    for (int64_t c = g * group_size; c < (g + 1) * group_size; ++c) s += xr[c];
    sums[g] = s;
  }
}

// Each row: its columns times 16^-(j % 4) (lay_out_columns), the column sums, and for a single
// row the raw copy, times 2^(149 - E) more.
void avx2_prepare(const float* x, int64_t ldx, int32_t n_rows, int64_t in_dim, int32_t group_size,
                  float* prepared) {
  static constexpr float kNibbleScale[8] = {1.0f, 1.0f / 16, 1.0f / 256, 1.0f / 4096,
                                            1.0f, 1.0f / 16, 1.0f / 256, 1.0f / 4096};
  static_assert(kNibblesPerCopy == 4);
  const int64_t stride = row_stride(in_dim, group_size);
  const int64_t padded = padded_dim(in_dim);
  float* base = align32(prepared);
  for (int32_t m = 0; m < n_rows; ++m) {
    const float* xr = x + m * ldx;
    float* p = base + m * stride;
    lay_out_columns(xr, in_dim, kNibbleScale, p);
    column_sums(xr, in_dim / group_size, group_size, p + padded);
    float* block = p + one_row_block(in_dim, group_size);
    // Only the one-row path reads the raw copy: a row prepared among several gets none.
    const int e = n_rows == 1 ? raw_nibble_exponent(xr, in_dim) : 0;
    block[0] = e == 0 ? 0.0f : std::ldexp(1.0f, e);
    if (e == 0) continue;
    // The laid-out columns times 2^(149 - E): exact, as every nonzero |x| * 16^-j here is a
    // normal float.
    const __m256 f = _mm256_set1_ps(std::ldexp(1.0f, 149 - e));
    float* raw = block + 8;
    for (int64_t c = 0; c < padded; c += 8) {
      _mm256_store_ps(raw + c, _mm256_mul_ps(_mm256_load_ps(p + c), f));
    }
  }
}

inline float hsum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Eight consecutive scales or biases as float32 (exact for every type).
template <ScaleType T>
inline __m256 load8(const void* base, int64_t i) {
  if constexpr (T == ScaleType::F32) {
    return _mm256_loadu_ps(static_cast<const float*>(base) + i);
  } else {
    const __m128i h = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(base) + i));
    if constexpr (T == ScaleType::F16) {
      return _mm256_cvtph_ps(h);
    } else {
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
  }
}

// A unit is the columns that share one scale vector: a group (group size >= 64), or a 64-column
// block holding two groups of 32 (lanes 0-3 the first, lanes 4-7 the second).
// res[m][r] += scale(r, u) * (sum of q * x over the unit) for MT input rows and NR output rows
// (row r's bytes at w0 + r * w_stride, its scales at scales + r * kScaleStride). Per input row,
// output row and unit two accumulators (even and odd nibbles), so the arithmetic of one output
// element is the same whatever MT and NR. Each activation vector loaded serves NR output rows
// and each unpacked weight vector MT input rows.
template <int MT, int NR, int UB, bool kPair>
[[gnu::always_inline]] inline void add_unit(const uint8_t* w0, int64_t w_stride, const float* x0,
                                            int64_t stride, const float* scales,
                                            __m256 (&res)[MT][NR]) {
  __m256 acc[MT][NR][2];
  for (int m = 0; m < MT; ++m) {
    for (int r = 0; r < NR; ++r) acc[m][r][0] = acc[m][r][1] = _mm256_setzero_ps();
  }
  for (int b = 0; b < UB; ++b) {
    __m256i v[NR];
    for (int r = 0; r < NR; ++r) {
      // The same bytes of the next NR rows into L2 (an address, never dereferenced: past the
      // last row it is harmless). Streaming one input row from memory: 22 -> 33 GFLOP/s
      // (3072 columns), 28 -> 37 (14336); no change in cache.
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(w0) +
                                                 (r + NR) * w_stride + b * kBlock / 2),
                   _MM_HINT_T1);
      v[r] = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(w0 + r * w_stride + b * kBlock / 2));
    }
    const float* xb = x0 + b * kBlock;
    __m256i copy[NR];
    for (int j = 0; j < 8; ++j) {
      __m256 q[NR];
      for (int r = 0; r < NR; ++r) {
        if (j % kNibblesPerCopy == 0) copy[r] = nibble_copy(v[r], j / kNibblesPerCopy);
        q[r] = nibble_values(copy[r], j);
      }
      for (int m = 0; m < MT; ++m) {
        __m256 xv = _mm256_load_ps(xb + m * stride + 8 * j);
        if constexpr (NR > 1) asm("" : "+x"(xv));  // one load for NR rows (see panel_gemm_avx2)
        for (int r = 0; r < NR; ++r) {
          acc[m][r][j & 1] = _mm256_fmadd_ps(q[r], xv, acc[m][r][j & 1]);
        }
      }
    }
  }
  for (int r = 0; r < NR; ++r) {
    const float* s = scales + r * kScaleStride;
    const __m256 sv = kPair ? _mm256_set_m128(_mm_broadcast_ss(s + 1), _mm_broadcast_ss(s))
                            : _mm256_broadcast_ss(s);
    for (int m = 0; m < MT; ++m) {
      res[m][r] = _mm256_fmadd_ps(_mm256_add_ps(acc[m][r][0], acc[m][r][1]), sv, res[m][r]);
    }
  }
}

// How far ahead the one-row path prefetches: the same bytes this many rows on (the task's
// rows are contiguous, and so are a thread's tasks). One Zen 3 core streaming 3072x9216 from
// memory, same runs: 2 rows ahead 1762 us, 8 rows 1656 us, 16 rows 1606 us.
constexpr int64_t kRowPrefetchRows = 16;

// add_unit for one input row, with the output rows' scales `scale_stride` apart (the one-row
// path keeps a whole row's scales, not a slab's), prefetching kRowPrefetchRows ahead. kRaw: the
// input is the row's raw copy and the scales are times 2^E (raw_nibble_values).
template <int NR, int UB, bool kPair, bool kRaw>
[[gnu::always_inline]] inline void add_unit_rows(const uint8_t* w0, int64_t w_stride,
                                                 const float* x0, const float* scales,
                                                 int64_t scale_stride, __m256 (&res)[NR]) {
  __m256 acc[NR][2];
  for (int r = 0; r < NR; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (int b = 0; b < UB; ++b) {
    __m256i v[NR];
    for (int r = 0; r < NR; ++r) {
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(w0) +
                                                 (r + kRowPrefetchRows) * w_stride +
                                                 b * kBlock / 2),
                   _MM_HINT_T1);
      v[r] = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(w0 + r * w_stride + b * kBlock / 2));
    }
    const float* xb = x0 + b * kBlock;
    __m256i copy[NR];
    for (int j = 0; j < 8; ++j) {
      __m256 q[NR];
      for (int r = 0; r < NR; ++r) {
        if (j % kNibblesPerCopy == 0) copy[r] = nibble_copy(v[r], j / kNibblesPerCopy);
        q[r] = kRaw ? raw_nibble_values(copy[r], j) : nibble_values(copy[r], j);
      }
      __m256 xv = _mm256_load_ps(xb + 8 * j);
      if constexpr (NR > 1) asm("" : "+x"(xv));
      for (int r = 0; r < NR; ++r) acc[r][j & 1] = _mm256_fmadd_ps(q[r], xv, acc[r][j & 1]);
    }
  }
  for (int r = 0; r < NR; ++r) {
    const float* s = scales + r * scale_stride;
    const __m256 sv = kPair ? _mm256_set_m128(_mm_broadcast_ss(s + 1), _mm_broadcast_ss(s))
                            : _mm256_broadcast_ss(s);
    res[r] = _mm256_fmadd_ps(_mm256_add_ps(acc[r][0], acc[r][1]), sv, res[r]);
  }
}

// n whole units, then (when last_half) the row's last unit of a row whose in_dim is an odd
// multiple of 32 (group size 32): its 16 bytes copied out, the prepared block's other half and
// the second scale being zero.
template <int MT, int NR, int UB, bool kPair>
void add_chunk(const uint8_t* w0, int64_t w_stride, const float* x0, int64_t stride,
               const float* scales, int64_t n, bool last_half, __m256* res) {
  constexpr int kScalesPerUnit = kPair ? 2 : 1;
  constexpr int64_t kUnitCols = UB * kBlock;
  // The running sums stay in registers for the chunk.
  __m256 r[MT][NR];
  for (int m = 0; m < MT; ++m) {
    for (int i = 0; i < NR; ++i) r[m][i] = res[m * kSlabRows + i];
  }
  for (int64_t u = 0; u < n; ++u) {
    add_unit<MT, NR, UB, kPair>(w0 + u * kUnitCols / 2, w_stride, x0 + u * kUnitCols, stride,
                                scales + u * kScalesPerUnit, r);
  }
  if constexpr (kPair) {
    if (last_half) {
      alignas(32) uint8_t bytes[NR][kBlock / 2] = {};
      for (int i = 0; i < NR; ++i) std::memcpy(bytes[i], w0 + i * w_stride + n * kBlock / 2, 16);
      add_unit<MT, NR, 1, true>(bytes[0], kBlock / 2, x0 + n * kBlock, stride,
                                scales + n * kScalesPerUnit, r);
    }
  }
  for (int m = 0; m < MT; ++m) {
    for (int i = 0; i < NR; ++i) res[m * kSlabRows + i] = r[m][i];
  }
}

// add_chunk for one input row and NR output rows whose scales are `scale_stride` apart.
template <int NR, int UB, bool kPair, bool kRaw>
[[gnu::always_inline]] inline void add_row_chunk(const uint8_t* w0, int64_t w_stride,
                                                 const float* x0, const float* scales,
                                                 int64_t scale_stride, int64_t n, bool last_half,
                                                 __m256* res) {
  constexpr int kScalesPerUnit = kPair ? 2 : 1;
  constexpr int64_t kUnitCols = UB * kBlock;
  // The running sums stay in registers for the chunk.
  __m256 r[NR];
  for (int i = 0; i < NR; ++i) r[i] = res[i];
#pragma GCC unroll 2
  for (int64_t u = 0; u < n; ++u) {
    add_unit_rows<NR, UB, kPair, kRaw>(w0 + u * kUnitCols / 2, w_stride, x0 + u * kUnitCols,
                                       scales + u * kScalesPerUnit, scale_stride, r);
  }
  if constexpr (kPair) {
    if (last_half) {
      alignas(32) uint8_t bytes[NR][kBlock / 2] = {};
      for (int i = 0; i < NR; ++i) std::memcpy(bytes[i], w0 + i * w_stride + n * kBlock / 2, 16);
      add_unit_rows<NR, 1, true, kRaw>(bytes[0], kBlock / 2, x0 + n * kBlock,
                                       scales + n * kScalesPerUnit, scale_stride, r);
    }
  }
  for (int i = 0; i < NR; ++i) res[i] = r[i];
}

// One output row's unit in flight on the raw copy (add_unit_rows<1, UB, kPair, true> cut into
// its 8 * UB steps, one step a nibble of a block): the same products into the same two
// accumulators in the same order.
template <int UB>
struct RawUnit {
  __m256i v[UB];
  __m256i copy;
  __m256 acc[2];

  [[gnu::always_inline]] void begin(const uint8_t* w, int64_t w_stride) {
    for (int b = 0; b < UB; ++b) {
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(w) +
                                                 kRowPrefetchRows * w_stride + b * kBlock / 2),
                   _MM_HINT_T1);
      v[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * kBlock / 2));
    }
    acc[0] = acc[1] = _mm256_setzero_ps();
  }

  [[gnu::always_inline]] void step(const float* x0, int t) {
    const int b = t / 8;
    const int j = t % 8;
    if (j % kNibblesPerCopy == 0) copy = nibble_copy(v[b], j / kNibblesPerCopy);
    acc[j & 1] = _mm256_fmadd_ps(raw_nibble_values(copy, j),
                                 _mm256_load_ps(x0 + b * kBlock + 8 * j), acc[j & 1]);
  }

  template <bool kPair>
  [[gnu::always_inline]] void finish(const float* s, __m256& res) const {
    const __m256 sv = kPair ? _mm256_set_m128(_mm_broadcast_ss(s + 1), _mm_broadcast_ss(s))
                            : _mm256_broadcast_ss(s);
    res = _mm256_fmadd_ps(_mm256_add_ps(acc[0], acc[1]), sv, res);
  }
};

// add_row_chunk<1, UB, kPair, true> software-pipelined: while unit u's last steps run, unit
// u + 1's first kLead steps start, its own accumulators independent of u's, so more FMA chains
// are in flight than one unit's two. The running sum still takes the units in order. One Zen 3
// core, in L2, same runs: 5.55 -> 5.27 TSC ticks per 64 weights (the bare ANDs and FMAs of a
// unit, without its epilogue, take 4.8); one-row 3072x256 products through the binding, least of
// 3000: 34-43 -> 32-33 us. More units in flight did not help: three or four units a stage apart
// (one register of weights each, the block shifted in place), least of six alternating runs of
// 2000 products: 34.9 and 44.5 us against 29.7; four units in lockstep the same as two. The loop
// is bound by its vector operations and loads, not by the accumulators' latency.
template <int UB, bool kPair>
[[gnu::always_inline]] inline void add_raw_row_chunk(const uint8_t* w0, int64_t w_stride,
                                                     const float* x0, const float* scales,
                                                     int64_t n, bool last_half, __m256& res) {
  constexpr int kScalesPerUnit = kPair ? 2 : 1;
  constexpr int64_t kUnitCols = UB * kBlock;
  constexpr int kSteps = 8 * UB;
  constexpr int kLead = kSteps - 2;
  __m256 r = res;
  if (n > 0) {
    RawUnit<UB> a, b;
    a.begin(w0, w_stride);
    for (int t = 0; t < kLead; ++t) a.step(x0, t);
    int64_t u = 0;
    for (; u + 1 < n; ++u) {
      const float* xa = x0 + u * kUnitCols;
      b.begin(w0 + (u + 1) * kUnitCols / 2, w_stride);
      for (int t = 0; t < kLead || t < kSteps - kLead; ++t) {
        if (t < kSteps - kLead) a.step(xa, kLead + t);
        if (t < kLead) b.step(xa + kUnitCols, t);
      }
      a.template finish<kPair>(scales + u * kScalesPerUnit, r);
      a = b;
    }
    for (int t = kLead; t < kSteps; ++t) a.step(x0 + u * kUnitCols, t);
    a.template finish<kPair>(scales + u * kScalesPerUnit, r);
  }
  __m256 one[1] = {r};
  if constexpr (kPair) {
    if (last_half) {
      alignas(32) uint8_t bytes[kBlock / 2] = {};
      std::memcpy(bytes, w0 + n * kBlock / 2, 16);
      add_unit_rows<1, 1, true, true>(bytes, kBlock / 2, x0 + n * kBlock,
                                      scales + n * kScalesPerUnit, 0, one);
    }
  }
  res = one[0];
}

// sum over groups of bias * column sum, eight groups at a time, then the rest in order.
template <ScaleType T>
float bias_term(const void* biases, int64_t p0, const float* sums, int64_t groups) {
  __m256 acc = _mm256_setzero_ps();
  int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    acc = _mm256_fmadd_ps(load8<T>(biases, p0 + g), _mm256_load_ps(sums + g), acc);
  }
  // Fused multiply-adds written out, whatever the compiler's contraction: finish_panel8 repeats
  // this order lane by lane.
  float tail = 0.0f;
  for (; g < groups; ++g) tail = std::fma(load_param<T>(biases, p0 + g), sums[g], tail);
  return hsum(acc) + tail;
}

template <ScaleType T, int UB, bool kPair>
void compute_t(const Q4AffineWeights& w, const float* prepared, int32_t n_rows, float* out,
               int64_t ldo, int64_t row_begin, int64_t row_end) {
  constexpr int kScalesPerUnit = kPair ? 2 : 1;
  const int64_t k = w.in_dim;
  const int32_t gs = w.group_size;
  const int64_t groups = k / gs;
  constexpr int64_t unit_cols = UB * kBlock;
  const int64_t units = (k + unit_cols - 1) / unit_cols;
  const bool ends_half = k % unit_cols != 0;
  const int64_t stride = row_stride(k, gs);
  const float* base = align32(prepared);
  // Only fewer than kPanelMinRows input rows come here.
  alignas(32) __m256 res[kPanelMinRows * kSlabRows];
  alignas(32) float scales[kSlabRows][kScaleStride];
  // One input row needs no slab (its activations stay in L1 or L2 anyway): two output rows at a
  // time read the matrix as two sequential streams, the next two rows prefetched (from memory,
  // 3072 columns: 20 -> 33 GFLOP/s against slabs of eight with no prefetch).
  const int64_t slab_rows = n_rows == 1 ? 2 : kSlabRows;
  for (int64_t r0 = row_begin; r0 < row_end; r0 += slab_rows) {
    const int64_t nr = r0 + slab_rows < row_end ? slab_rows : row_end - r0;
    for (int64_t i = 0; i < n_rows * kSlabRows; ++i) res[i] = _mm256_setzero_ps();
    for (int64_t u0 = 0; u0 < units; u0 += kChunkUnits) {
      const int64_t n = units - u0 < kChunkUnits ? units - u0 : kChunkUnits;
      const bool last_half = ends_half && u0 + n == units;
      const int64_t g0 = u0 * kScalesPerUnit;
      constexpr int64_t kChunkGroups = kChunkUnits * kScalesPerUnit;
      const int64_t ng = groups - g0 < kChunkGroups ? groups - g0 : kChunkGroups;
      for (int64_t i = 0; i < nr; ++i) {
        const int64_t p0 = (r0 + i) * groups + g0;
        if (ng == kChunkGroups) {
          for (int64_t g = 0; g < ng; g += 8) {
            _mm256_store_ps(scales[i] + g, load8<T>(w.scales, p0 + g));
          }
        } else {
          // Unused slots are zero: a half unit's empty lanes must add 0 * 0.
          for (int64_t g = 0; g < kChunkGroups; ++g) {
            scales[i][g] = g < ng ? load_param<T>(w.scales, p0 + g) : 0.0f;
          }
        }
      }
      const int64_t whole = last_half ? n - 1 : n;
      const int64_t c0 = u0 * unit_cols;
      const int64_t w_stride = k / 2;
      const uint8_t* w0 = w.w + r0 * w_stride + c0 / 2;
      auto tile = [&](auto mt, auto nrc, int32_t m, int64_t i) {
        add_chunk<decltype(mt)::value, decltype(nrc)::value, UB, kPair>(
            w0 + i * w_stride, w_stride, base + m * stride + c0, stride, scales[i], whole,
            last_half, res + m * kSlabRows + i);
      };
      using One = std::integral_constant<int, 1>;
      using Two = std::integral_constant<int, 2>;
      // Two input rows by two output rows, then what is left.
      int32_t m = 0;
      for (; m + 2 <= n_rows; m += 2) {
        int64_t i = 0;
        for (; i + 2 <= nr; i += 2) tile(Two{}, Two{}, m, i);
        if (i < nr) tile(Two{}, One{}, m, i);
      }
      if (m < n_rows) {
        int64_t i = 0;
        for (; i + 2 <= nr; i += 2) tile(One{}, Two{}, m, i);
        if (i < nr) tile(One{}, One{}, m, i);
      }
    }
    for (int64_t i = 0; i < nr; ++i) {
      const int64_t r = r0 + i;
      for (int32_t m = 0; m < n_rows; ++m) {
        const float* sums = base + m * stride + padded_dim(k);
        out[m * ldo + r] =
            hsum(res[m * kSlabRows + i]) + bias_term<T>(w.biases, r * groups, sums, groups);
      }
    }
  }
}

// One input row: two output rows at a time read the matrix as two sequential streams, rows
// further on prefetched (see kRowPrefetchRows). The running sums stay in registers for up to
// kRowChunkUnits units, a whole row of the decoder's 3072-column products: one Zen 3 core,
// 3072x4096 in L3, 632 -> 587 us against chunks of 16 units. With converted nibbles, interleaving
// two or four units of one row, or four rows, for more FMA chains was slower (spills); the raw
// copy goes one output row at a time, software-pipelined (add_raw_row_chunk), while it stays in
// L1 from one row to the next.
//
// A row wider than one chunk (the FFN's down projection: 9216 columns, a 36 KiB raw copy) does
// not stay: one row at a time re-read the copy from L2 for every output row. Its output rows go
// two at a time over each chunk, each load of the copy serving both (add_row_chunk). One Zen 3
// core of a shared machine, weights from memory, interleaved runs (least of 30 products, five
// rounds): 9216 -> 3072 1574-1729 -> 1397-1571 us, 14336 -> 4096 3208-4695 -> 2915-4105 us; two
// threads 1138 -> 975, 2559 -> 2058 us. Slower on 3072 columns (input in L1: the pipelined row
// wins), so narrower rows keep one row at a time. Also tried for wide rows: slabs of 4, 8 or 16
// output rows taken a chunk at a time (the chunk stays in L1; one row at a time, prefetching in
// that order), 5-10% behind the pairs; the pairs software-pipelined, or four rows at once
// (spills), no better or slower.
constexpr int64_t kRowChunkUnits = 48;

template <ScaleType T, int UB, bool kPair>
void compute_row_t(const Q4AffineWeights& w, const float* prepared, float* out, int64_t row_begin,
                   int64_t row_end) {
  constexpr int kScalesPerUnit = kPair ? 2 : 1;
  constexpr int64_t kChunkGroups = kRowChunkUnits * kScalesPerUnit;
  constexpr int64_t kRowScaleStride = kChunkGroups;
  const int64_t k = w.in_dim;
  const int64_t groups = k / w.group_size;
  constexpr int64_t unit_cols = UB * kBlock;
  const int64_t units = (k + unit_cols - 1) / unit_cols;
  const bool ends_half = k % unit_cols != 0;
  const int64_t w_stride = k / 2;
  const float* x = align32(prepared);
  const float* sums = x + padded_dim(k);
  const float* block = x + one_row_block(k, w.group_size);
  // The raw copy's factor 2^E, or 0 (no raw copy: the converted path). The raw nibbles are
  // subnormal floats: a thread that flushes them (DAZ or FTZ set in its MXCSR, as a library built
  // with fast-math may leave it) takes the converted path.
  const bool subnormals_kept = (_mm_getcsr() & (_MM_DENORMALS_ZERO_MASK | _MM_FLUSH_ZERO_MASK)) == 0;
  const float raw_factor = subnormals_kept ? block[0] : 0.0f;
  const float* raw = block + 8;
  __m256 res[2];
  alignas(32) float scales[2][kRowScaleStride];
  for (int64_t r0 = row_begin; r0 < row_end; r0 += 2) {
    const int64_t nr = r0 + 2 < row_end ? 2 : row_end - r0;
    res[0] = res[1] = _mm256_setzero_ps();
    for (int64_t u0 = 0; u0 < units; u0 += kRowChunkUnits) {
      const int64_t n = units - u0 < kRowChunkUnits ? units - u0 : kRowChunkUnits;
      const bool last_half = ends_half && u0 + n == units;
      const int64_t g0 = u0 * kScalesPerUnit;
      const int64_t ng = groups - g0 < kChunkGroups ? groups - g0 : kChunkGroups;
      // The scales times 2^E for the raw copy, unless one of them leaves the float range (then
      // this chunk takes the converted path: the running sums are the same in both). Half-float
      // scales (below 2^16, E at most 100) always fit: no check.
      constexpr bool kScalesFit = T == ScaleType::F16;
      bool use_raw = raw_factor != 0.0f;
      const float factor = use_raw ? raw_factor : 1.0f;
      const __m256 factor8 = _mm256_set1_ps(factor);
      __m256 too_big = _mm256_setzero_ps();
      const __m256 max8 = _mm256_set1_ps(std::numeric_limits<float>::max());
      for (int64_t i = 0; i < nr; ++i) {
        const int64_t p0 = (r0 + i) * groups + g0;
        int64_t g = 0;
        for (; g + 8 <= ng; g += 8) {
          const __m256 s = _mm256_mul_ps(load8<T>(w.scales, p0 + g), factor8);
          if constexpr (!kScalesFit) {
            too_big = _mm256_or_ps(
                too_big, _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), s), max8, _CMP_NLE_UQ));
          }
          _mm256_store_ps(scales[i] + g, s);
        }
        // Unused slots are zero: a half unit's empty lanes must add 0 * 0.
        for (; g < kChunkGroups; ++g) {
          const float s = g < ng ? load_param<T>(w.scales, p0 + g) * factor : 0.0f;
          if (!kScalesFit && !(std::fabs(s) <= std::numeric_limits<float>::max())) use_raw = false;
          scales[i][g] = s;
        }
      }
      if (use_raw && _mm256_movemask_ps(too_big) != 0) use_raw = false;
      if (!use_raw && factor != 1.0f) {
        for (int64_t i = 0; i < nr; ++i) {
          const int64_t p0 = (r0 + i) * groups + g0;
          for (int64_t g = 0; g < ng; ++g) scales[i][g] = load_param<T>(w.scales, p0 + g);
        }
      }
      const int64_t whole = last_half ? n - 1 : n;
      const uint8_t* w0 = w.w + r0 * w_stride + u0 * unit_cols / 2;
      const int64_t c0 = u0 * unit_cols;
      if (use_raw && nr == 2 && units > kRowChunkUnits) {
        add_row_chunk<2, UB, kPair, true>(w0, w_stride, raw + c0, scales[0], kRowScaleStride, whole,
                                          last_half, res);
      } else if (use_raw) {
        // One output row at a time (add_raw_row_chunk): its own stream of weight bytes.
        for (int64_t i = 0; i < nr; ++i) {
          add_raw_row_chunk<UB, kPair>(w0 + i * w_stride, w_stride, raw + c0, scales[i], whole,
                                       last_half, res[i]);
        }
      } else if (nr == 2) {
        add_row_chunk<2, UB, kPair, false>(w0, w_stride, x + c0, scales[0], kRowScaleStride, whole,
                                           last_half, res);
      } else {
        add_row_chunk<1, UB, kPair, false>(w0, w_stride, x + c0, scales[0], kRowScaleStride, whole,
                                           last_half, res);
      }
    }
    for (int64_t i = 0; i < nr; ++i) {
      out[r0 + i] = hsum(res[i]) + bias_term<T>(w.biases, (r0 + i) * groups, sums, groups);
    }
  }
}

// Eight outputs of one input row at once: panel rows i..i+7's scaled states (8 floats each, in
// a row at r) finished and their bias terms added with the lanes of one vector standing for the
// eight rows. Lane by lane these are the very operations of panel_gemm_finish_scaled and
// bias_term (the lanes transposed, the sums in the same order), so the bits are theirs; scalar
// they cost a sixth of a 16-row product at 1280 columns. bias_t holds the eight rows' biases
// by group (group g at bias_t + 8 * g).
[[gnu::always_inline]] inline __m256 finish_panel8(const float* r, const float* bias_t,
                                                   const float* sums, int64_t groups) {
  __m256 t[8];
  for (int l = 0; l < 8; ++l) t[l] = _mm256_loadu_ps(r + 8 * l);
  avx2_internal::transpose8(t);
  const __m256 dot = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(t[0], t[4]), _mm256_add_ps(t[2], t[6])),
                                   _mm256_add_ps(_mm256_add_ps(t[1], t[5]), _mm256_add_ps(t[3], t[7])));
  __m256 a[8];
  for (int l = 0; l < 8; ++l) a[l] = _mm256_setzero_ps();
  int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    for (int l = 0; l < 8; ++l) {
      a[l] = _mm256_fmadd_ps(_mm256_loadu_ps(bias_t + 8 * (g + l)), _mm256_broadcast_ss(sums + g + l),
                             a[l]);
    }
  }
  __m256 tail = _mm256_setzero_ps();
  for (; g < groups; ++g) {
    tail = _mm256_fmadd_ps(_mm256_loadu_ps(bias_t + 8 * g), _mm256_broadcast_ss(sums + g), tail);
  }
  const __m256 bias = _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a[0], a[4]), _mm256_add_ps(a[2], a[6])),
                    _mm256_add_ps(_mm256_add_ps(a[1], a[5]), _mm256_add_ps(a[3], a[7]))),
      tail);
  return _mm256_add_ps(dot, bias);
}

// Several input rows: each task's output rows are decoded kPanelRows at a time, kPanelCols
// columns at a time, into a float32 panel (the in-place nibble values of add_unit, in the
// prepared input's column order, with one scale vector per unit), and the panel product runs
// its register tiles over all input rows. Per element the products, the even/odd accumulators,
// the fold per unit and the final sum are add_unit's: the same bits as the one-row path.
constexpr int64_t kPanelRows = 16;
constexpr int64_t kPanelCols = 256;  // whole units of either size; panel 16 KiB, in L1
constexpr int64_t kPanelUnitSlots = kPanelCols / kBlock;  // scale vectors per panel row, at most

template <ScaleType T, int UB, bool kPair>
void compute_panel_t(const Q4AffineWeights& w, const float* prepared, int32_t n_rows, float* out,
                     int64_t ldo, int64_t row_begin, int64_t row_end) {
  const int64_t k = w.in_dim;
  const int32_t gs = w.group_size;
  const int64_t groups = k / gs;
  constexpr int64_t unit_cols = UB * kBlock;
  const int64_t padded = padded_dim(k);
  const int64_t stride = row_stride(k, gs);
  const int64_t w_stride = k / 2;
  const float* base = align32(prepared);
  constexpr int64_t lds = 8 * kPanelUnitSlots;
  alignas(32) float panel[kPanelRows * kPanelCols];
  alignas(32) float svec[kPanelRows * lds];
  thread_local std::vector<float> acc_buffer, bias_buffer;
  // The states on whole lines: the tiles load and store them once per unit.
  float* acc = aligned_floats(acc_buffer, static_cast<size_t>(n_rows) * kPanelRows * kPanelScaledAccFloats);
  bias_buffer.resize(static_cast<size_t>(kPanelRows * groups));
  float* bias = bias_buffer.data();
  const PanelGemmKernel& gemm = panel_internal::kPanelGemmAvx2;
  for (int64_t r0 = row_begin; r0 < row_end; r0 += kPanelRows) {
    const int64_t nr = r0 + kPanelRows < row_end ? kPanelRows : row_end - r0;
    std::memset(acc, 0, sizeof(float) * n_rows * nr * kPanelScaledAccFloats);
    for (int64_t c0 = 0; c0 < padded; c0 += kPanelCols) {
      const int64_t kc = padded - c0 < kPanelCols ? padded - c0 : kPanelCols;
      // Weight bytes two chunks ahead into L1 while this chunk's product runs: the chunks of a
      // panel's rows one after another, then those of the next panel's rows (the next task's,
      // mostly run by the same thread), and at the first panel its first two chunks at once
      // (addresses only: past the matrix harmless). Weights streaming from memory stalled the
      // decoding for a sixth of a 240-row product's time, a third of the decoding at 16 rows;
      // without the next panel's rows its first chunk waited on memory at every panel.
      for (int64_t ahead = r0 == row_begin && c0 == 0 ? 0 : 2; ahead <= 2; ++ahead) {
        const int64_t ca = c0 + ahead * kPanelCols;
        const int64_t next = ca < padded ? 0 : kPanelRows;
        const int64_t cp = ca < padded ? ca : ca - padded;
        for (int64_t i = 0; i < kPanelRows; ++i) {
          const uintptr_t wr = reinterpret_cast<uintptr_t>(w.w + (r0 + next + i) * w_stride);
          for (int64_t b = 0; b < kPanelCols / 2; b += 64) {
            _mm_prefetch(reinterpret_cast<const char*>(wr + cp / 2 + b), _MM_HINT_T0);
          }
        }
      }
      for (int64_t i = 0; i < nr; ++i) {
        const uint8_t* wr = w.w + (r0 + i) * w_stride;
        // And from L2 into L1 two rows ahead: fetched two chunks early, the bytes were mostly
        // pushed out of L1 again by the panel and input traffic between (a fifth of the
        // decoding waited on the loads of its first block, matrix in cache).
        for (int64_t b = 0; b < kPanelCols / 2; b += 64) {
          _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(wr) +
                                                     2 * w_stride + c0 / 2 + b),
                       _MM_HINT_T0);
        }
        float* pr = panel + i * kPanelCols;
        for (int64_t b = 0; b < kc / kBlock; ++b) {
          const int64_t col = c0 + b * kBlock;
          __m256i v0;
          if (col + kBlock <= k) {
            v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr + col / 2));
          } else {
            // The last half block of a row whose in_dim is an odd multiple of 32.
            alignas(32) uint8_t bytes[kBlock / 2] = {};
            std::memcpy(bytes, wr + col / 2, 16);
            v0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
          }
          __m256i copy = v0;
          for (int j = 0; j < 8; ++j) {
            if (j % kNibblesPerCopy == 0) copy = nibble_copy(v0, j / kNibblesPerCopy);
            _mm256_store_ps(pr + b * kBlock + 8 * j, nibble_values(copy, j));
          }
        }
        float* sr = svec + i * lds;
        const int64_t p0 = (r0 + i) * groups;
        for (int64_t u = 0; u < kc / unit_cols; ++u) {
          const int64_t col = c0 + u * unit_cols;
          if constexpr (kPair) {
            const int64_t g = col / 32;
            const float s0 = load_param<T>(w.scales, p0 + g);
            const float s1 = g + 1 < groups ? load_param<T>(w.scales, p0 + g + 1) : 0.0f;
            for (int l = 0; l < 8; ++l) sr[8 * u + l] = l < 4 ? s0 : s1;
          } else {
            // A unit is one group here: a division by a constant (by gs it was a division
            // instruction per 64 weights).
            const float s = load_param<T>(w.scales, p0 + col / unit_cols);
            for (int l = 0; l < 8; ++l) sr[8 * u + l] = s;
          }
        }
      }
      if (c0 + kPanelCols >= padded) {
        // The output lines this panel's rows are stored to, fetched during its last product
        // (they come from memory at 240 rows: their stores stalled as long as the decoding).
        for (int32_t m = 0; m < n_rows; ++m) {
          _mm_prefetch(reinterpret_cast<const char*>(out + m * ldo + r0), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(out + m * ldo + r0 + nr - 1), _MM_HINT_T0);
        }
      }
      gemm.accumulate_scaled(base + c0, stride, n_rows, panel, kPanelCols, nr, kc, unit_cols,
                             svec, lds, acc);
    }
    // The biases as float32 once per panel, by group, eight rows to a vector (finish_panel8);
    // then each input row's outputs in order: walking input rows innermost stored a column of
    // `out` whose lines share one L1 set at widths of multiples of 1024.
    const int64_t nr8 = nr / 8 * 8;
    for (int64_t i = 0; i < nr; ++i) {
      for (int64_t g = 0; g < groups; ++g) {
        const float b = load_param<T>(w.biases, (r0 + i) * groups + g);
        if (i < nr8) {
          bias[(i / 8 * groups + g) * 8 + i % 8] = b;
        } else {
          bias[nr8 * groups + (i - nr8) * groups + g] = b;
        }
      }
    }
    for (int32_t m = 0; m < n_rows; ++m) {
      const float* sums = base + m * stride + padded;
      const float* am = acc + m * nr * kPanelScaledAccFloats;
      float* om = out + m * ldo + r0;
      for (int64_t i = 0; i < nr8; i += 8) {
        _mm256_storeu_ps(om + i, finish_panel8(am + i * kPanelScaledAccFloats,
                                               bias + i * groups, sums, groups));
      }
      for (int64_t i = nr8; i < nr; ++i) {
        om[i] = panel_gemm_finish_scaled(am + i * kPanelScaledAccFloats) +
                bias_term<ScaleType::F32>(bias, nr8 * groups + (i - nr8) * groups, sums, groups);
      }
    }
  }
}

template <ScaleType T>
void compute_for_type(const Q4AffineWeights& w, const float* prepared, int32_t n_rows, float* out,
                      int64_t ldo, int64_t row_begin, int64_t row_end) {
  if (n_rows >= kPanelMinRows) {
    switch (w.group_size) {
      case 32:
        return compute_panel_t<T, 1, true>(w, prepared, n_rows, out, ldo, row_begin, row_end);
      case 64:
        return compute_panel_t<T, 1, false>(w, prepared, n_rows, out, ldo, row_begin, row_end);
      default:
        return compute_panel_t<T, 2, false>(w, prepared, n_rows, out, ldo, row_begin, row_end);
    }
  }
  if (n_rows == 1) {
    switch (w.group_size) {
      case 32:
        return compute_row_t<T, 1, true>(w, prepared, out, row_begin, row_end);
      case 64:
        return compute_row_t<T, 1, false>(w, prepared, out, row_begin, row_end);
      default:
        return compute_row_t<T, 2, false>(w, prepared, out, row_begin, row_end);
    }
  }
  switch (w.group_size) {
    case 32:
      return compute_t<T, 1, true>(w, prepared, n_rows, out, ldo, row_begin, row_end);
    case 64:
      return compute_t<T, 1, false>(w, prepared, n_rows, out, ldo, row_begin, row_end);
    default:
      return compute_t<T, 2, false>(w, prepared, n_rows, out, ldo, row_begin, row_end);
  }
}

void avx2_compute(const Q4AffineWeights& w, const float* prepared, int32_t n_rows, float* out,
                  int64_t ldo, int64_t row_begin, int64_t row_end) {
  switch (w.scale_type) {
    case ScaleType::F32:
      return compute_for_type<ScaleType::F32>(w, prepared, n_rows, out, ldo, row_begin, row_end);
    case ScaleType::F16:
      return compute_for_type<ScaleType::F16>(w, prepared, n_rows, out, ldo, row_begin, row_end);
    case ScaleType::BF16:
      return compute_for_type<ScaleType::BF16>(w, prepared, n_rows, out, ldo, row_begin, row_end);
  }
}

}  // namespace

}  // namespace q4_internal
}  // namespace kelvo_mlx_sys
