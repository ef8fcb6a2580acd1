// The streaming audio encoder's stages between its products, on the device's pool: the residual
// add folded into the RMS norm that follows it, SwiGLU, and one attention step that applies RoPE,
// attends over the kept key/value window read in place plus the new rows, writes the attended rows
// in the layout the output projection reads, and assembles the next window (MLX ran these as
// single-threaded operations with transposes and a window copy between them).
//
// Every result is computed by one task in one fixed operation order, so it is the same for any
// thread count; the portable and AVX2 builds give the same bits (no contraction, one exp).
#pragma once

#include <mlx/array.h>
#include <mlx/stream.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvo_mlx_sys {

// ---- Residual add and RMS norm -----------------------------------------------------------------

// Row-contiguous float32 [rows, cols]. For each row: s = h + (delta + bias) (delta and bias
// optional, each term skipped when absent); with `weight`, y = (s * r) * weight where
// r = 1 / sqrt(ss / cols + eps) and ss sums s * s over columns into lane c % 8 in increasing c,
// the lanes reduced as ((l0+l4)+(l2+l6))+((l1+l5)+(l3+l7)). `sum` may be null when only the
// norm is wanted; `normed` is null when there is no weight.
struct ResidualNormArgs {
  const float* h = nullptr;
  const float* delta = nullptr;
  const float* bias = nullptr;
  const float* weight = nullptr;
  float* sum = nullptr;
  float* normed = nullptr;
  int64_t rows = 0, cols = 0;
  float eps = 0.0f;
};

void residual_rms_norm_ref(const ResidualNormArgs& a);
// The best build (portable under KELVO_MLX_FORCE_REFERENCE=1), rows split over `n_threads`
// (0: the device's default). Same bits as the reference.
void residual_rms_norm(const ResidualNormArgs& a, int n_threads = 0);

// ---- SwiGLU -------------------------------------------------------------------------------------

// out[i] = (a[i] * (1 / (1 + e))) * b[i] with e = exp(-a[i]) as the windowed attention computes
// it: a range-reduced degree-5 polynomial (Cephes' expf, about 1 ulp; the argument clamped to
// [-87.3, 88.3]).
void swiglu_ref(const float* a, const float* b, float* out, int64_t n);
void swiglu(const float* a, const float* b, float* out, int64_t n, int n_threads = 0);
// swiglu on the calling thread only (for a task already on the pool): the same bits.
void swiglu_span(const float* a, const float* b, float* out, int64_t n);

// ---- Bias and GELU ------------------------------------------------------------------------------

// Row-contiguous float32 [rows, cols]: out = gelu(x + bias) (bias [cols], may be null: x alone)
// with the arithmetic of the MLX composition it stands in for, bit for bit: s = x + bias,
// (s * 0.5) * (erf(s * 0.70710677) + 1), erf as MLX's CPU erf computes it (Abramowitz and Stegun
// 7.1.26 over MLX's exp, its polynomials in fused multiply-adds). NaN in gives NaN out. MLX ran
// it as five single-threaded operations with a scalar erf.
void bias_gelu_ref(const float* x, const float* bias, float* out, int64_t rows, int64_t cols);
void bias_gelu(const float* x, const float* bias, float* out, int64_t rows, int64_t cols, int n_threads = 0);

// ---- One streaming attention step --------------------------------------------------------------

// New rows q [n_q, n_heads * head_dim], k and v [n_q, n_kv_heads * head_dim] (row-contiguous
// float32, straight from the projections), optional biases per width added first. RoPE
// (traditional: pairs (2p, 2p + 1) rotated by (rope_offset + i) * theta^(-2p / head_dim), the
// angles in double precision) is applied to the queries and keys. The queries then attend, as
// windowed_attention defines it, over the n_held rows of k_held and v_held
// [n_kv_heads, n_held, head_dim] (read in place; may be 0 rows) followed by the new rows, the
// first held key at k_start, query i at q_start + i. Outputs: out [n_q, n_heads * head_dim], and
// the newest n_keep of the n_held + n_q key and value rows as k_window and v_window
// [n_kv_heads, n_keep, head_dim] (1 <= n_keep <= n_held + n_q).
struct EncoderAttentionArgs {
  const float* q = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  const float* q_bias = nullptr;
  const float* k_bias = nullptr;
  const float* v_bias = nullptr;
  const float* k_held = nullptr;
  const float* v_held = nullptr;
  float* out = nullptr;
  float* k_window = nullptr;
  float* v_window = nullptr;
  int32_t n_heads = 0, n_kv_heads = 0, n_q = 0, n_held = 0, head_dim = 0, n_keep = 0;
  uint64_t rope_offset = 0, q_start = 0, k_start = 0, window = 1;
  float rope_theta = 10000.0f, scale = 1.0f;
};

void encoder_attention_ref(const EncoderAttentionArgs& a);
// One task per key/value head (its query heads with it); a long input (a whole-input encode)
// prepares its rows in one job and attends in others, one task per query head and block of rows,
// with memory linear in n_q (no score matrix). Same bits either way. Requires n_heads a multiple
// of n_kv_heads, an even head_dim and the counts above.
void encoder_attention(const EncoderAttentionArgs& a, int n_threads = 0);

// ---- MLX graph nodes ----------------------------------------------------------------------------

// h [.., C] (+ delta like h) (+ bias [C]), normed with weight [C]: the outputs, float32 shaped
// like h, are the sum when delta or bias is given, then the normed rows when weight is given
// (at least one of the three). Inputs of other float types are widened first. A misfit throws
// std::invalid_argument before any node is made.
std::vector<mlx::core::array> residual_rms_norm_node(const mlx::core::array& h,
                                                     const mlx::core::array* delta,
                                                     const mlx::core::array* bias,
                                                     const mlx::core::array* weight, float eps,
                                                     mlx::core::Stream stream);

// gelu(x + bias) (bias [C] for x [.., C], may be null): float32 shaped like x.
mlx::core::array bias_gelu_node(const mlx::core::array& x, const mlx::core::array* bias, mlx::core::Stream stream);

// silu(a) * b, a and b the same shape: float32.
mlx::core::array swiglu_node(const mlx::core::array& a, const mlx::core::array& b, mlx::core::Stream stream);

// q [T, H * D], k and v [T, Hkv * D], optional biases [H * D] / [Hkv * D], held keys and values
// [1, Hkv, Lh, D] (both or neither): {out [T, H * D], k_window, v_window [1, Hkv, n_keep, D]}, all
// float32. Head counts come from `n_heads` and the widths.
struct EncoderAttentionParams {
  int32_t n_heads = 0, n_keep = 0;
  uint64_t rope_offset = 0, q_start = 0, k_start = 0, window = 1;
  float rope_theta = 10000.0f, scale = 1.0f;
};
std::vector<mlx::core::array> encoder_attention_node(
    const mlx::core::array& q, const mlx::core::array& k, const mlx::core::array& v,
    const mlx::core::array* q_bias, const mlx::core::array* k_bias, const mlx::core::array* v_bias,
    const mlx::core::array* k_held, const mlx::core::array* v_held, const EncoderAttentionParams& p,
    mlx::core::Stream stream);

// How many times each node has been evaluated in this process (tests prove the path with them).
uint64_t residual_rms_norm_eval_count();
uint64_t swiglu_eval_count();
uint64_t encoder_attention_eval_count();
// Wall microseconds the attention node's evaluations have taken in this process (a caller reads
// the difference around its own work to learn what its attention cost).
uint64_t encoder_attention_eval_us();
uint64_t bias_gelu_eval_count();

}  // namespace kelvo_mlx_sys
