// The attention kernels' code, compiled once per instruction set (attention.cpp portable,
// attention_avx2.cpp with AVX2 flags). The arithmetic is written in one order and compiled
// without contraction, so every build gives the same bits. Internal linkage throughout.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/native_kernels.h"
#include "native_common.h"

namespace kelvo_mlx_sys::native_internal {

struct AttentionKernels {
  NativeKernel<AttentionScratchArgs> scratch_f32, scratch_f16, scratch_f16_parallel;
  NativeKernel<DecoderAttentionArgs> decoder_f32, decoder_f16;
};

namespace {

enum class Softmax { kSingle, kShared };

// The KV head a query head reads (grouped-query mapping).
inline int32_t kv_head_of(int32_t head, int32_t n_heads, int32_t n_kv_heads) {
  const int32_t heads_per_kv = std::max(n_heads / std::max(n_kv_heads, 1), 1);
  return std::min(head / heads_per_kv, n_kv_heads - 1);
}

// Positions whose scores are computed together: their keys are laid out dimension-major so the
// 32 dot products advance side by side (independent chains), each summed over dimensions in
// order.
constexpr int32_t kScoreBlock = 32;

// The query heads [head_begin, head_end) that read one KV head. Each key and value row is
// converted and laid out once for all of them; every head's arithmetic is the same as if it
// were computed alone. row(pos) is the element offset of position pos's key and value row.
template <Act A, Softmax S, typename RowOf>
void attend_group(const void* q, const void* k, const void* v, void* out, int32_t head_begin,
                  int32_t head_end, int32_t head_dim, int32_t seq_len, float scale, RowOf row) {
  const int32_t n = head_end - head_begin;
  thread_local std::vector<float> qf, scores, acc, rows, kt;
  qf.resize(static_cast<size_t>(n) * head_dim);
  scores.resize(static_cast<size_t>(n) * seq_len);
  acc.assign(static_cast<size_t>(n) * head_dim, 0.0f);
  rows.resize(static_cast<size_t>(kScoreBlock) * head_dim);
  kt.resize(static_cast<size_t>(kScoreBlock) * head_dim);
  for (int32_t i = 0; i < n; ++i) {
    const int64_t base = static_cast<int64_t>(head_begin + i) * head_dim;
    const float* qrow = row_as_float<A>(q, base, head_dim, qf.data() + i * head_dim);
    if (qrow != qf.data() + i * head_dim) std::copy_n(qrow, head_dim, qf.data() + i * head_dim);
  }

  for (int32_t pos0 = 0; pos0 < seq_len; pos0 += kScoreBlock) {
    const int32_t m = std::min(kScoreBlock, seq_len - pos0);
    for (int32_t j = 0; j < kScoreBlock; ++j) {
      if (j < m) {
        const float* kr = row_as_float<A>(k, row(pos0 + j), head_dim, rows.data() + j * head_dim);
        for (int32_t d = 0; d < head_dim; ++d) kt[d * kScoreBlock + j] = kr[d];
      } else {
        for (int32_t d = 0; d < head_dim; ++d) kt[d * kScoreBlock + j] = 0.0f;
      }
    }
    for (int32_t i = 0; i < n; ++i) {
      const float* qrow = qf.data() + i * head_dim;
      float dot[kScoreBlock] = {};
      for (int32_t d = 0; d < head_dim; ++d) {
        const float qd = qrow[d];
        for (int32_t j = 0; j < kScoreBlock; ++j) dot[j] += qd * kt[d * kScoreBlock + j];
      }
      for (int32_t j = 0; j < m; ++j) scores[i * seq_len + pos0 + j] = dot[j] * scale;
    }
  }

  for (int32_t i = 0; i < n; ++i) {
    float* sc = scores.data() + i * seq_len;
    if constexpr (S == Softmax::kSingle) {
      float m = -FLT_MAX;
      for (int32_t pos = 0; pos < seq_len; ++pos) m = std::max(m, sc[pos]);
      float denom = 0.0f;
      for (int32_t pos = 0; pos < seq_len; ++pos) {
        const float w = std::exp(sc[pos] - m);
        sc[pos] = w;
        denom += w;
      }
      const float r = denom > 0.0f ? 1.0f / denom : 0.0f;
      for (int32_t pos = 0; pos < seq_len; ++pos) sc[pos] *= r;
    } else {
      // The shared softmax of T = min(head_dim, 256) threads: per-thread maxima and sums over
      // positions t, t + T, ..., combined in thread order.
      const int32_t T = std::max(std::min(head_dim, 256), 1);
      float partial[256];
      for (int32_t t = 0; t < T; ++t) {
        float m = -FLT_MAX;
        for (int32_t pos = t; pos < seq_len; pos += T) m = std::max(m, sc[pos]);
        partial[t] = m;
      }
      float m = partial[0];
      for (int32_t t = 1; t < T; ++t) m = std::max(m, partial[t]);
      for (int32_t t = 0; t < T; ++t) {
        float sum = 0.0f;
        for (int32_t pos = t; pos < seq_len; pos += T) {
          const float w = std::exp(sc[pos] - m);
          sc[pos] = w;
          sum += w;
        }
        partial[t] = sum;
      }
      float total = 0.0f;
      for (int32_t t = 0; t < T; ++t) total += partial[t];
      const float r = total > 0.0f ? 1.0f / total : 0.0f;
      for (int32_t pos = 0; pos < seq_len; ++pos) sc[pos] *= r;
    }
  }

  for (int32_t pos = 0; pos < seq_len; ++pos) {
    const float* vr = row_as_float<A>(v, row(pos), head_dim, rows.data());
    for (int32_t i = 0; i < n; ++i) {
      const float w = scores[i * seq_len + pos];
      float* a = acc.data() + i * head_dim;
      for (int32_t d = 0; d < head_dim; ++d) a[d] += w * vr[d];
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    const int64_t base = static_cast<int64_t>(head_begin + i) * head_dim;
    for (int32_t d = 0; d < head_dim; ++d) store<A>(out, base + d, acc[i * head_dim + d]);
  }
}

// Runs `group(kh, head_begin, head_end)` for every KV head that some query head reads, one task
// per KV head (query heads of one KV head are consecutive).
template <typename Group>
void for_kv_groups(int32_t n_heads, int32_t n_kv_heads, int n_threads, Group group) {
  device().pool().parallel_for(n_kv_heads, native_threads(n_threads), [&](int64_t t) {
    const int32_t kh = static_cast<int32_t>(t);
    int32_t begin = 0;
    while (begin < n_heads && kv_head_of(begin, n_heads, n_kv_heads) < kh) ++begin;
    int32_t end = begin;
    while (end < n_heads && kv_head_of(end, n_heads, n_kv_heads) == kh) ++end;
    if (end > begin) group(kh, begin, end);
  });
}

template <Act A, Softmax S>
void attention_scratch(const AttentionScratchArgs& a, int n_threads) {
  if (a.n_heads <= 0 || a.n_kv_heads <= 0 || a.head_dim <= 0 || a.max_tokens <= 0 ||
      a.seq_len <= 0 || a.seq_len > a.max_tokens || a.kv_start_idx < 0 ||
      a.kv_start_idx >= a.max_tokens) {
    return;
  }
  for_kv_groups(a.n_heads, a.n_kv_heads, n_threads, [&](int32_t kh, int32_t h0, int32_t h1) {
    attend_group<A, S>(a.q, a.k, a.v, a.out, h0, h1, a.head_dim, a.seq_len, a.scale,
                       [&](int32_t pos) {
                         int64_t s = static_cast<int64_t>(a.kv_start_idx) + pos;
                         if (s >= a.max_tokens) s -= a.max_tokens;
                         return (static_cast<int64_t>(kh) * a.max_tokens + s) * a.head_dim;
                       });
  });
}

template <Act A>
void decoder_attention(const DecoderAttentionArgs& a, int n_threads) {
  if (a.n_heads <= 0 || a.n_kv_heads <= 0 || a.head_dim <= 0 || a.seq_len <= 0) return;
  for_kv_groups(a.n_heads, a.n_kv_heads, n_threads, [&](int32_t kh, int32_t h0, int32_t h1) {
    attend_group<A, Softmax::kSingle>(
        a.q, a.k, a.v, a.out, h0, h1, a.head_dim, a.seq_len, a.scale, [&](int32_t pos) {
          return (static_cast<int64_t>(kh) * a.seq_len + pos) * a.head_dim;
        });
  });
}

// This build's kernels (each file that includes this header has its own).
constexpr AttentionKernels kAttentionKernels = {
    {"mlx_kelvo_attention_scratch_f32_kernel", attention_scratch<Act::F32, Softmax::kSingle>},
    {"mlx_kelvo_attention_scratch_f16_kernel", attention_scratch<Act::F16, Softmax::kSingle>},
    {"mlx_kelvo_attention_scratch_f16_parallel_softmax_kernel",
     attention_scratch<Act::F16, Softmax::kShared>},
    {"mlx_kelvo_decoder_attention_f32_kernel", decoder_attention<Act::F32>},
    {"mlx_kelvo_decoder_attention_f16_kernel", decoder_attention<Act::F16>},
};

}  // namespace

const AttentionKernels& attention_kernels_avx2();

}  // namespace kelvo_mlx_sys::native_internal
