// Attention of query rows over a window of keys, masked by absolute positions (the streaming
// encoder's sliding causal window, or with a window as long as the input the whole-input
// encoder's causal attention), on the device's pool: one task per query head and block of 32 of
// its rows. Keys and values are read a tile at a time for a block of rows, and the scores are
// kept for one block of rows only, so memory grows with the input's length, not its square.
//
// Arithmetic (fixed, the same for every thread count and in the portable and AVX2 builds): key
// j is visible to query row i when its position k_start + j (saturating) is at most the query's
// q_start + i and less than `window` (at least 1) behind it. For each visible key, in increasing
// j, the score is dot(q_i, k_j) * scale, the dot summed over dimensions d into lane d % 8 in
// increasing d and the eight lanes reduced as ((s0+s4)+(s2+s6))+((s1+s5)+(s3+s7)). With m the
// largest score, each weight is exp(score - m) (a polynomial exp of about 1 ulp, the same in
// every build, the argument clamped to [-87.3, 88.3]); the weights are summed in increasing j, the
// output accumulates weight * v_j in increasing j and is multiplied by 1 / sum at the end. A row
// that sees no key comes out as zeros.
#pragma once

#include <mlx/array.h>
#include <mlx/stream.h>

#include <cstdint>

namespace kelvo_mlx_sys {

// All float32, row-contiguous: q and out [n_heads, n_q, head_dim], k and v
// [n_kv_heads, n_k, head_dim], preceded by the n_held rows of k_held and v_held
// [n_kv_heads, n_held, head_dim] when n_held > 0 (a window kept from earlier calls, read in place
// rather than joined to the new rows). Keys are numbered over held then new rows. Query head h
// reads KV head h / (n_heads / n_kv_heads).
struct WindowedAttentionArgs {
  const float* q = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  const float* k_held = nullptr;
  const float* v_held = nullptr;
  float* out = nullptr;
  int32_t n_heads = 0, n_kv_heads = 0, n_q = 0, n_k = 0, n_held = 0, head_dim = 0;
  uint64_t q_start = 0, k_start = 0, window = 1;
  float scale = 1.0f;
  // 0: out is [n_heads, n_q, head_dim]; otherwise row i of head h starts at
  // out + i * out_row_stride + h * head_dim (the rows an output projection reads).
  int64_t out_row_stride = 0;
};

// The portable build, the definition of the arithmetic above (one thread).
void windowed_attention_ref(const WindowedAttentionArgs& a);
// The best build for this CPU (the portable one under KELVO_MLX_FORCE_REFERENCE=1) on
// `n_threads` threads (0: the device's default). Same bits as windowed_attention_ref.
// Requires n_heads a multiple of n_kv_heads and every count positive.
void windowed_attention(const WindowedAttentionArgs& a, int n_threads = 0);

// The MLX graph node: queries [1, H, T, D], keys and values [1, Hkv, L, D] (any float type,
// computed in float32) to [1, H, T, D] float32; with held keys and values [1, Hkv, Lh, D] (both
// or neither) those come first. Shapes are checked here and a misfit throws
// std::invalid_argument before any node is made.
mlx::core::array windowed_attention_node(const mlx::core::array& q, const mlx::core::array& k,
                                         const mlx::core::array& v, float scale, uint64_t q_start,
                                         uint64_t k_start, uint64_t window, mlx::core::Stream stream,
                                         const mlx::core::array* k_held = nullptr,
                                         const mlx::core::array* v_held = nullptr);

// How many times the node has been evaluated in this process (tests prove the path with it).
uint64_t windowed_attention_eval_count();

}  // namespace kelvo_mlx_sys
