// The Conformer encoder: log-mel features of one utterance to the hidden vectors the decoder
// attends to. Subsampling by 8 (five masked 2-D convolutions over time x features), a projection
// to the model width, relative sinusoidal positions, a stack of Conformer blocks (half-step
// feed-forward, relative-position self-attention, convolution module, half-step feed-forward,
// output norm) and an optional projection to the decoder width. Activations are float32; the
// heavy products run on the native kernels through the linears.
//
// Thread safety: immutable after load; forward runs on the thread that owns the MLX context.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/array.h"
#include "kelvo_mlx_cohere/config.h"
#include "kelvo_mlx_cohere/mlx_weights.h"

namespace kelvo_mlx_cohere::encoder {

using weights::LayerNorm;
using weights::Linear;

// The value of KELVO_COHERE_ENCODER_EVAL_INTERVAL (absent: nullptr): an unsigned decimal with
// one optional leading "+"; 1 and 2 are taken, anything else gives 2.
size_t parse_eval_interval(const char* value);

// The relative position table: row r is position L - 1 - r, (sin, cos) pairs at the frequencies
// exp(-ln(10000) / d * 2j). "relative position shape must be positive" for L or d of 0.
kelvo::Result<std::vector<float>> relative_positions(size_t length, int32_t d_model);

struct FeedForward {
  Linear linear1;
  Linear linear2;
  kelvo::Result<Array> forward(const Array& x) const;  // linear2(silu(linear1(x)))
};

struct RelPosAttention {
  Linear linear_q, linear_k, linear_v, linear_pos, linear_out;
  Array pos_bias_u;  // float32 [heads, dk]
  Array pos_bias_v;
  int32_t heads = 0;
  int32_t head_width = 0;
  float scale = 0.0f;

  // [B, T, H·dk] -> [B, H, T, dk].
  static kelvo::Result<Array> split_heads(const Array& x, int32_t heads, int32_t dk, int32_t b, int32_t t);
  // Scores [B, H, T, P] shifted so that column j of row i holds relative position i - j.
  static kelvo::Result<Array> rel_shift(const Array& scores);
  kelvo::Result<Array> forward(const Array& x, const Array& positions) const;
};

struct ConformerConv {
  Linear pointwise_conv1;  // [2d, d] (the 1-wide kernel as a matrix)
  Array depthwise_weight;  // float32 [d, K, 1]
  Array depthwise_bias;    // float32 [d]
  Array bn_scale;          // float32 [d]: weight x rsqrt(running variance + 0.00001)
  Array bn_shift;          // float32 [d]: bias - running mean x bn_scale
  Linear pointwise_conv2;  // [d, d]
  int32_t width = 0;
  kelvo::Result<Array> forward(const Array& x) const;
};

// Reusable float32 buffers of the native layer (grown to the largest chunk seen); `positions`
// holds the chunk's position table for every layer.
struct NativeScratch {
  std::vector<float> h, wide, qkv, pos, attended, y, positions;
  // Whether h already holds the next layer's first norm of x (see NativeConformerLayer::forward).
  bool h_is_first_norm = false;
};

// One Conformer layer on host buffers: every product on the native kernels, the attention, the
// convolution module's middle, norms and residuals on the native layer kernels; the same
// arithmetic as the graph (the attention's keys, values and positions in float32).
struct NativeConformerLayer {
  weights::NativeLinear ff1_in, ff1_out, ff2_in, ff2_out;
  weights::NativeLinear q, k, v, pos, out;
  weights::NativeLinear pointwise1, pointwise2;
  std::vector<float> bias_u, bias_v;                   // [heads × dk]
  std::vector<float> dw_weight, dw_bias;               // [d, K], [d]
  std::vector<float> bn_scale, bn_shift;               // [d]
  std::vector<float> norm_w[5], norm_b[5];             // ff1, attention, conv, ff2, out
  int32_t width = 0, heads = 0, head_width = 0, kernel = 0;
  float scale = 0.0f;

