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

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline float reduce8(const float* s) {
  return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

// The visible keys of one query position: [lo, hi). Positions grow with j (saturating), so
// the visible ones are consecutive.
inline void visible_range(const WindowedAttentionArgs& a, uint64_t qp, int32_t* lo, int32_t* hi) {
  const uint64_t w = std::max<uint64_t>(a.window, 1);
  const int32_t n_k = a.n_held + a.n_k;
  int32_t l = 0;
  while (l < n_k) {
    const uint64_t kp = sat_add(a.k_start, static_cast<uint64_t>(l));
    if (kp <= qp && qp - kp < w) break;
    if (kp > qp) {
      l = n_k;
      break;
    }
    ++l;
  }
  int32_t h = l;
  while (h < n_k) {
    const uint64_t kp = sat_add(a.k_start, static_cast<uint64_t>(h));
    if (!(kp <= qp && qp - kp < w)) break;
    ++h;
  }
  *lo = l;
  *hi = h;
}

// acc = sum of w[j] * row j over [lo, hi), each lane in increasing j; returns the sum of the
// weights in increasing j. The encoder's head widths keep their accumulators in registers.
template <int32_t kWidth, typename RowOf>
float weighted_rows_fixed(const float* w, int32_t lo, int32_t hi, const RowOf& row_of, const float* held,
                          const float* fresh, float* acc) {
  float a[kWidth] = {};
  float sum = 0.0f;
  for (int32_t j = lo; j < hi; ++j) {
    sum += w[j];
    const float* vr = row_of(held, fresh, j);
    for (int32_t d = 0; d < kWidth; ++d) a[d] += w[j] * vr[d];
  }
  std::copy(a, a + kWidth, acc);
  return sum;
}

template <typename RowOf>
float weighted_sum_of_rows(const float* w, int32_t lo, int32_t hi, const RowOf& row_of, const float* held,
                           const float* fresh, int32_t width, float* acc) {
  if (width == 64) return weighted_rows_fixed<64>(w, lo, hi, row_of, held, fresh, acc);
  if (width == 32) return weighted_rows_fixed<32>(w, lo, hi, row_of, held, fresh, acc);
  std::fill(acc, acc + width, 0.0f);
  float sum = 0.0f;
  for (int32_t j = lo; j < hi; ++j) {
    sum += w[j];
    const float* vr = row_of(held, fresh, j);
    for (int32_t d = 0; d < width; ++d) acc[d] += w[j] * vr[d];
  }
  return sum;
}

// One query head: every query row against its visible keys.
void attend_head(const WindowedAttentionArgs& a, int32_t head) {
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
  const int32_t full = hd - hd % 8;

  thread_local std::vector<float> scores, acc;
  scores.resize(static_cast<size_t>(kRowBlock) * n_k);
  acc.resize(static_cast<size_t>(hd));
  for (int32_t i0 = 0; i0 < n_q; i0 += kRowBlock) {
    const int32_t rows = std::min(kRowBlock, n_q - i0);
    int32_t lo[kRowBlock], hi[kRowBlock];
    int32_t block_lo = n_k, block_hi = 0;
    for (int32_t r = 0; r < rows; ++r) {
      visible_range(a, sat_add(a.q_start, static_cast<uint64_t>(i0 + r)), &lo[r], &hi[r]);
      if (lo[r] < hi[r]) {
        block_lo = std::min(block_lo, lo[r]);
        block_hi = std::max(block_hi, hi[r]);
      }
    }
    // Scores of the block's rows over the keys any of them sees (a row's unseen keys are
    // computed but never read). Two keys against four rows at a time: eight independent
    // accumulator chains, each summed in the order above; a short block repeats its last row.
    const float* qr[kRowBlock];
    for (int32_t r = 0; r < kRowBlock; ++r) qr[r] = q + static_cast<int64_t>(i0 + std::min(r, rows - 1)) * hd;
    int32_t j = block_lo;
    for (; j + 1 < block_hi; j += 2) {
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
        scores[static_cast<size_t>(r) * n_k + j] = reduce8(lanes0[r]) * a.scale;
        scores[static_cast<size_t>(r) * n_k + j + 1] = reduce8(lanes1[r]) * a.scale;
      }
    }
    for (; j < block_hi; ++j) {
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
      for (int32_t r = 0; r < rows; ++r) scores[static_cast<size_t>(r) * n_k + j] = reduce8(lanes0[r]) * a.scale;
    }
    for (int32_t r = 0; r < rows; ++r) {
      float* o = out + static_cast<int64_t>(i0 + r) * out_row;
      if (lo[r] >= hi[r]) {
        std::fill(o, o + hd, 0.0f);
        continue;
      }
      float* s = scores.data() + static_cast<size_t>(r) * n_k;
      float m = -std::numeric_limits<float>::infinity();
      for (int32_t jj = lo[r]; jj < hi[r]; ++jj) m = std::max(m, s[jj]);
      for (int32_t jj = lo[r]; jj < hi[r]; ++jj) s[jj] = kernel_exp::fast_exp(s[jj] - m);
      const float sum = weighted_sum_of_rows(s, lo[r], hi[r], row_of, v_held, v, hd, acc.data());
      const float inv = 1.0f / sum;
      for (int32_t d = 0; d < hd; ++d) o[d] = acc[d] * inv;
    }
  }
}

}  // namespace

// This build's head kernel.
using HeadKernel = void (*)(const WindowedAttentionArgs&, int32_t);
HeadKernel windowed_attention_head_avx2();

}  // namespace kelvo_mlx_sys::windowed_internal
