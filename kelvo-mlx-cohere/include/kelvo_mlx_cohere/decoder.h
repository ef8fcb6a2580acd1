// The transformer decoder: one token per step over the encoder output. Pre-norm layers with
// self-attention over a key/value cache, cross-attention over pairs projected once per
// utterance, a ReLU feed-forward and a linear head; the step returns the arg-max token.
//
// The self-attention cache is preallocated per utterance ([B, H, capacity, dk] per layer) and
// written in place one position per step; its visible length grows by one each step.
//
// Thread safety: immutable after load; steps run on the thread that owns the MLX context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/array.h"
#include "kelvo_mlx_cohere/config.h"
#include "kelvo_mlx_cohere/mlx_weights.h"

namespace kelvo_mlx_cohere::decoder {

using weights::LayerNorm;
using weights::Linear;

struct Attention {
  Linear query_net, key_net, value_net, out_projection;
  int32_t heads = 0;
  int32_t head_width = 0;
  int32_t hidden = 0;
  float scale = 0.0f;

  // x [B, T, hidden] through `layer`, as [B, heads, T, dk].
  kelvo::Result<Array> project(const Array& x, const Linear& layer) const;
  kelvo::Result<std::pair<Array, Array>> project_kv(const Array& x) const;
  kelvo::Result<Array> forward(const Array& x, const Array& k, const Array& v) const;
};

struct FeedForward {
  Linear dense_in, dense_out;
  kelvo::Result<Array> forward(const Array& x) const;  // dense_out(relu(dense_in(x)))
};

struct DecoderLayer {
  LayerNorm layer_norm_1;
  Attention self_attention;
  LayerNorm layer_norm_2;
  Attention cross_attention;
  LayerNorm layer_norm_3;
  FeedForward feed_forward;
};

// Per-utterance self-attention state: per layer a preallocated key and value buffer of
// `capacity` positions, of which the first `length` are filled.
struct SelfCache {
  std::vector<std::optional<std::pair<Array, Array>>> layers;
  size_t length = 0;
  size_t capacity = 0;
};

using CrossPairs = std::vector<std::pair<Array, Array>>;

// A step's logits [rows x vocabulary] must leave the arg-max a choice: a NaN or an infinity
// (weights that are not finite) or one score for every token (a zeroed head or final norm) would
// pick id 0 at every step, text that is not the audio's. "Cohere decoder logits hold NaN or
// infinity at position {p}: the decoder's weights in {weights_file} are not finite"; "Cohere
// decoder logits give every token the same score at position {p}: ...". One pass over the row:
// microseconds beside a step's milliseconds.
kelvo::Status check_logits(const std::vector<float>& logits, size_t rows, size_t position,
                           std::string_view weights_file);

// One logit trace line's content: best and runner-up in one pass (ties keep the earlier index).
struct LogitTrace {
  int64_t token = -1;
  int64_t runner_up = -1;
  float margin = 0.0f;
};
LogitTrace trace_logits(const std::vector<float>& logits);
// "cohere_logit position={p} token={t} runner_up={r} margin={m:.9f}".
std::string format_trace(size_t position, const LogitTrace& trace);

struct NativeDecoder;

class TransformerDecoder {
 public:
  // Refuses an odd width, a width the heads do not divide, a layer count other than the layers
  // the weights hold, and any tensor whose shape differs from the widths the configuration
  // gives (hidden_size, inner_size; the head's rows must be the embedding's), each before
  // anything is made from it; a failing layer is reported under "cannot load decoder layer {i}".
  static kelvo::Result<TransformerDecoder> load(const weights::MlxWeights& weights,
                                                const config::DecoderConfig& config);

  // One (K, V) pair per layer from the encoder output [B, S_enc, hidden].
  kelvo::Result<CrossPairs> precompute_cross_kv(const Array& encoded) const;

  // An empty cache for `rows` rows and up to `capacity` positions (at most max_sequence_length).
  SelfCache new_cache(size_t capacity) const;

  // One position for every row: "decoder batch or position is invalid" for no ids or a
  // position at or beyond max_sequence_length (or the cache's capacity), "decoder cache length
  // mismatch" for a cache or cross list of the wrong length or a position other than the
  // cache's length; the errors of `check_logits` for logits that leave no choice. Returns one
  // next id per row and advances the cache by one. When `logits_out` is given, the step's logits
  // [rows x vocabulary] are copied into it.
  kelvo::Result<std::vector<int32_t>> step_batch(const std::vector<int32_t>& ids, size_t position,
                                                 SelfCache& cache, const CrossPairs& cross,
                                                 std::vector<float>* logits_out = nullptr) const;
  kelvo::Result<int32_t> step(int32_t id, size_t position, SelfCache& cache, const CrossPairs& cross,
                              std::vector<float>* logits_out = nullptr) const;

  size_t max_sequence_length() const { return max_sequence_length_; }
  int32_t hidden_size() const { return hidden_; }
  size_t num_layers() const { return layers_.size(); }
  // The token embedding's rows, which is also the head's width.
  int32_t vocabulary() const { return embedding_->rows(); }
  // The weights file the decoder was loaded from, for messages.
  const std::string& weights_file() const { return weights_file_; }
  // Whether steps run on host buffers and the native kernels (every linear has its native form
  // and KELVO_COHERE_NATIVE_DECODER is not 0 at load). Cross pairs are then row-contiguous.
  bool native() const { return native_ != nullptr; }
  // Row `position` of the position table.
  const float* position_row(size_t position) const { return positions_.data() + position * hidden_; }

 private:
  TransformerDecoder() = default;
  kelvo::Result<std::vector<int32_t>> native_step(const std::vector<int32_t>& ids, size_t position,
                                                  SelfCache& cache, const CrossPairs& cross,
                                                  std::vector<float>& logits) const;
  // Traces and copies a step's logits [rows x vocabulary] as the step's contract says.
  void emit_logits(size_t position, size_t rows, std::vector<float>&& logits,
                   std::vector<float>* logits_out) const;

  std::optional<weights::Embedding> embedding_;
  std::vector<DecoderLayer> layers_;
  std::optional<LayerNorm> embedding_norm_;
  std::optional<LayerNorm> final_norm_;
  std::optional<Linear> head_;
  std::vector<float> positions_;
  std::shared_ptr<const NativeDecoder> native_;
  size_t max_sequence_length_ = 0;
  int32_t hidden_ = 0;
  int32_t heads_ = 0;
  std::string weights_file_;
};

}  // namespace kelvo_mlx_cohere::decoder
