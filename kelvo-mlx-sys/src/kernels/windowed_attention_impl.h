// The windowed attention's code, compiled once per instruction set (windowed_attention.cpp
// portable, windowed_attention_avx2.cpp with AVX2 flags). Written in one operation order and
// compiled without contraction, so both builds give the same bits. Internal linkage.
#pragma once

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "fast_exp.h"
#include "kelvo_mlx_sys/windowed_attention.h"

namespace kelvo_mlx_sys::windowed_internal {

namespace {

// Query rows scored together against each key: independent dot chains, one key load.
constexpr int32_t kRowBlock = 4;
// Query rows whose scores are kept together (a multiple of kRowBlock), and keys per tile: a tile
// of keys or values stays in the first-level cache while every row of the block reads it, so a
// long input is not streamed from memory once per four rows. Scores take kQueryBlock rows of the
// visible span, never the whole score matrix.
constexpr int32_t kQueryBlock = 32;
constexpr int32_t kKeyTile = 64;

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline float reduce8(const float* s) {
  return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

// The visible keys of one query position: [lo, hi), empty when lo >= hi. Key j sits at
// k_start + j (saturating), so the visible ones are consecutive: those at most `window` - 1
// before the query, up to the query itself, and every key whose position saturates to a query
// at the largest position.
inline void visible_range(const WindowedAttentionArgs& a, uint64_t qp, int32_t* lo, int32_t* hi) {
  const int32_t n_k = a.n_held + a.n_k;
  *lo = 0;
  *hi = 0;
  if (n_k <= 0 || qp < a.k_start) return;
  const uint64_t w = std::max<uint64_t>(a.window, 1);
  const uint64_t at = qp - a.k_start;  // the key index at the query's own position
  const uint64_t h = (at >= static_cast<uint64_t>(n_k) - 1 || qp == UINT64_MAX) ? static_cast<uint64_t>(n_k) : at + 1;
  const uint64_t l = at >= w - 1 ? at - (w - 1) : 0;
  if (l >= h) return;
  *lo = static_cast<int32_t>(l);
  *hi = static_cast<int32_t>(h);
}

// Scores of up to four query rows (qr[0..rows), a short block repeating its last row) against
// keys [j0, j1): row r's score of key j goes to s[r * stride + j - base]. Two keys against four rows at
// a time: eight independent accumulator chains, each summed in the order of the header.
template <typename RowOf>
void score_keys(const WindowedAttentionArgs& a, const float* const* qr, int32_t rows, int32_t j0, int32_t j1,
                const RowOf& row_of, const float* k_held, const float* k, float* s, int64_t stride, int32_t base) {
  const int32_t hd = a.head_dim, full = hd - hd % 8;
  int32_t j = j0;
  for (; j + 1 < j1; j += 2) {
    const float* k0 = row_of(k_held, k, j);
    const float* k1 = row_of(k_held, k, j + 1);
    float lanes0[kRowBlock][8], lanes1[kRowBlock][8];
#if defined(__AVX2__)
    {
      // The same sums with the eight chains held in registers.
      __m256 a0[kRowBlock], a1[kRowBlock];
      for (int32_t r = 0; r < kRowBlock; ++r) a0[r] = a1[r] = _mm256_setzero_ps();
      for (int32_t c = 0; c < full; c += 8) {
        const __m256 kv0 = _mm256_loadu_ps(k0 + c), kv1 = _mm256_loadu_ps(k1 + c);
        for (int32_t r = 0; r < kRowBlock; ++r) {
          const __m256 qv = _mm256_loadu_ps(qr[r] + c);
          a0[r] = _mm256_add_ps(a0[r], _mm256_mul_ps(qv, kv0));
          a1[r] = _mm256_add_ps(a1[r], _mm256_mul_ps(qv, kv1));
        }
      }
      if (full == hd) {
        // No tail: the eight chains' reductions side by side, each in reduce8's order
        // (((l0+l4)+(l2+l6))+((l1+l5)+(l3+l7))), instead of one chain at a time from memory.
        __m256 half[kRowBlock];  // lanes l+l4 of chain r (low) and of chain r + 4 (high)
        for (int32_t r = 0; r < kRowBlock; ++r) {
          half[r] = _mm256_add_ps(_mm256_permute2f128_ps(a0[r], a1[r], 0x20), _mm256_permute2f128_ps(a0[r], a1[r], 0x31));
        }
        const __m256 x = _mm256_add_ps(_mm256_unpacklo_ps(half[0], half[1]), _mm256_unpackhi_ps(half[0], half[1]));
        const __m256 y = _mm256_add_ps(_mm256_unpacklo_ps(half[2], half[3]), _mm256_unpackhi_ps(half[2], half[3]));
        const __m256 sums = _mm256_add_ps(_mm256_shuffle_ps(x, y, _MM_SHUFFLE(1, 0, 1, 0)),
                                          _mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 2, 3, 2)));
        float scores[2 * kRowBlock];  // rows 0..3 against key j, then against key j + 1
        _mm256_storeu_ps(scores, _mm256_mul_ps(sums, _mm256_set1_ps(a.scale)));
        for (int32_t r = 0; r < rows; ++r) {
          s[r * stride + j - base] = scores[r];
          s[r * stride + j + 1 - base] = scores[kRowBlock + r];
        }
        continue;
      }
      for (int32_t r = 0; r < kRowBlock; ++r) {
        _mm256_storeu_ps(lanes0[r], a0[r]);
        _mm256_storeu_ps(lanes1[r], a1[r]);
      }
    }
#else
    for (int32_t r = 0; r < kRowBlock; ++r) {
      for (int32_t l = 0; l < 8; ++l) lanes0[r][l] = lanes1[r][l] = 0.0f;
    }
    for (int32_t c = 0; c < full; c += 8) {
      for (int32_t r = 0; r < kRowBlock; ++r) {
        for (int32_t l = 0; l < 8; ++l) {
          lanes0[r][l] += qr[r][c + l] * k0[c + l];
          lanes1[r][l] += qr[r][c + l] * k1[c + l];
        }
      }
    }
#endif
    for (int32_t r = 0; r < kRowBlock; ++r) {
      for (int32_t d = full; d < hd; ++d) {
        lanes0[r][d % 8] += qr[r][d] * k0[d];
        lanes1[r][d % 8] += qr[r][d] * k1[d];
      }
    }
    for (int32_t r = 0; r < rows; ++r) {
      s[r * stride + j - base] = reduce8(lanes0[r]) * a.scale;
      s[r * stride + j + 1 - base] = reduce8(lanes1[r]) * a.scale;
    }
  }
  for (; j < j1; ++j) {
    const float* k0 = row_of(k_held, k, j);
    float lanes0[kRowBlock][8] = {};
    for (int32_t c = 0; c < full; c += 8) {
      for (int32_t r = 0; r < kRowBlock; ++r) {
        for (int32_t l = 0; l < 8; ++l) lanes0[r][l] += qr[r][c + l] * k0[c + l];
      }
    }
    for (int32_t r = 0; r < kRowBlock; ++r) {
      for (int32_t d = full; d < hd; ++d) lanes0[r][d % 8] += qr[r][d] * k0[d];
    }
    for (int32_t r = 0; r < rows; ++r) s[r * stride + j - base] = reduce8(lanes0[r]) * a.scale;
  }
}

// acc += w[j - base] * row j and sum += w[j - base] over [j0, j1), each lane and the sum in
// increasing j.
// The encoder's head widths (and the tests' tiny models' 16) keep their accumulators in registers.
template <int32_t kWidth, typename RowOf>
float add_weighted_rows_fixed(const float* w, int32_t base, int32_t j0, int32_t j1, const RowOf& row_of,
                              const float* held, const float* fresh, float* acc, float sum) {
#if defined(__AVX2__)
  // The lanes in registers, written out: the compiler's own vectorisation of the loop below
  // shuffled a 16-wide head through the stack.
  __m256 r[kWidth / 8];
  for (int32_t i = 0; i < kWidth / 8; ++i) r[i] = _mm256_loadu_ps(acc + 8 * i);
  for (int32_t j = j0; j < j1; ++j) {
    const float wj = w[j - base];
    sum += wj;
    const float* vr = row_of(held, fresh, j);
    const __m256 wv = _mm256_set1_ps(wj);
    for (int32_t i = 0; i < kWidth / 8; ++i) r[i] = _mm256_add_ps(r[i], _mm256_mul_ps(wv, _mm256_loadu_ps(vr + 8 * i)));
  }
  for (int32_t i = 0; i < kWidth / 8; ++i) _mm256_storeu_ps(acc + 8 * i, r[i]);
  return sum;
#endif
  float a[kWidth];
  std::copy(acc, acc + kWidth, a);
  for (int32_t j = j0; j < j1; ++j) {
    const float wj = w[j - base];
    sum += wj;
    const float* vr = row_of(held, fresh, j);
    for (int32_t d = 0; d < kWidth; ++d) a[d] += wj * vr[d];
  }
  std::copy(a, a + kWidth, acc);
  return sum;
}

#if defined(__AVX2__)
// add_weighted_rows_fixed for kRows query rows at once over the same keys [j0, j1): each row's
// lanes and sum in increasing j as alone, so the same bits. One row's adds form one dependency
// chain per key (a narrow head waits on it); rows side by side overlap their chains and share each
// value row's load.
template <int32_t kWidth, int32_t kRows, typename RowOf>
void add_weighted_rows_side_by_side(const float* const* w, int32_t base, int32_t j0, int32_t j1, const RowOf& row_of,
                                    const float* held, const float* fresh, float* const* acc, float* sum) {
  constexpr int32_t kVecs = kWidth / 8;
  __m256 r[kRows][kVecs];
  float s[kRows];
  for (int32_t k = 0; k < kRows; ++k) {
    s[k] = sum[k];
    for (int32_t i = 0; i < kVecs; ++i) r[k][i] = _mm256_loadu_ps(acc[k] + 8 * i);
  }
  for (int32_t j = j0; j < j1; ++j) {
    const float* vr = row_of(held, fresh, j);
    __m256 vv[kVecs];
    for (int32_t i = 0; i < kVecs; ++i) vv[i] = _mm256_loadu_ps(vr + 8 * i);
    for (int32_t k = 0; k < kRows; ++k) {
      const float wj = w[k][j - base];
      s[k] += wj;
      const __m256 wv = _mm256_set1_ps(wj);
      for (int32_t i = 0; i < kVecs; ++i) r[k][i] = _mm256_add_ps(r[k][i], _mm256_mul_ps(wv, vv[i]));
    }
  }
  for (int32_t k = 0; k < kRows; ++k) {
    sum[k] = s[k];
    for (int32_t i = 0; i < kVecs; ++i) _mm256_storeu_ps(acc[k] + 8 * i, r[k][i]);
  }
}
#endif

template <typename RowOf>
float add_weighted_rows(const float* w, int32_t base, int32_t j0, int32_t j1, const RowOf& row_of,
                        const float* held, const float* fresh, int32_t width, float* acc, float sum) {
  if (width == 64) return add_weighted_rows_fixed<64>(w, base, j0, j1, row_of, held, fresh, acc, sum);
  if (width == 32) return add_weighted_rows_fixed<32>(w, base, j0, j1, row_of, held, fresh, acc, sum);
  if (width == 16) return add_weighted_rows_fixed<16>(w, base, j0, j1, row_of, held, fresh, acc, sum);
  for (int32_t j = j0; j < j1; ++j) {
    const float wj = w[j - base];
    sum += wj;
    const float* vr = row_of(held, fresh, j);
    for (int32_t d = 0; d < width; ++d) acc[d] += wj * vr[d];
  }
  return sum;
}

// Query rows [row_begin, row_end) of one head against their visible keys. Each row's result is
// the same whatever rows it is grouped with, so any split of the rows gives the same bits.
void attend_rows(const WindowedAttentionArgs& a, int32_t head, int32_t row_begin, int32_t row_end) {
  const int32_t hd = a.head_dim, n_q = a.n_q, n_held = a.n_held, n_k = a.n_held + a.n_k;
  const int32_t kh = head / std::max(a.n_heads / a.n_kv_heads, 1);
  const float* q = a.q + static_cast<int64_t>(head) * n_q * hd;
  const float* k = a.k + static_cast<int64_t>(kh) * a.n_k * hd;
  const float* v = a.v + static_cast<int64_t>(kh) * a.n_k * hd;
  const float* k_held = n_held > 0 ? a.k_held + static_cast<int64_t>(kh) * n_held * hd : nullptr;
  const float* v_held = n_held > 0 ? a.v_held + static_cast<int64_t>(kh) * n_held * hd : nullptr;
  // Key or value row j of the held rows followed by the new ones.
  const auto row_of = [&](const float* held, const float* fresh, int32_t j) {
    return j < n_held ? held + static_cast<int64_t>(j) * hd : fresh + static_cast<int64_t>(j - n_held) * hd;
  };
  const int64_t out_row = a.out_row_stride != 0 ? a.out_row_stride : hd;
  float* out = a.out + static_cast<int64_t>(head) * (a.out_row_stride != 0 ? hd : static_cast<int64_t>(n_q) * hd);

  thread_local std::vector<float> scores, acc;
  for (int32_t b0 = row_begin; b0 < row_end; b0 += kQueryBlock) {
    const int32_t rows = std::min(kQueryBlock, row_end - b0);
    int32_t lo[kQueryBlock], hi[kQueryBlock];
    int32_t block_lo = n_k, block_hi = 0;
    for (int32_t r = 0; r < rows; ++r) {
      visible_range(a, sat_add(a.q_start, static_cast<uint64_t>(b0 + r)), &lo[r], &hi[r]);
      if (lo[r] < hi[r]) {
        block_lo = std::min(block_lo, lo[r]);
        block_hi = std::max(block_hi, hi[r]);
      }
    }
    if (block_lo >= block_hi) {
      for (int32_t r = 0; r < rows; ++r) {
        float* o = out + static_cast<int64_t>(b0 + r) * out_row;
        std::fill(o, o + hd, 0.0f);
      }
      continue;
    }
    // Row r's score of key j at s[r * span + j - block_lo].
    const int64_t span = block_hi - block_lo;
    if (scores.size() < static_cast<size_t>(rows * span)) scores.resize(static_cast<size_t>(rows * span));
    float* s = scores.data();

    // 1. Scores, a tile of keys at a time; each group of four rows only over the keys one of them
    // sees (a row's unseen keys in that range are computed but never read).
    for (int32_t t0 = block_lo; t0 < block_hi; t0 += kKeyTile) {
      const int32_t t1 = std::min(t0 + kKeyTile, block_hi);
      for (int32_t g0 = 0; g0 < rows; g0 += kRowBlock) {
        const int32_t group = std::min(kRowBlock, rows - g0);
        int32_t glo = n_k, ghi = 0;
        for (int32_t r = g0; r < g0 + group; ++r) {
          if (lo[r] < hi[r]) {
            glo = std::min(glo, lo[r]);
            ghi = std::max(ghi, hi[r]);
          }
        }
        const int32_t j0 = std::max(t0, glo), j1 = std::min(t1, ghi);
        if (j0 >= j1) continue;
        const float* qr[kRowBlock];
        for (int32_t r = 0; r < kRowBlock; ++r) qr[r] = q + static_cast<int64_t>(b0 + g0 + std::min(r, group - 1)) * hd;
        score_keys(a, qr, group, j0, j1, row_of, k_held, k, s + g0 * span, span, block_lo);
      }
    }
    // 2. Weights exp(score - max) of each row.
    for (int32_t r = 0; r < rows; ++r) {
      if (lo[r] >= hi[r]) continue;
      float* sr = s + r * span;
      float m = -std::numeric_limits<float>::infinity();
      int32_t j = lo[r];
#if defined(__AVX2__)
      // The largest score eight lanes at a time: a maximum does not depend on the order, and
      // max(score, running) keeps the running value over a NaN score as std::max does.
      if (hi[r] - j >= 8) {
        __m256 mv8 = _mm256_set1_ps(m);
        for (; j + 8 <= hi[r]; j += 8) mv8 = _mm256_max_ps(_mm256_loadu_ps(sr + (j - block_lo)), mv8);
        float lanes[8];
        _mm256_storeu_ps(lanes, mv8);
        for (float v : lanes) m = std::max(m, v);
      }
#endif
      for (; j < hi[r]; ++j) m = std::max(m, sr[j - block_lo]);
      j = lo[r];
#if defined(__AVX2__)
      // Eight lanes of fast_exp at a time (the same bits per lane): the scalar loop was half of a
      // small-headed encoder's attention.
      const __m256 mv = _mm256_set1_ps(m);
      for (; j + 8 <= hi[r]; j += 8) {
        float* at = sr + (j - block_lo);
        _mm256_storeu_ps(at, kernel_exp::fast_exp8(_mm256_sub_ps(_mm256_loadu_ps(at), mv)));
      }
#endif
      for (; j < hi[r]; ++j) sr[j - block_lo] = kernel_exp::fast_exp(sr[j - block_lo] - m);
    }
    // 3. The weighted values, a tile of values at a time, each row in increasing j.
    if (acc.size() < static_cast<size_t>(rows) * hd) acc.resize(static_cast<size_t>(rows) * hd);
    std::fill(acc.begin(), acc.begin() + static_cast<int64_t>(rows) * hd, 0.0f);
    float sum[kQueryBlock] = {};
    // Row r's weighted values over keys [from, to) on its own.
    const auto alone = [&](int32_t r, int32_t from, int32_t to) {
      if (from >= to) return;
      sum[r] = add_weighted_rows(s + r * span, block_lo, from, to, row_of, v_held, v, hd,
                                 acc.data() + static_cast<int64_t>(r) * hd, sum[r]);
    };
    for (int32_t t0 = block_lo; t0 < block_hi; t0 += kKeyTile) {
      const int32_t t1 = std::min(t0 + kKeyTile, block_hi);
      int32_t r = 0;
#if defined(__AVX2__)
      // Rows of `group` (narrow heads) take the keys they all see side by side, each row's keys
      // before and after those alone, so every row still runs in increasing j.
      const int32_t group = hd == 16 ? 4 : hd == 32 ? 2 : 1;
      for (; group > 1 && r + group <= rows; r += group) {
        int32_t j0[4], j1[4], shared0 = t0, shared1 = t1;
        for (int32_t k = 0; k < group; ++k) {
          j0[k] = std::max(t0, lo[r + k]);
          j1[k] = std::min(t1, hi[r + k]);
          shared0 = std::max(shared0, j0[k]);
          shared1 = std::min(shared1, j1[k]);
        }
        if (shared0 >= shared1) {
          for (int32_t k = 0; k < group; ++k) alone(r + k, j0[k], j1[k]);
          continue;
        }
        const float* w[4];
        float* a[4];
        for (int32_t k = 0; k < group; ++k) {
          w[k] = s + (r + k) * span;
          a[k] = acc.data() + static_cast<int64_t>(r + k) * hd;
          alone(r + k, j0[k], shared0);
        }
        if (group == 4) {
          add_weighted_rows_side_by_side<16, 4>(w, block_lo, shared0, shared1, row_of, v_held, v, a, sum + r);
        } else {
          add_weighted_rows_side_by_side<32, 2>(w, block_lo, shared0, shared1, row_of, v_held, v, a, sum + r);
        }
        for (int32_t k = 0; k < group; ++k) alone(r + k, shared1, j1[k]);
      }
#endif
      for (; r < rows; ++r) alone(r, std::max(t0, lo[r]), std::min(t1, hi[r]));
    }
    for (int32_t r = 0; r < rows; ++r) {
      float* o = out + static_cast<int64_t>(b0 + r) * out_row;
      if (lo[r] >= hi[r]) {
        std::fill(o, o + hd, 0.0f);
        continue;
      }
      const float inv = 1.0f / sum[r];
      const float* ac = acc.data() + static_cast<int64_t>(r) * hd;
      for (int32_t d = 0; d < hd; ++d) o[d] = ac[d] * inv;
    }
  }
}

// One query head, every row.
inline void attend_head(const WindowedAttentionArgs& a, int32_t head) { attend_rows(a, head, 0, a.n_q); }

}  // namespace

// This build's kernel over a head's rows.
using RowsKernel = void (*)(const WindowedAttentionArgs&, int32_t, int32_t, int32_t);
RowsKernel windowed_attention_rows_avx2();

}  // namespace kelvo_mlx_sys::windowed_internal
