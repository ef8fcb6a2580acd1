// The windowed attention's code, compiled once per instruction set (windowed_attention.cpp
// portable, windowed_attention_avx2.cpp with AVX2 flags). Written in one operation order and
// compiled without contraction, so both builds give the same bits. Internal linkage.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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
    // computed but never read).
    for (int32_t j = block_lo; j < block_hi; ++j) {
      const float* kr = row_of(k_held, k, j);
      float lanes[kRowBlock][8] = {};
      for (int32_t r = 0; r < rows; ++r) {
        const float* qr = q + static_cast<int64_t>(i0 + r) * hd;
        for (int32_t c = 0; c < full; c += 8) {
          for (int32_t l = 0; l < 8; ++l) lanes[r][l] += qr[c + l] * kr[c + l];
        }
        for (int32_t d = full; d < hd; ++d) lanes[r][d % 8] += qr[d] * kr[d];
      }
      for (int32_t r = 0; r < rows; ++r)
        scores[static_cast<size_t>(r) * n_k + j] = reduce8(lanes[r]) * a.scale;
    }
    for (int32_t r = 0; r < rows; ++r) {
      float* o = out + static_cast<int64_t>(i0 + r) * out_row;
      if (lo[r] >= hi[r]) {
        std::fill(o, o + hd, 0.0f);
        continue;
      }
      float* s = scores.data() + static_cast<size_t>(r) * n_k;
      float m = -std::numeric_limits<float>::infinity();
      for (int32_t j = lo[r]; j < hi[r]; ++j) m = std::max(m, s[j]);
      float sum = 0.0f;
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int32_t j = lo[r]; j < hi[r]; ++j) {
        const float w = std::exp(s[j] - m);
        sum += w;
        const float* vr = row_of(v_held, v, j);
        for (int32_t d = 0; d < hd; ++d) acc[d] += w * vr[d];
      }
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
