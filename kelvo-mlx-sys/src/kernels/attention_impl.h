// The attention kernels' code, compiled once per instruction set (attention.cpp portable,
// attention_avx2.cpp with AVX2 flags). The arithmetic is written in one order - explicit
// multiply-adds (std::fma, _mm256_fmadd_ps) in the same lanes, fast_exp's steps - and compiled
// without contraction, so every build gives the same bits. Internal linkage throughout.
#pragma once

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

#include "fast_exp.h"
#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/native_kernels.h"
#include "native_common.h"
#include "native_kernels_internal.h"

namespace kelvo_mlx_sys::native_internal {

namespace {

// A KV head's positions are cut into blocks of this many, one task each: every block has its
// own maximum, weight sum and weighted sum of values, merged in block order at the end, so the
// result depends on seq_len alone. 64 gives 8 threads six tasks each at the 384-position window
// while a 40-position context stays one block per KV head.
constexpr int32_t kPositionBlock = 64;
// Query heads that read one converted key or value vector (the draft model's 4 per KV head).
constexpr int32_t kHeadBlock = 4;
// Multiply-adds one thread should have before a job is split further: below it the pool's
// hand-off costs about what the thread saves (a 40-position context runs on 2 threads).
constexpr int64_t kWorkPerThread = int64_t{1} << 17;

// The KV head a query head reads (grouped-query mapping).
inline int32_t kv_head_of(int32_t head, int32_t n_heads, int32_t n_kv_heads) {
  const int32_t heads_per_kv = std::max(n_heads / std::max(n_kv_heads, 1), 1);
  return std::min(head / heads_per_kv, n_kv_heads - 1);
}

// The sum of 8 lanes in the order of the AVX2 tree below (lane pairs 4 apart, then adjacent
// pairs twice).
inline float reduce8(const float* s) {
  return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

#if defined(__AVX2__)
template <Act A>
inline __m256 load8(const void* base, int64_t i) {
  if constexpr (A == Act::F32) {
    return _mm256_loadu_ps(static_cast<const float*>(base) + i);
  } else {
    return _mm256_cvtph_ps(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(base) + i)));
  }
}

#endif

// One block of positions read by kHeadBlock query rows (a group with fewer heads repeats its
// last row; the copies' results are dropped). Scores and weights are position-major:
// w[j * kHeadBlock + r], so two positions fill 8 lanes.
struct BlockRows {
  const float* q[kHeadBlock];  // query rows as float32
  const int64_t* row;          // element offset of each position's key and value row
  int32_t m;                   // positions in the block
  int32_t head_dim;
};

#if defined(__AVX2__)
// The reduce8 sums of 8 accumulators, lane i holding a[i]'s.
inline __m256 reduce8x8(const __m256 (&a)[8]) {
  __m256 b[4];
  for (int32_t i = 0; i < 4; ++i) {
    b[i] = _mm256_add_ps(_mm256_permute2f128_ps(a[i], a[i + 4], 0x20),
                         _mm256_permute2f128_ps(a[i], a[i + 4], 0x31));
  }
  return _mm256_hadd_ps(_mm256_hadd_ps(b[0], b[1]), _mm256_hadd_ps(b[2], b[3]));
}

// Adds the dimensions past the last full 8 to lanes d mod 8 (head widths not a multiple of 8).
template <Act A>
inline __m256 dot_tail(__m256 acc, const float* q, const void* k, int64_t o, int32_t full,
                       int32_t hd) {
  float l[8];
  _mm256_storeu_ps(l, acc);
  for (int32_t d = full; d < hd; ++d) l[d % 8] = std::fma(q[d], load<A>(k, o + d), l[d % 8]);
  return _mm256_loadu_ps(l);
}
#endif

// scores[j * kHeadBlock + r] = (sum over dimensions of q[r]·k[j]) · scale. Each dot product runs
// in 8 lanes (dimension d in lane d mod 8, multiply-adds in increasing d), summed as reduce8.
template <Act A>
void block_scores(const BlockRows& b, const void* k, const void* v, float scale, float* scores) {
  const int32_t hd = b.head_dim;
  int32_t j = 0;
#if defined(__AVX2__)
  const int32_t full = hd - hd % 8;
  const int64_t row_bytes = static_cast<int64_t>(hd) * (A == Act::F32 ? 4 : 2);
  const __m256 sv = _mm256_set1_ps(scale);
  // Two keys against four rows: eight independent chains, reduced together. The same
  // positions' value rows are fetched meanwhile: the value pass reads them a column strip at a
  // time, which the hardware prefetcher does not foresee.
  for (; j < b.m; j += 2) {
    const int64_t o0 = b.row[j], o1 = b.row[std::min(j + 1, b.m - 1)];
    for (int64_t o : {o0, o1}) {
      const char* vr = static_cast<const char*>(v) + o * (A == Act::F32 ? 4 : 2);
      for (int64_t byte = 0; byte < row_bytes; byte += 64) _mm_prefetch(vr + byte, _MM_HINT_T0);
    }
    __m256 a[8];
    for (int32_t r = 0; r < 8; ++r) a[r] = _mm256_setzero_ps();
    for (int32_t c = 0; c < full; c += 8) {
      const __m256 k0 = load8<A>(k, o0 + c), k1 = load8<A>(k, o1 + c);
      for (int32_t r = 0; r < kHeadBlock; ++r) {
        const __m256 qv = _mm256_loadu_ps(b.q[r] + c);
        a[r] = _mm256_fmadd_ps(qv, k0, a[r]);
        a[r + 4] = _mm256_fmadd_ps(qv, k1, a[r + 4]);
      }
    }
    if (full < hd) {
      for (int32_t r = 0; r < kHeadBlock; ++r) {
        a[r] = dot_tail<A>(a[r], b.q[r], k, o0, full, hd);
        a[r + 4] = dot_tail<A>(a[r + 4], b.q[r], k, o1, full, hd);
      }
    }
    const __m256 dots = _mm256_mul_ps(reduce8x8(a), sv);
    if (j + 1 < b.m) {
      _mm256_storeu_ps(scores + j * kHeadBlock, dots);
    } else {
      _mm_storeu_ps(scores + j * kHeadBlock, _mm256_castps256_ps128(dots));
    }
  }
#else
  (void)v;
  thread_local std::vector<float> key;
  key.resize(static_cast<size_t>(hd));
  for (; j < b.m; ++j) {
    const float* kr = row_as_float<A>(k, b.row[j], hd, key.data());
    for (int32_t r = 0; r < kHeadBlock; ++r) {
      float l[8] = {};
      for (int32_t d = 0; d < hd; ++d) l[d % 8] = std::fma(b.q[r][d], kr[d], l[d % 8]);
      scores[j * kHeadBlock + r] = reduce8(l) * scale;
    }
  }
#endif
}

// Turns the block's scores into weights exp(s - the row's maximum) in place, and gives each
// row's maximum and weight sum. The sum runs in 8 lanes (weight j·kHeadBlock + r in lane
// (j mod 2)·4 + r, in increasing j); row r's is lane r plus lane r + 4.
inline void block_softmax(float* s, int32_t m, float* max_out, float* sum_out) {
  float mx[kHeadBlock];
  for (int32_t r = 0; r < kHeadBlock; ++r) mx[r] = -FLT_MAX;
  for (int32_t j = 0; j < m; ++j) {
    for (int32_t r = 0; r < kHeadBlock; ++r) mx[r] = std::max(mx[r], s[j * kHeadBlock + r]);
  }
  float lanes[8] = {};
  int32_t j = 0;
#if defined(__AVX2__)
  const __m128 m4 = _mm_loadu_ps(mx);
  const __m256 mv = _mm256_set_m128(m4, m4);
  __m256 sum = _mm256_setzero_ps();
  for (; j + 2 <= m; j += 2) {
    float* p = s + j * kHeadBlock;
    const __m256 w = kernel_exp::fast_exp8(_mm256_sub_ps(_mm256_loadu_ps(p), mv));
    _mm256_storeu_ps(p, w);
    sum = _mm256_add_ps(sum, w);
  }
  _mm256_storeu_ps(lanes, sum);
#endif
  for (; j < m; ++j) {
    for (int32_t r = 0; r < kHeadBlock; ++r) {
      float& w = s[j * kHeadBlock + r];
      w = kernel_exp::fast_exp(w - mx[r]);
      lanes[(j % 2) * 4 + r] += w;
    }
  }
  for (int32_t r = 0; r < kHeadBlock; ++r) {
    max_out[r] = mx[r];
    sum_out[r] = lanes[r] + lanes[r + 4];
  }
}

// acc[r][d] = sum over the block's positions j, in order, of w[j·kHeadBlock + r]·v[j][d].
template <Act A>
void block_values(const BlockRows& b, const void* v, const float* w, float* const* acc) {
  const int32_t hd = b.head_dim;
  int32_t d = 0;
#if defined(__AVX2__)
  // Sixteen dimensions of four rows: eight accumulators held in registers over the block.
  for (; d + 16 <= hd; d += 16) {
    __m256 a[kHeadBlock][2];
    for (int32_t r = 0; r < kHeadBlock; ++r) a[r][0] = a[r][1] = _mm256_setzero_ps();
    for (int32_t j = 0; j < b.m; ++j) {
      const __m256 v0 = load8<A>(v, b.row[j] + d), v1 = load8<A>(v, b.row[j] + d + 8);
      for (int32_t r = 0; r < kHeadBlock; ++r) {
        const __m256 wv = _mm256_broadcast_ss(w + j * kHeadBlock + r);
        a[r][0] = _mm256_fmadd_ps(wv, v0, a[r][0]);
        a[r][1] = _mm256_fmadd_ps(wv, v1, a[r][1]);
      }
    }
    for (int32_t r = 0; r < kHeadBlock; ++r) {
      _mm256_storeu_ps(acc[r] + d, a[r][0]);
      _mm256_storeu_ps(acc[r] + d + 8, a[r][1]);
    }
  }
  for (; d + 8 <= hd; d += 8) {
    __m256 a[kHeadBlock];
    for (int32_t r = 0; r < kHeadBlock; ++r) a[r] = _mm256_setzero_ps();
    for (int32_t j = 0; j < b.m; ++j) {
      const __m256 v0 = load8<A>(v, b.row[j] + d);
      for (int32_t r = 0; r < kHeadBlock; ++r) {
        a[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(w + j * kHeadBlock + r), v0, a[r]);
      }
    }
    for (int32_t r = 0; r < kHeadBlock; ++r) _mm256_storeu_ps(acc[r] + d, a[r]);
  }
  for (; d < hd; ++d) {
    for (int32_t r = 0; r < kHeadBlock; ++r) {
      float a = 0.0f;
      for (int32_t j = 0; j < b.m; ++j) {
        a = std::fma(w[j * kHeadBlock + r], load<A>(v, b.row[j] + d), a);
      }
      acc[r][d] = a;
    }
  }
#else
  thread_local std::vector<float> value;
  value.resize(static_cast<size_t>(hd));
  for (int32_t r = 0; r < kHeadBlock; ++r) std::fill(acc[r], acc[r] + hd, 0.0f);
  for (int32_t j = 0; j < b.m; ++j) {
    const float* vr = row_as_float<A>(v, b.row[j], hd, value.data());
    for (int32_t r = 0; r < kHeadBlock; ++r) {
      for (d = 0; d < hd; ++d) acc[r][d] = std::fma(w[j * kHeadBlock + r], vr[d], acc[r][d]);
    }
  }
#endif
}

// Per query head and block: maximum, weight sum, then head_dim weighted value sums.
struct Partials {
  float* data;
  int32_t n_blocks, head_dim;
  float* at(int32_t head, int32_t block) const {
    return data + (static_cast<int64_t>(head) * n_blocks + block) * (head_dim + 2);
  }
};

// out row of `head` from its blocks, merged in block order: each block's sums scaled by
// exp(its maximum - the overall maximum), the value sums divided by the weight sum.
template <Act A>
void merge_blocks(const Partials& p, int32_t head, void* out) {
  const int32_t hd = p.head_dim, nb = p.n_blocks;
  thread_local std::vector<float> factor, o;
  factor.resize(static_cast<size_t>(nb));
  o.assign(static_cast<size_t>(hd), 0.0f);
  float mx = -FLT_MAX;
  for (int32_t b = 0; b < nb; ++b) mx = std::max(mx, p.at(head, b)[0]);
  float total = 0.0f;
  for (int32_t b = 0; b < nb; ++b) {
    factor[b] = kernel_exp::fast_exp(p.at(head, b)[0] - mx);
    total = std::fma(factor[b], p.at(head, b)[1], total);
  }
  const float inv = total > 0.0f ? 1.0f / total : 0.0f;
  for (int32_t b = 0; b < nb; ++b) {
    const float* acc = p.at(head, b) + 2;
    const float f = factor[b];
    int32_t d = 0;
#if defined(__AVX2__)
    const __m256 fv = _mm256_set1_ps(f);
    for (; d + 8 <= hd; d += 8) {
      _mm256_storeu_ps(o.data() + d,
                       _mm256_fmadd_ps(fv, _mm256_loadu_ps(acc + d), _mm256_loadu_ps(o.data() + d)));
    }
#endif
    for (; d < hd; ++d) o[d] = std::fma(f, acc[d], o[d]);
  }
  for (int32_t d = 0; d < hd; ++d) o[d] *= inv;
  store_row<A>(out, static_cast<int64_t>(head) * hd, o.data(), hd);
}

// Attention of every query head over seq_len positions; row(kh, pos) is the element offset of
// KV head kh's key and value row at position pos. One task per KV head and block of positions;
// the last task of a KV head to finish merges its heads' blocks, so `out` may be `q`.
template <Act A, typename RowOf>
void attend(const void* q, const void* k, const void* v, void* out, int32_t n_heads,
            int32_t n_kv_heads, int32_t hd, int32_t seq_len, float scale, int n_threads,
            RowOf row_of) {
  const int32_t n_blocks = (seq_len + kPositionBlock - 1) / kPositionBlock;
  thread_local std::vector<float> partial_store;
  thread_local std::vector<int32_t> first_head;
  thread_local std::unique_ptr<std::atomic<int32_t>[]> finished;
  thread_local int32_t finished_size = 0;
  partial_store.resize(static_cast<size_t>(n_heads) * n_blocks * (hd + 2));
  first_head.assign(static_cast<size_t>(n_kv_heads) + 1, n_heads);
  for (int32_t h = n_heads - 1; h >= 0; --h) first_head[kv_head_of(h, n_heads, n_kv_heads)] = h;
  for (int32_t kh = n_kv_heads - 1; kh >= 0; --kh) {
    first_head[kh] = std::min(first_head[kh], first_head[kh + 1]);
  }
  if (finished_size < n_kv_heads) {
    finished.reset(new std::atomic<int32_t>[static_cast<size_t>(n_kv_heads)]);
    finished_size = n_kv_heads;
  }
  for (int32_t kh = 0; kh < n_kv_heads; ++kh) finished[kh].store(0, std::memory_order_relaxed);
  const Partials partials{partial_store.data(), n_blocks, hd};
  const int32_t* heads = first_head.data();
  std::atomic<int32_t>* done = finished.get();

  const auto task = [&](int64_t t) {
    const int32_t kh = static_cast<int32_t>(t / n_blocks);
    const int32_t block = static_cast<int32_t>(t % n_blocks);
    const int32_t h0 = heads[kh], h1 = heads[kh + 1];
    if (h1 <= h0) return;
    const int32_t p0 = block * kPositionBlock;
    int64_t rows[kPositionBlock];
    BlockRows b{{}, rows, std::min(kPositionBlock, seq_len - p0), hd};
    for (int32_t j = 0; j < b.m; ++j) rows[j] = row_of(kh, p0 + j);
    thread_local std::vector<float> qf, spare;
    qf.resize(static_cast<size_t>(kHeadBlock) * hd);
    spare.resize(static_cast<size_t>(hd));
    float scores[kPositionBlock * kHeadBlock];
    for (int32_t c = h0; c < h1; c += kHeadBlock) {
      const int32_t n = std::min(kHeadBlock, h1 - c);
      float* acc[kHeadBlock];
      for (int32_t r = 0; r < kHeadBlock; ++r) {
        if (r < n) {
          float* dst = qf.data() + static_cast<size_t>(r) * hd;
          b.q[r] = row_as_float<A>(q, static_cast<int64_t>(c + r) * hd, hd, dst);
          acc[r] = partials.at(c + r, block) + 2;
        } else {
          b.q[r] = b.q[n - 1];
          acc[r] = spare.data();
        }
      }
      block_scores<A>(b, k, v, scale, scores);
      float mx[kHeadBlock], sum[kHeadBlock];
      block_softmax(scores, b.m, mx, sum);
      for (int32_t r = 0; r < n; ++r) {
        float* rec = partials.at(c + r, block);
        rec[0] = mx[r];
        rec[1] = sum[r];
      }
      block_values<A>(b, v, scores, acc);
    }
    if (n_blocks > 1 && done[kh].fetch_add(1, std::memory_order_acq_rel) != n_blocks - 1) return;
    for (int32_t h = h0; h < h1; ++h) merge_blocks<A>(partials, h, out);
  };
  const int64_t n_tasks = static_cast<int64_t>(n_kv_heads) * n_blocks;
  const int64_t work = 2 * static_cast<int64_t>(n_heads) * seq_len * hd;
  const int threads = static_cast<int>(
      std::clamp<int64_t>(work / kWorkPerThread, 1, native_threads(n_threads)));
  device().pool().parallel_for(n_tasks, threads, task);
}

template <Act A>
void attention_scratch(const AttentionScratchArgs& a, int n_threads) {
  if (a.n_heads <= 0 || a.n_kv_heads <= 0 || a.head_dim <= 0 || a.max_tokens <= 0 ||
      a.seq_len <= 0 || a.seq_len > a.max_tokens || a.kv_start_idx < 0 ||
      a.kv_start_idx >= a.max_tokens) {
    return;
  }
  attend<A>(a.q, a.k, a.v, a.out, a.n_heads, a.n_kv_heads, a.head_dim, a.seq_len, a.scale,
            n_threads, [&](int32_t kh, int32_t pos) {
              int64_t s = static_cast<int64_t>(a.kv_start_idx) + pos;
              if (s >= a.max_tokens) s -= a.max_tokens;
              return (static_cast<int64_t>(kh) * a.max_tokens + s) * a.head_dim;
            });
}

template <Act A>
void decoder_attention(const DecoderAttentionArgs& a, int n_threads) {
  if (a.n_heads <= 0 || a.n_kv_heads <= 0 || a.head_dim <= 0 || a.seq_len <= 0) return;
  attend<A>(a.q, a.k, a.v, a.out, a.n_heads, a.n_kv_heads, a.head_dim, a.seq_len, a.scale,
            n_threads, [&](int32_t kh, int32_t pos) {
              return (static_cast<int64_t>(kh) * a.seq_len + pos) * a.head_dim;
            });
}

// This build's kernels (each file that includes this header has its own). Both float16 ring
// kernels run the block softmax above: on the CPU the shared softmax of the parallel variant
// has no loop left to remove, so the switch between them keeps only its name.
constexpr AttentionKernels kAttentionKernels = {
    {"mlx_kelvo_attention_scratch_f32_kernel", attention_scratch<Act::F32>},
    {"mlx_kelvo_attention_scratch_f16_kernel", attention_scratch<Act::F16>},
    {"mlx_kelvo_attention_scratch_f16_parallel_softmax_kernel", attention_scratch<Act::F16>},
    {"mlx_kelvo_decoder_attention_f32_kernel", decoder_attention<Act::F32>},
    {"mlx_kelvo_decoder_attention_f16_kernel", decoder_attention<Act::F16>},
};

}  // namespace

const AttentionKernels& attention_kernels_avx2();

}  // namespace kelvo_mlx_sys::native_internal