  // x [t, width] in place; positions [(2t - 1), width], rows ld_positions apart, is the relative
  // position table. With `next` (the following layer, run next with the same scratch), its first
  // norm is computed here with the output norm, row range by row range, and not again there.
  kelvo::Status forward(std::vector<float>& x, int64_t t, const float* positions, int64_t ld_positions,
                        NativeScratch& scratch, const NativeConformerLayer* next = nullptr) const;
};

struct ConformerLayer {
  FeedForward feed_forward1, feed_forward2;
  RelPosAttention self_attn;
  ConformerConv conv;
  LayerNorm norm_feed_forward1, norm_self_att, norm_conv, norm_feed_forward2, norm_out;
  // Set when every linear has a native form (6-bit or float16/bfloat16 matrices).
  std::shared_ptr<const NativeConformerLayer> native;
  kelvo::Result<Array> forward(const Array& x, const Array& positions) const;
};

struct SubsamplingConv {
  std::optional<Array> kernel;      // float32 conv2d weight (3x3 stages)
  std::optional<Linear> pointwise;  // the 1x1 stages as a matrix [c, c]
  Array bias;                       // float32 [1, 1, 1, c]
  int32_t stride = 1;
  int32_t groups = 1;
  int32_t pad = 0;
};

// The subsampling on host buffers: the 3x3 stages on the native convolution, the pointwise ones
// and the projection to the model width on the native products.
struct NativeSubsampling {
  struct Stage {
    std::vector<float> kernel;  // [channels, k, k] (3x3 stages), empty for pointwise ones
    int64_t kernel_size = 0;
    std::optional<weights::NativeLinear> pointwise;
    std::vector<float> bias;
    bool relu = false;
  };
  std::vector<Stage> stages;
  std::optional<weights::NativeLinear> out;
};

struct EncoderOutput {
  Array encoded;  // [1, L, D]
  size_t length = 0;
};

class ConformerEncoder {
 public:
  // Refuses an odd width, a width the heads do not divide, subsampling channels other than 256,
  // a layer count other than the layers the weights hold, and any tensor whose shape differs
  // from what the configuration gives (d_model, n_heads, ff_expansion_factor, conv_kernel_size,
  // feat_in), each before anything is made from it; a failing layer is reported under "cannot
  // load encoder layer {i}".
  static kelvo::Result<ConformerEncoder> load(const weights::MlxWeights& weights,
                                              const config::EncoderConfig& config);

  // features [1, T, F] with L0 valid frames. With a cancel flag, a raised flag seen between
  // layers ends the pass with no output (nullopt).
  kelvo::Result<std::optional<EncoderOutput>> forward(const Array& features, size_t valid_frames,
                                                      const std::atomic<bool>* cancel = nullptr) const;

  // The front of forward: the masked subsampling and the projection to the model width, cut to
  // the valid length L and evaluated ([1, L, d_model], L).
  kelvo::Result<EncoderOutput> subsample(const Array& features, size_t valid_frames) const;

  const std::vector<ConformerLayer>& layers() const { return layers_; }
  const std::optional<Linear>& projection() const { return projection_; }
  int32_t d_model() const { return d_model_; }
  // The width of forward's output (the projection's when there is one).
  int32_t output_width() const { return projection_ ? projection_->output_width() : d_model_; }
  bool has_projection() const { return projection_.has_value(); }
  size_t eval_interval() const { return eval_interval_; }
  // Whether the layer stack runs on host buffers (every layer has its native form and
  // KELVO_COHERE_NATIVE_ENCODER is not 0 at load).
  bool native() const { return native_; }
  // The weights file the encoder was loaded from, for messages.
  const std::string& weights_file() const { return weights_file_; }

 private:
  ConformerEncoder() = default;

  kelvo::Result<EncoderOutput> subsample_native(const Array& features, size_t valid_frames) const;

  std::vector<SubsamplingConv> subsampling_;
  std::shared_ptr<const NativeSubsampling> native_subsampling_;
  std::optional<Linear> pre_encode_out_;
  std::vector<ConformerLayer> layers_;
  std::optional<Linear> projection_;
  size_t eval_interval_ = 2;
  int32_t d_model_ = 0;
  bool native_ = false;
  std::string weights_file_;
};

}  // namespace kelvo_mlx_cohere::encoder
