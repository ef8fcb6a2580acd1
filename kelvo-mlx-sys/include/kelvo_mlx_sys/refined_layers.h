// The refined model's work between its products, on host float32 buffers and the device's pool:
// relative-position self-attention (the Conformer's), attention of decoder rows over a key/value
// cache, row layer norms, the convolution module's middle (GLU, depthwise convolution, folded
// batch norm, Swish) and the small element-wise steps. MLX would run each of these on one thread.
//
// Every kernel splits its output into fixed tasks (rows, or heads × blocks of rows) whose
// arithmetic does not depend on which thread runs them: the bits are the same for every thread
// count. The attention kernels are built from two inner blocks (dot products of a few rows with
// many, and probability-weighted sums of many rows); the portable `_ref` blocks define them, an
// AVX2+FMA variant is chosen once from the CPU's features (KELVO_MLX_FORCE_REFERENCE=1 forces
// the portable one).
//
// Thread safety: any thread may call these (never a pool thread); buffers must not overlap
// unless a kernel says so.
#pragma once

#include <cstdint>

#include "kelvo/result.h"

namespace kelvo_mlx_sys {

// The attention's inner blocks. For a < na (dot: 1..4, weighted: 1..6):
//   dot:      out[a * ldo + j] = sum_{c < depth} x[a * ldx + c] * y[j * ldy + c], j < ny
//   weighted: out[a * ldo + c] = sum_{j < n} p[a * ldp + j] * v[j * ldv + c],     c < width
// Each element's arithmetic is the same whatever na and ny are. For any na:
//   panel_dot: out[a * ldo + 16 s + l] = sum_{c < depth} x[a * ldx + c] * panels[(s * depth + c) * 16 + l]
//              for s < n_panels, l < 16: rows of y laid out 16 at a time, column by column; one
//              fused multiply-add per term in increasing c, so every variant gives the same bits.
inline constexpr int64_t kAttentionPanelRows = 16;
struct AttentionBlocks {
  const char* isa;
  void (*dot)(const float* x, int64_t ldx, int na, const float* y, int64_t ldy, int64_t ny, int64_t depth,
              float* out, int64_t ldo);
  void (*weighted)(const float* p, int64_t ldp, int na, const float* v, int64_t ldv, int64_t n,
                   int64_t width, float* out, int64_t ldo);
  void (*panel_dot)(const float* x, int64_t ldx, int na, const float* panels, int64_t depth, int64_t n_panels,
                    float* out, int64_t ldo);
};

// The portable blocks (plain loops, in order) and the ones this CPU runs.
const AttentionBlocks& attention_blocks_ref();
const AttentionBlocks& attention_blocks();

// The exponential-based steps over n contiguous values:
//   silu_bias:   x = silu(x + bias) (bias may be null)
//   exp_shifted: x = exp(x - shift), returning the sum of the results
//   gated:       out = a × sigmoid(gate)
// The portable set calls std::exp; the AVX2 set uses a polynomial within a few ulp of it, the same
// for every value whatever its position, so the bits do not depend on the split.
struct ActivationKernels {
  const char* isa;
  void (*silu_bias)(float* x, const float* bias, int64_t n);
  float (*exp_shifted)(float* x, float shift, int64_t n);
  void (*gated)(const float* a, const float* gate, float* out, int64_t n);
};
const ActivationKernels& activations_ref();
const ActivationKernels& activations();

// Relative-position self-attention over t frames, `heads` heads of `head_width` columns. Row i of
// q, k, v (stride ld) and row r of pos (2t - 1 rows, row r = relative position t - 1 - r) hold
// every head's columns side by side; bias_u and bias_v hold heads × head_width values. Per head
// and query row i:
//   s[j] = ((q_i + u) · k_j + (q_i + v) · pos_{t-1-i+j}) × scale, j < t
//   out_i = sum_j softmax(s)[j] v_j
struct RelPosAttentionArgs {
  const float* q = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  int64_t ld = 0;
  const float* pos = nullptr;
  int64_t ld_pos = 0;
  const float* bias_u = nullptr;
  const float* bias_v = nullptr;
  int64_t t = 0;
  int64_t heads = 0;
  int64_t head_width = 0;
  float scale = 1.0f;
  float* out = nullptr;  // [t, heads × head_width], stride ld_out
  int64_t ld_out = 0;
};

// "rel_pos_attention params" for a shape or stride that does not fit. `blocks` null: the CPU's.
kelvo::Status rel_pos_attention(const RelPosAttentionArgs& args, int n_threads = 0,
                                const AttentionBlocks* blocks = nullptr);

// Attention of `rows` decoder rows over the first `length` positions of per-row caches: row b's
// head h reads keys k + (b × heads + h) × ld_cache × head_width, position j at + j × head_width
// (the [rows, heads, capacity, head_width] layout with ld_cache = capacity); likewise v. Query
// row b at q + b × ld_q, output row b at out + b × ld_out, heads side by side:
//   out_bh = sum_j softmax_j((q_bh · k_bhj) × scale) v_bhj
struct CachedAttentionArgs {
  const float* q = nullptr;
  int64_t ld_q = 0;
  const float* k = nullptr;
  const float* v = nullptr;
  int64_t ld_cache = 0;
  int64_t length = 0;
  int64_t rows = 0;
  int64_t heads = 0;
  int64_t head_width = 0;
  float scale = 1.0f;
  float* out = nullptr;
  int64_t ld_out = 0;
};

// "cached_attention params" for a shape that does not fit.
kelvo::Status cached_attention(const CachedAttentionArgs& args, int n_threads = 0,
                               const AttentionBlocks* blocks = nullptr);

// out = (x - mean) / sqrt(var + eps) × w + b per row of `width` (mean and variance in double);
// out may be x.
void layer_norm_rows(const float* x, int64_t ldx, int64_t rows, int64_t width, const float* w, const float* b,
                     float eps, float* out, int64_t ldo, int n_threads = 0);

// The convolution module between its two pointwise products. y [t, 2 × width]: GLU
// g = y[:, :width] × sigmoid(y[:, width:]), then per channel a depthwise convolution over time
// (kernel taps, zero padding (kernel - 1) / 2 on both sides, weight [width, kernel]) plus
// dw_bias, then × bn_scale + bn_shift and Swish: out [t, width], rows ld_out apart (0: width).
// `kernel` must be odd.
struct ConvModuleArgs {
  const float* y = nullptr;
  int64_t t = 0;
  int64_t width = 0;
  const float* dw_weight = nullptr;
  int64_t kernel = 0;
  const float* dw_bias = nullptr;
  const float* bn_scale = nullptr;
  const float* bn_shift = nullptr;
  float* out = nullptr;
  int64_t ld_out = 0;
};
// "conv_module params" for an even kernel, a non-positive size or ld_out below width.
kelvo::Status conv_module_middle(const ConvModuleArgs& args, int n_threads = 0);

// x_r += factor × (y_r + bias), then out_r = layer norm of x_r (as layer_norm_rows), per row of
// `width` in one pass: a sublayer's residual and the next sublayer's norm. out may be x.
void residual_layer_norm(float* x, int64_t ldx, const float* y, int64_t ld_y, int64_t rows, int64_t width,
                         const float* bias, float factor, const float* w, const float* b, float eps, float* out,
                         int64_t ldo, int n_threads = 0);

// A stride-2 convolution of the subsampling over time × frequency, channels last, with zero
// padding (kernel - 1) / 2 and input rows at or past valid_rows read as zero:
//   out[t][f][c] = bias[c] + sum_{i,j < kernel} w[c][i][j] × in[2t + i - pad][2f + j - pad][c'],
// c' = 0 for a single input channel (the first stage), else c (depthwise); then ReLU when asked.
// Output [out_rows, out_cols, channels] with out_rows = (rows + 2 pad - kernel) / 2 + 1 (cols alike).
struct SubsampleConvArgs {
  const float* in = nullptr;
  int64_t rows = 0, cols = 0, in_channels = 0, valid_rows = 0;
  const float* weight = nullptr;  // [channels, kernel, kernel]
  int64_t kernel = 0;
  const float* bias = nullptr;    // [channels]
  int64_t channels = 0;
  bool relu = false;
  float* out = nullptr;
};
// "subsample_conv params" for an even kernel, input channels other than 1 or `channels`, or a
// non-positive size.
kelvo::Status subsample_conv(const SubsampleConvArgs& args, int n_threads = 0);
inline int64_t subsample_conv_out(int64_t n, int64_t kernel) { return (n + 2 * ((kernel - 1) / 2) - kernel) / 2 + 1; }

// Element-wise steps over rows × width (stride ld), per row in order:
enum class RowOp : uint8_t {
  AddBias,        // x += bias
  AddBiasSilu,    // x = silu(x + bias)
  AddBiasRelu,    // x = max(x + bias, 0)
};
// bias may be null (nothing added).
void rows_apply(RowOp op, float* x, int64_t ld, int64_t rows, int64_t width, const float* bias,
                int n_threads = 0);
// acc += factor × (y + bias) (bias may be null), rows × width.
void rows_accumulate(float* acc, int64_t ld_acc, const float* y, int64_t ld_y, int64_t rows, int64_t width,
                     const float* bias, float factor, int n_threads = 0);

}  // namespace kelvo_mlx_sys
