/*
 * Runs a Transformer decoder one position at a time and picks the highest-scoring token for each
 * batch row. load checks the config against the weights, builds the MLX layers and, where
 * possible, a second form on host buffers that step_batch then prefers. A caller computes the
 * cross-attention pairs once per encoder output, makes a cache, and steps through positions 0, 1,
 * 2 and so on, because the cache length must equal the position. Both forms keep keys and values
 * as [batch, heads, positions, head width]. Each step's logits pass check_logits before
 * emit_logits hands them on.
 */
#include "kelvo_mlx_cohere/decoder.h"

#include <mlx/ops.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "kelvo/json_decode.h"
#include "kelvo_mlx_cohere/profile.h"
#include "kelvo_mlx_cohere/tensor_names.h"
#include "kelvo_mlx_sys/refined_layers.h"

namespace kelvo_mlx_cohere::decoder {

struct NativeDecoderLayer {
  // The self-attention's query, key and value joined: one product (and pool hand-off) per step.
  weights::NativeLinear self_qkv, self_o, cross_q, cross_k, cross_v, cross_o, ff_in, ff_out;
  // Indexes 0, 1 and 2 are the norms ahead of self-attention, cross-attention and the feed-forward
  // block, in the order native_step applies them.
  std::vector<float> norm_w[3], norm_b[3];
};

// The decoder on host buffers: each step's products, attention, norms and logits on the native
// kernels, with no MLX graph per step.
struct NativeDecoder {
  // Kept in the same order as TransformerDecoder's own layers_, because native_step reads each
  // layer's attention scales from there by the same index.
  std::vector<NativeDecoderLayer> layers;
  std::vector<float> embedding_norm_w, embedding_norm_b, final_norm_w, final_norm_b;
  weights::NativeLinear head;
};

namespace mx = mlx::core;
namespace names = tensor_names;
using kelvo::Error;
using kelvo::Result;

namespace {

// Natural log of 10000, the base of the sinusoidal position frequencies, so that load can form the
// powers with exp.
constexpr float kLn10000 = 9.2103405f;

std::string join(const std::string& prefix, std::string_view part) {
  return prefix + "." + std::string(part);
}

// The linear "{prefix}" as [out, in].
Result<Linear> shaped_linear(const weights::MlxWeights& w, const std::string& prefix, int32_t out, int32_t in) {
  KELVO_ASSIGN_OR_RETURN(Linear l, w.linear(prefix));
  // Checking at load reports a misshapen tensor by its name, before a step tries to multiply with
  // it.
  KELVO_TRY(weights::check_linear(l, prefix, out, in));
  return l;
}

Result<Attention> load_attention(const weights::MlxWeights& w, const std::string& a, int32_t hidden,
                                 int32_t heads) {
  KELVO_ASSIGN_OR_RETURN(Linear q, shaped_linear(w, join(a, "query_net"), hidden, hidden));
  KELVO_ASSIGN_OR_RETURN(Linear k, shaped_linear(w, join(a, "key_net"), hidden, hidden));
  KELVO_ASSIGN_OR_RETURN(Linear v, shaped_linear(w, join(a, "value_net"), hidden, hidden));
  KELVO_ASSIGN_OR_RETURN(Linear o, shaped_linear(w, join(a, "out_projection"), hidden, hidden));
  // Zero heads give width 0 instead of a division by zero. TransformerDecoder::load has already
  // refused that case, along with heads that do not divide the width.
  const int32_t dk = heads > 0 ? hidden / heads : 0;
  // The last value is the attention scale 1 / sqrt(dk): a width of 1024 over 8 heads gives dk 128
  // and a scale of about 0.088, which keeps the dot products from growing with the head width.
  return Attention{std::move(q), std::move(k), std::move(v), std::move(o),
                   heads,        dk,           hidden,       std::pow(static_cast<float>(dk), -0.5f)};
}

Result<DecoderLayer> load_layer(const weights::MlxWeights& w, const std::string& p, int32_t hidden,
                                int32_t heads, int32_t inner) {
  KELVO_ASSIGN_OR_RETURN(LayerNorm n1, LayerNorm::load(w, join(p, names::kDecoderNorms[0]), hidden));
  KELVO_ASSIGN_OR_RETURN(Attention self,
                         load_attention(w, join(p, names::kSelfAttentionBlock), hidden, heads));
  KELVO_ASSIGN_OR_RETURN(LayerNorm n2, LayerNorm::load(w, join(p, names::kDecoderNorms[1]), hidden));
  KELVO_ASSIGN_OR_RETURN(Attention cross,
                         load_attention(w, join(p, names::kCrossAttentionBlock), hidden, heads));
  KELVO_ASSIGN_OR_RETURN(LayerNorm n3, LayerNorm::load(w, join(p, names::kDecoderNorms[2]), hidden));
  const std::string t = join(p, names::kFeedForwardBlock);
  // Shapes are given as [out, in], so the two feed-forward linears have swapped sizes: the first
  // widens hidden to inner and the second brings it back.
  KELVO_ASSIGN_OR_RETURN(Linear in, shaped_linear(w, join(t, "dense_in"), inner, hidden));
  KELVO_ASSIGN_OR_RETURN(Linear out, shaped_linear(w, join(t, "dense_out"), hidden, inner));
  return DecoderLayer{std::move(n1),    std::move(self), std::move(n2),
                      std::move(cross), std::move(n3),   FeedForward{std::move(in), std::move(out)}};
}

// The decoder's native form, or null when a linear has none.
Result<std::shared_ptr<const NativeDecoder>> native_decoder(const std::vector<DecoderLayer>& layers,
                                                            const LayerNorm& embedding_norm,
                                                            const LayerNorm& final_norm, const Linear& head) {
  using weights::host_f32;
  // A null result is not an error: load stores it, and step_batch then runs the MLX graph. An
  // error is returned only when a conversion itself fails.
  auto n = std::make_shared<NativeDecoder>();
  // Keeps three outcomes apart: a failed conversion is returned as an error, a linear with no
  // native form gives false, and a converted one is moved into its place and gives true.
  auto take = [](const Linear& l, weights::NativeLinear& into) -> Result<bool> {
    KELVO_ASSIGN_OR_RETURN(std::optional<weights::NativeLinear> form, l.native());
    if (!form) return false;
    into = std::move(*form);
    return true;
  };
  for (const DecoderLayer& l : layers) {
    NativeDecoderLayer nl;
    // Held only until they are joined below. The layer keeps the joined form and not these three.
    weights::NativeLinear sq, sk, sv;
    const std::pair<const Linear*, weights::NativeLinear*> linears[] = {
        {&l.self_attention.query_net, &sq},          {&l.self_attention.key_net, &sk},
        {&l.self_attention.value_net, &sv},          {&l.self_attention.out_projection, &nl.self_o},
        {&l.cross_attention.query_net, &nl.cross_q}, {&l.cross_attention.key_net, &nl.cross_k},
        {&l.cross_attention.value_net, &nl.cross_v}, {&l.cross_attention.out_projection, &nl.cross_o},
        {&l.feed_forward.dense_in, &nl.ff_in},       {&l.feed_forward.dense_out, &nl.ff_out}};
    for (const auto& [linear, native] : linears) {
      KELVO_ASSIGN_OR_RETURN(const bool has, take(*linear, *native));
      // One linear without a native form drops the whole native decoder, so a step never mixes
      // native and MLX layers.
      if (!has) return std::shared_ptr<const NativeDecoder>();
    }
    // The order matters: native_step finds the query at offset 0 of each output row, the key at
    // hidden and the value at twice hidden.
    std::optional<weights::NativeLinear> self_qkv = weights::NativeLinear::join({&sq, &sk, &sv});
    if (!self_qkv) return std::shared_ptr<const NativeDecoder>();
    nl.self_qkv = std::move(*self_qkv);
    const LayerNorm* norms[3] = {&l.layer_norm_1, &l.layer_norm_2, &l.layer_norm_3};
    for (size_t i = 0; i < 3; ++i) {
      KELVO_ASSIGN_OR_RETURN(nl.norm_w[i], host_f32(norms[i]->weight));
      KELVO_ASSIGN_OR_RETURN(nl.norm_b[i], host_f32(norms[i]->bias));
    }
    n->layers.push_back(std::move(nl));
  }
  KELVO_ASSIGN_OR_RETURN(const bool has_head, take(head, n->head));
  if (!has_head) return std::shared_ptr<const NativeDecoder>();
  KELVO_ASSIGN_OR_RETURN(n->embedding_norm_w, host_f32(embedding_norm.weight));
  KELVO_ASSIGN_OR_RETURN(n->embedding_norm_b, host_f32(embedding_norm.bias));
  KELVO_ASSIGN_OR_RETURN(n->final_norm_w, host_f32(final_norm.weight));
  KELVO_ASSIGN_OR_RETURN(n->final_norm_b, host_f32(final_norm.bias));
  return std::shared_ptr<const NativeDecoder>(std::move(n));
}

// Rows [batch × s, heads × dk] (stride ld) as [batch, heads, s, dk].
std::vector<float> to_heads(const float* x, int64_t ld, int64_t batch, int64_t s, int64_t heads, int64_t dk) {
  // Gathers each head's slices over all positions. With one batch row, two positions, two heads
  // and dk 2, the rows 0 1 2 3 and 4 5 6 7 become 0 1 4 5 for the first head and 2 3 6 7 for the
  // second.
  std::vector<float> out(static_cast<size_t>(batch * s * heads * dk));
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t i = 0; i < s; ++i)
      for (int64_t h = 0; h < heads; ++h)
        std::copy_n(x + (b * s + i) * ld + h * dk, dk, out.data() + ((b * heads + h) * s + i) * dk);
  return out;
}

// Tells whether the array's memory can be indexed with plain offsets: evaluated, dense in row
// order, float32 and of exactly this shape. Availability is tested first because the layout flags
// mean nothing until the array has been evaluated.
bool is_host_ready(const Array& a, const std::vector<int32_t>& shape) {
  const mx::array& r = a.raw();
  return r.is_available() && r.flags().row_contiguous && r.dtype() == mx::float32 && a.shape() == shape;
}

}  // namespace

// Catches broken weights that would otherwise pass unnoticed, since an arg-max still returns some
// token for a row of NaN or of equal scores. The position and file name are used only in the
// messages.
kelvo::Status check_logits(const std::vector<float>& logits, size_t rows, size_t position,
                           std::string_view weights_file) {
  // The row width is derived from the total, so logits must hold whole rows. No rows or no values
  // count as nothing to check.
  const size_t vocabulary = rows == 0 ? 0 : logits.size() / rows;
  if (vocabulary == 0) return kelvo::ok_status();
  for (size_t r = 0; r < rows; ++r) {
    const float* row = logits.data() + r * vocabulary;
    bool finite = true;
    float lo = row[0], hi = row[0];
    for (size_t i = 0; i < vocabulary; ++i) {
      finite &= std::isfinite(row[i]);
      lo = std::min(lo, row[i]);
      hi = std::max(hi, row[i]);
    }
    // Tested before the equal-score check because comparisons with NaN are false, which makes lo
    // and hi meaningless for such a row.
    if (!finite) {
      return Error::msg("Cohere decoder logits hold NaN or infinity at position " + std::to_string(position) +
                        ": the decoder's weights in " + std::string(weights_file) + " are not finite");
    }
    // A vocabulary of one token has equal extremes by nature, so it is exempt.
    if (vocabulary > 1 && lo == hi) {
      return Error::msg("Cohere decoder logits give every token the same score at position " +
                        std::to_string(position) + ": the decoder's output head or final norm in " +
                        std::string(weights_file) + " is zero");
    }
  }
  return kelvo::ok_status();
}

// Finds the two best tokens in one pass. The strict comparisons let the first of equal scores win:
// 1, 3, 3 gives best 1, second 2 and a margin of 0. NaN never ranks. With a single logit, second
// stays -1 and the margin is infinite.
LogitTrace trace_logits(const std::vector<float>& logits) {
  int64_t best = -1, second = -1;
  float best_v = -std::numeric_limits<float>::infinity(), second_v = best_v;
  for (size_t i = 0; i < logits.size(); ++i) {
    const float v = logits[i];
    if (v > best_v) {
      second = best;
      second_v = best_v;
      best = static_cast<int64_t>(i);
      best_v = v;
    } else if (v > second_v) {
      second = static_cast<int64_t>(i);
      second_v = v;
    }
  }
  return LogitTrace{best, second, best_v - second_v};
}

std::string format_trace(size_t position, const LogitTrace& t) {
  // The largest float prints 39 digits before the point; with a sign, the point, nine decimals and
  // the terminator it still fits.
  char margin[64];
  std::snprintf(margin, sizeof margin, "%.9f", static_cast<double>(t.margin));
  return "cohere_logit position=" + std::to_string(position) + " token=" + std::to_string(t.token) +
         " runner_up=" + std::to_string(t.runner_up) + " margin=" + margin;
}

// Takes [b, t, hidden] through the linear and splits the last axis into heads, then moves the
// heads ahead of the positions. The result is [b, heads, t, head_width], the layout the cache and
// the cross pairs use.
Result<Array> Attention::project(const Array& x, const Linear& layer) const {
  KELVO_ASSIGN_OR_RETURN(const int32_t b, x.dim(0));
  KELVO_ASSIGN_OR_RETURN(const int32_t t, x.dim(1));
  KELVO_ASSIGN_OR_RETURN(Array y, layer.forward(x));
  KELVO_ASSIGN_OR_RETURN(Array r, ops::reshape(y, {b, t, heads, head_width}));
  return ops::transpose(r, {0, 2, 1, 3});
}

// Separate from forward so that keys and values can outlive one call: cross-attention computes
// them once per encoder output, and self-attention stores them in the cache.
Result<std::pair<Array, Array>> Attention::project_kv(const Array& x) const {
  KELVO_ASSIGN_OR_RETURN(Array k, project(x, key_net));
  KELVO_ASSIGN_OR_RETURN(Array v, project(x, value_net));
  return std::pair<Array, Array>(std::move(k), std::move(v));
}

// Only the queries come from x; k and v arrive already projected. No mask is passed, so the caller
// decides what can be seen through the length of k and v.
Result<Array> Attention::forward(const Array& x, const Array& k, const Array& v) const {
  KELVO_ASSIGN_OR_RETURN(const int32_t b, x.dim(0));
  KELVO_ASSIGN_OR_RETURN(const int32_t t, x.dim(1));
  KELVO_ASSIGN_OR_RETURN(Array q, project(x, query_net));
  KELVO_ASSIGN_OR_RETURN(Array a, ops::scaled_dot_product_attention(q, k, v, scale, nullptr));
  // Positions must come ahead of heads again before the reshape, or the merged rows would mix
  // values of different positions.
  KELVO_ASSIGN_OR_RETURN(Array a_t, ops::transpose(a, {0, 2, 1, 3}));
  KELVO_ASSIGN_OR_RETURN(Array merged, ops::reshape(a_t, {b, t, hidden}));
  return out_projection.forward(merged);
}

Result<Array> FeedForward::forward(const Array& x) const {
  KELVO_ASSIGN_OR_RETURN(Array h, dense_in.forward(x));
  KELVO_ASSIGN_OR_RETURN(Array r, ops::relu(h));
  return dense_out.forward(r);
}

Result<TransformerDecoder> TransformerDecoder::load(const weights::MlxWeights& w,
                                                    const config::DecoderConfig& config) {
  // The bounds are the config reader's own, repeated for callers that build a config themselves.
  if (config.hidden_size == 0 || config.hidden_size % 2 != 0 || config.hidden_size > config::kMaxModelWidth) {
    // The position table is filled in sine and cosine pairs, so an odd width would leave its last
    // column unset.
    return Error::msg("config.json transf_decoder.config_dict.hidden_size " + std::to_string(config.hidden_size) +
                      " is not an even, positive decoder width");
  }
  if (config.num_attention_heads == 0 || config.hidden_size % config.num_attention_heads != 0) {
    return Error::msg("config.json transf_decoder.config_dict.num_attention_heads " +
                      std::to_string(config.num_attention_heads) + " does not divide the decoder width " +
                      "hidden_size " + std::to_string(config.hidden_size));
  }
  // The position table's max_sequence_length x hidden_size values are made last, once every
  // tensor has been checked against the width.
  if (config.max_sequence_length > config::kMaxSequenceLength) {
    return Error::msg("config.json transf_decoder.config_dict.max_sequence_length " +
                      std::to_string(config.max_sequence_length) + " is above the " +
                      std::to_string(config::kMaxSequenceLength) + " positions the decoder can use");
  }
  const std::string file = w.catalog().path().filename().string();
  const uint64_t layers_held = w.layer_count(std::string(names::kDecoderLayers));
  // Must match exactly: a lower number would run a shallower model without notice, and a higher
  // one would look for tensors that are not there.
  if (config.num_layers != layers_held) {
    return Error::msg("config.json transf_decoder.config_dict.num_layers is " + std::to_string(config.num_layers) +
                      ", but " + file + " holds " + std::to_string(layers_held) +
                      (layers_held == 1 ? " decoder layer" : " decoder layers"));
  }
  if (config.inner_size == 0 || config.inner_size > config::kMaxFeedForwardWidth) {
    return Error::msg("config.json transf_decoder.config_dict.inner_size " + std::to_string(config.inner_size) +
                      " is not a width the decoder can have");
  }
  TransformerDecoder dec;
  dec.weights_file_ = kelvo::display_path(w.catalog().path());
  // The narrowing follows the checks above. The head count divides the width, so it cannot be
  // larger than it.
  dec.hidden_ = static_cast<int32_t>(config.hidden_size);
  dec.heads_ = static_cast<int32_t>(config.num_attention_heads);
  dec.max_sequence_length_ = config.max_sequence_length;
  const int32_t inner = static_cast<int32_t>(config.inner_size);
  KELVO_ASSIGN_OR_RETURN(weights::Embedding embedding, w.embedding(names::kTokenEmbedding));
  if (embedding.width() != dec.hidden_ || embedding.rows() < 1) {
    return Error::msg("embedding " + std::string(names::kTokenEmbedding) + " has " +
                      std::to_string(embedding.rows()) + " rows of " + std::to_string(embedding.width()) +
                      " values, expected rows of " + std::to_string(dec.hidden_));
  }
  dec.embedding_.emplace(std::move(embedding));
  for (size_t i = 0; i < config.num_layers; ++i) {
    // The added context gives the layer's index, which the error from a single tensor may not make
    // plain.
    KELVO_ASSIGN_OR_RETURN(DecoderLayer layer,
                           load_layer(w, names::decoder_layer(i), dec.hidden_, dec.heads_, inner)
                               .context("cannot load decoder layer " + std::to_string(i)));
    dec.layers_.push_back(std::move(layer));
  }
  KELVO_ASSIGN_OR_RETURN(LayerNorm emb_norm, LayerNorm::load(w, names::kEmbeddingNorm, dec.hidden_));
  dec.embedding_norm_.emplace(std::move(emb_norm));
  KELVO_ASSIGN_OR_RETURN(LayerNorm final_norm, LayerNorm::load(w, names::kFinalNorm, dec.hidden_));
  dec.final_norm_.emplace(std::move(final_norm));
  // Every id the head can pick is a row of the embedding that the next step reads.
  KELVO_ASSIGN_OR_RETURN(Linear head,
                         shaped_linear(w, std::string(names::kHead), dec.embedding_->rows(), dec.hidden_));
  dec.head_.emplace(std::move(head));
  // Only the exact text 0 keeps the native form from being built. Left unset, the native form is
  // tried, and it can still come back null.
  const char* native_switch = std::getenv("KELVO_COHERE_NATIVE_DECODER");
  if (!(native_switch != nullptr && std::string_view(native_switch) == "0")) {
    KELVO_ASSIGN_OR_RETURN(dec.native_, native_decoder(dec.layers_, *dec.embedding_norm_, *dec.final_norm_,
                                                       *dec.head_));
  }

  const size_t hidden = static_cast<size_t>(dec.hidden_);
  dec.positions_.assign(dec.max_sequence_length_ * hidden, 0.0f);
  const float norm = std::sqrt(static_cast<float>(hidden));
  for (size_t l = 0; l < dec.max_sequence_length_; ++l) {
    for (size_t j = 0; j < hidden / 2; ++j) {
      // The frequency is 10000^(-2j / hidden). With a width of 4, e is 1 for the first pair and
      // 0.01 for the second. Dividing by sqrt(4) = 2 makes the row for position 0 read 0, 0.5, 0,
      // 0.5.
      const float e = std::exp(-kLn10000 / static_cast<float>(hidden) * static_cast<float>(2 * j));
      dec.positions_[l * hidden + 2 * j] = std::sin(e * static_cast<float>(l)) / norm;
      dec.positions_[l * hidden + 2 * j + 1] = std::cos(e * static_cast<float>(l)) / norm;
    }
  }
  return dec;
}

// Projects the encoder output to keys and values for each layer's cross-attention, so the steps
// need not repeat it. The pairs are in layer order, and step_batch refuses a list whose length
// differs from the layer count.
Result<CrossPairs> TransformerDecoder::precompute_cross_kv(const Array& encoded) const {
  CrossPairs pairs;
  pairs.reserve(layers_.size());
  // The native branch builds its pairs from host data, so they are already evaluated, as
  // native_step demands. The other branch gives MLX results in the same layout.
  if (native_) {
    const std::vector<int32_t> shape = encoded.shape();
    if (shape.size() != 3 || shape[2] != hidden_) {
      return Error::msg("encoder output width does not match the decoder");
    }
    const int64_t batch = shape[0], s = shape[1], dk = hidden_ / heads_, rows = batch * s;
    KELVO_ASSIGN_OR_RETURN(std::vector<float> x, weights::host_f32(encoded));
    // One scratch buffer serves all the products, because the cross key and value linears both map
    // hidden to hidden.
    std::vector<float> y(x.size());
    const std::vector<int32_t> kv_shape = {static_cast<int32_t>(batch), heads_, static_cast<int32_t>(s),
                                           static_cast<int32_t>(dk)};
    for (const NativeDecoderLayer& l : native_->layers) {
      std::vector<Array> kv;
      for (const weights::NativeLinear* linear : {&l.cross_k, &l.cross_v}) {
        if (rows > 0) KELVO_TRY(linear->product(x.data(), rows, y.data()));
        kelvo_mlx_sys::rows_apply(kelvo_mlx_sys::RowOp::AddBias, y.data(), hidden_, rows, hidden_,
                                  linear->bias_or_null());
        // to_heads copies the rows out, which frees y for the next product.
        KELVO_ASSIGN_OR_RETURN(Array a,
                               Array::from_data_f32(to_heads(y.data(), hidden_, batch, s, heads_, dk), kv_shape));
        kv.push_back(std::move(a));
      }
      // Keys come first because the loop above visits cross_k before cross_v.
      pairs.emplace_back(std::move(kv[0]), std::move(kv[1]));
    }
    return pairs;
  }
  for (const DecoderLayer& layer : layers_) {
    KELVO_ASSIGN_OR_RETURN(auto kv, layer.cross_attention.project_kv(encoded));
    pairs.push_back(std::move(kv));
  }
  return pairs;
}

// Allocates no key or value buffers, since the batch size is known only at the first step. The
// capacity is cut to the length of the position table, past which no step can go; a smaller one
// makes smaller buffers.
SelfCache TransformerDecoder::new_cache(size_t capacity) const {
  SelfCache cache;
  cache.layers.resize(layers_.size());
  cache.capacity = std::min(capacity, max_sequence_length_);
  return cache;
}

// Takes one token per batch row, all at the same position, and returns one next token per row in
// the same order. logits_out may be null; otherwise it receives the rows' logits one after
// another.
Result<std::vector<int32_t>> TransformerDecoder::step_batch(const std::vector<int32_t>& ids, size_t position,
                                                            SelfCache& cache, const CrossPairs& cross,
                                                            std::vector<float>* logits_out) const {
  // Positions count from 0, so a cache with capacity 10 accepts 0 to 9.
  if (ids.empty() || position >= max_sequence_length_ || position >= cache.capacity) {
    return Error::msg("decoder batch or position is invalid");
  }
  // Positions must arrive in order with none left out. A gap would leave zero keys and values in
  // the cache that later steps would attend to.
  if (cache.layers.size() != layers_.size() || cross.size() != layers_.size() || position != cache.length) {
    return Error::msg("decoder cache length mismatch");
  }
  if (ids.size() > static_cast<size_t>(INT32_MAX))
    return Error::msg("number too large to fit in target type");
  if (native_) {
    std::vector<float> logits;
    KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> next, native_step(ids, position, cache, cross, logits));
    {
      profile::Scope stage("decoder.logits_check");
      KELVO_TRY(check_logits(logits, ids.size(), position, weights_file_));
    }
    emit_logits(position, ids.size(), std::move(logits), logits_out);
    return next;
  }
  const int32_t b = static_cast<int32_t>(ids.size());
  const int32_t hidden = hidden_;
  KELVO_ASSIGN_OR_RETURN(Array rows, embedding_->lookup_ids(ids));
  // Adds a position axis of length 1, so that the layers see [batch, 1, hidden].
  KELVO_ASSIGN_OR_RETURN(Array x0, ops::reshape(rows, {b, 1, hidden}));
  KELVO_ASSIGN_OR_RETURN(const DType type, x0.dtype());
  KELVO_ASSIGN_OR_RETURN(
      Array pos_f32,
      Array::from_data_f32(std::span<const float>(position_row(position), hidden_), {1, 1, hidden}));
  // Activations in float32 whatever the embedding's type.
  KELVO_ASSIGN_OR_RETURN(
      Array x_f32, type == DType::F32 ? Result<Array>(x0.shallow_clone()) : ops::astype(x0, DType::F32));
  KELVO_ASSIGN_OR_RETURN(Array x_pos, ops::add(x_f32, pos_f32));
  KELVO_ASSIGN_OR_RETURN(Array x, embedding_norm_->forward(x_pos));

  const int32_t s = static_cast<int32_t>(position);
  // Each block reads a normalised copy of x and adds its result back to x, so x carries the sum
  // through the self-attention, cross-attention and feed-forward parts.
  for (size_t i = 0; i < layers_.size(); ++i) {
    const DecoderLayer& layer = layers_[i];
    KELVO_ASSIGN_OR_RETURN(Array h, layer.layer_norm_1.forward(x));
    KELVO_ASSIGN_OR_RETURN(auto kv_new, layer.self_attention.project_kv(h));
    auto& entry = cache.layers[i];
    const int32_t dk = layer.self_attention.head_width;
    // Made on the first step at full capacity, so later steps fill slots without changing the
    // shape. The batch size is fixed from then on.
    if (!entry) {
      KELVO_ASSIGN_OR_RETURN(
          Array kbuf, ops::zeros_dtype({b, heads_, static_cast<int32_t>(cache.capacity), dk}, DType::F32));
      KELVO_ASSIGN_OR_RETURN(
          Array vbuf, ops::zeros_dtype({b, heads_, static_cast<int32_t>(cache.capacity), dk}, DType::F32));
      entry.emplace(std::move(kbuf), std::move(vbuf));
    }
    KELVO_ASSIGN_OR_RETURN(const mx::Stream stream, stream::current());
    // Written in place: the previous buffer is released before evaluation, so MLX may donate it.
    const mx::Shape start{0, 0, s, 0}, stop{b, heads_, s + 1, dk};
    // Replaces slot s of the position axis with this step's key and value. These are direct MLX
    // calls that report failure by throwing, so the exception is turned into an Error like those
    // of the other operations.
    std::optional<std::pair<Array, Array>> written;
    try {
      written.emplace(Array(mx::slice_update(entry->first.raw(), kv_new.first.raw(), start, stop, stream)),
                      Array(mx::slice_update(entry->second.raw(), kv_new.second.raw(), start, stop, stream)));
    } catch (const std::exception& e) {
      return Error::msg(e.what()).context("mlx_slice_update failed with status 1");
    }
    entry = std::move(written);
    // Cut at s + 1, so the token attends to itself and to the earlier ones but not to the zeros of
    // the unused slots. This takes the place of a causal mask.
    KELVO_ASSIGN_OR_RETURN(Array k, ops::slice(entry->first, {0, 0, 0, 0}, {b, heads_, s + 1, dk}));
    KELVO_ASSIGN_OR_RETURN(Array v, ops::slice(entry->second, {0, 0, 0, 0}, {b, heads_, s + 1, dk}));
    KELVO_ASSIGN_OR_RETURN(Array a, layer.self_attention.forward(h, k, v));
    KELVO_ASSIGN_OR_RETURN(x, ops::add(x, a));
    KELVO_ASSIGN_OR_RETURN(Array h2, layer.layer_norm_2.forward(x));
    KELVO_ASSIGN_OR_RETURN(Array c, layer.cross_attention.forward(h2, cross[i].first, cross[i].second));
    KELVO_ASSIGN_OR_RETURN(x, ops::add(x, c));
    KELVO_ASSIGN_OR_RETURN(Array h3, layer.layer_norm_3.forward(x));
    KELVO_ASSIGN_OR_RETURN(Array f, layer.feed_forward.forward(h3));
    KELVO_ASSIGN_OR_RETURN(x, ops::add(x, f));
  }
  KELVO_ASSIGN_OR_RETURN(Array normed, final_norm_->forward(x));
  // Drops the position axis again, so the head gives one row of logits per batch row.
  KELVO_ASSIGN_OR_RETURN(Array flat, ops::reshape(normed, {b, hidden}));
  KELVO_ASSIGN_OR_RETURN(Array logits, head_->forward(flat));
  KELVO_ASSIGN_OR_RETURN(Array best, ops::argmax(logits, -1, false));
  // Copying the ids to the host forces the lazy graph to run, including the cache updates it
  // depends on.
  KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> next, best.to_vec_i32());
  // Moved on only after the evaluation, so a step that fails before this point leaves the length
  // as it was.
  cache.length = position + 1;

  // The logits were evaluated with the arg-max; their copy costs one row per batch row.
  KELVO_ASSIGN_OR_RETURN(Array logits_f32, ops::astype(logits, DType::F32));
  KELVO_ASSIGN_OR_RETURN(std::vector<float> values, logits_f32.to_vec_f32());
  KELVO_TRY(check_logits(values, ids.size(), position, weights_file_));
  emit_logits(position, ids.size(), std::move(values), logits_out);
  return next;
}

void TransformerDecoder::emit_logits(size_t position, size_t rows, std::vector<float>&& logits,
                                     std::vector<float>* logits_out) const {
  // Limited to one row because the trace line has no field for the row number. It is written
  // before the logits are moved away below.
  if (rows == 1 && std::getenv("KELVO_COHERE_LOGIT_TRACE") != nullptr) {
    const std::string line = format_trace(position, trace_logits(logits)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // Replaces what the caller's vector held; nothing is appended from step to step.
  if (logits_out != nullptr) *logits_out = std::move(logits);
}

// Does the work of step_batch's MLX path on plain row buffers. step_batch has already checked the
// ids, the position, the cache length and the number of pairs, so only layouts are tested here. x
// carries the running sum from layer to layer; the other buffers are scratch and are overwritten
// in each one.
Result<std::vector<int32_t>> TransformerDecoder::native_step(const std::vector<int32_t>& ids, size_t position,
                                                             SelfCache& cache, const CrossPairs& cross,
                                                             std::vector<float>& logits) const {
  namespace nk = kelvo_mlx_sys;
  constexpr float kEps = 0.00001f;
  const int64_t b = static_cast<int64_t>(ids.size());
  const int64_t d = hidden_, heads = heads_, dk = hidden_ / heads_;
  const int64_t cap = static_cast<int64_t>(cache.capacity);
  const int64_t s = static_cast<int64_t>(position);
  const std::vector<int32_t> cache_shape = {static_cast<int32_t>(b), heads_, static_cast<int32_t>(cap),
                                            static_cast<int32_t>(dk)};
  // Cross pairs are [B, heads, S, dk] with B the rows or 1.
  for (const auto& [k, v] : cross) {
    // All pairs are tested before the cache is touched. A first dimension of 1 means that the rows
    // share one encoder output. The value array is held to the key's shape, because later code
    // reads its sizes from the key alone.
    const std::vector<int32_t> shape = k.shape();
    if (shape.size() != 4 || (shape[0] != b && shape[0] != 1) || shape[1] != heads_ || shape[3] != dk ||
        shape[2] < 1 || !is_host_ready(k, shape) || !is_host_ready(v, shape)) {
      return Error::msg("decoder cache length mismatch");
    }
  }
  profile::Scope stage("decoder.embedding");
  std::vector<float> x(static_cast<size_t>(b * d)), h(x.size()), q(x.size()), att(x.size()), y(x.size());
  // Three times as wide as the others, for the joined query, key and value of each row.
  std::vector<float> qkv(3 * x.size());
  KELVO_TRY(embedding_->lookup_host(ids, x.data()));
  const float* pos_row = position_row(position);
  for (int64_t r = 0; r < b; ++r)
    for (int64_t c = 0; c < d; ++c) x[r * d + c] += pos_row[c];
  const NativeDecoder& n = *native_;
  stage.next("decoder.norms");
  // Input and output are the same buffer: the embedding is normalised in place before the first
  // layer.
  nk::layer_norm_rows(x.data(), d, b, d, n.embedding_norm_w.data(), n.embedding_norm_b.data(), kEps, x.data(), d);
  std::vector<float> wide;
  for (size_t i = 0; i < n.layers.size(); ++i) {
    const NativeDecoderLayer& l = n.layers[i];
    auto& entry = cache.layers[i];
    // As in the MLX path, the first step sets aside the full capacity, so writing a slot later
    // never moves the buffer.
    if (!entry) {
      std::vector<float> zeros(static_cast<size_t>(b * heads * cap * dk), 0.0f);
      KELVO_ASSIGN_OR_RETURN(Array kbuf, Array::from_data_f32(zeros, cache_shape));
      KELVO_ASSIGN_OR_RETURN(Array vbuf, Array::from_data_f32(zeros, cache_shape));
      entry.emplace(std::move(kbuf), std::move(vbuf));
    }
    // The offsets below assume a dense buffer for exactly this batch and capacity. An entry left
    // by another batch size, or one not yet evaluated, is refused here.
    if (!is_host_ready(entry->first, cache_shape) || !is_host_ready(entry->second, cache_shape)) {
      return Error::msg("decoder cache length mismatch");
    }
    // The cache's own buffers, written in place: no graph reads them.
    mx::array k_raw = entry->first.raw(), v_raw = entry->second.raw();
    // Copies of an mx::array share one buffer, so writes through these pointers reach the cache
    // entry although k_raw and v_raw are locals.
    float* kc = k_raw.data<float>();
    float* vc = v_raw.data<float>();

    stage.next("decoder.norms");
    nk::layer_norm_rows(x.data(), d, b, d, l.norm_w[0].data(), l.norm_b[0].data(), kEps, h.data(), d);
    stage.next("decoder.self_products");
    KELVO_TRY(l.self_qkv.product(h.data(), b, qkv.data()));
    stage.next("decoder.elementwise");
    nk::rows_apply(nk::RowOp::AddBias, qkv.data(), 3 * d, b, 3 * d, l.self_qkv.bias_or_null());
    for (int64_t r = 0; r < b; ++r)
      for (int64_t hh = 0; hh < heads; ++hh) {
        // Start of this head's slot for the current position. For row 0, head 1, capacity 100,
        // position 5 and dk 128 it is (1 * 100 + 5) * 128 = 13440.
        const int64_t at = ((r * heads + hh) * cap + s) * dk;
        // Skips the query part of the row, then the heads before this one. The value on the next
        // line starts one width further on.
        std::copy_n(qkv.data() + r * 3 * d + d + hh * dk, dk, kc + at);
        std::copy_n(qkv.data() + r * 3 * d + 2 * d + hh * dk, dk, vc + at);
      }
    stage.next("decoder.self_attention");
    nk::CachedAttentionArgs a;
    a.q = qkv.data();
    // The query shares its rows with the key and value, so successive queries lie three widths
    // apart.
    a.ld_q = 3 * d;
    a.k = kc;
    a.v = vc;
    // Distance between heads in the cache, counted in slots. It is the full capacity, however few
    // slots are filled.
    a.ld_cache = cap;
    // Includes the slot just written, which is why the copies above have to come before the
    // attention call.
    a.length = s + 1;
    a.rows = b;
    a.heads = heads;
    a.head_width = dk;
    a.scale = layers_[i].self_attention.scale;
    a.out = att.data();
    a.ld_out = d;
    KELVO_TRY(nk::cached_attention(a));
    stage.next("decoder.self_products");
    KELVO_TRY(l.self_o.product(att.data(), b, y.data()));
    stage.next("decoder.elementwise");
    // The residual addition, with the output linear's bias added in the same pass; the MLX path
    // does this as the linear's forward and a separate add.
    nk::rows_accumulate(x.data(), d, y.data(), d, b, d, l.self_o.bias_or_null(), 1.0f);

    stage.next("decoder.norms");
    nk::layer_norm_rows(x.data(), d, b, d, l.norm_w[1].data(), l.norm_b[1].data(), kEps, h.data(), d);
    stage.next("decoder.cross_products");
    KELVO_TRY(l.cross_q.product(h.data(), b, q.data()));
    stage.next("decoder.elementwise");
    nk::rows_apply(nk::RowOp::AddBias, q.data(), d, b, d, l.cross_q.bias_or_null());
    stage.next("decoder.cross_attention");
    const Array& ck = cross[i].first;
    const Array& cv = cross[i].second;
    const int64_t cross_rows = ck.shape()[0];
    // Cross pairs have no spare slots, so the distance between heads equals the length. The head
    // count, head width and output stride set for self-attention still hold and are left in place.
    a.ld_cache = a.length = ck.shape()[2];
    a.scale = layers_[i].cross_attention.scale;
    // One cross pair for every row, or one per row.
    for (int64_t r = 0; r < (cross_rows == b ? 1 : b); ++r) {
      // With 4 rows and one shared pair, four calls of one row each read the same keys and values.
      // With 4 pairs, a single call covers all rows. For a single row both cases come to one call.
      a.q = q.data() + r * d;
      a.ld_q = d;
      a.rows = cross_rows == b ? b : 1;
      a.k = ck.raw().data<float>();
      a.v = cv.raw().data<float>();
      a.out = att.data() + r * d;
      KELVO_TRY(nk::cached_attention(a));
    }
    stage.next("decoder.cross_products");
    KELVO_TRY(l.cross_o.product(att.data(), b, y.data()));
    stage.next("decoder.elementwise");
    nk::rows_accumulate(x.data(), d, y.data(), d, b, d, l.cross_o.bias_or_null(), 1.0f);

    stage.next("decoder.norms");
    nk::layer_norm_rows(x.data(), d, b, d, l.norm_w[2].data(), l.norm_b[2].data(), kEps, h.data(), d);
    stage.next("decoder.feed_forward_products");
    // Sized from the layer's own inner width. The vector lives outside the loop, so layers of
    // equal width reuse its memory.
    wide.resize(static_cast<size_t>(b * l.ff_in.output_width));
    KELVO_TRY(l.ff_in.product(h.data(), b, wide.data()));
    stage.next("decoder.elementwise");
    // Bias and ReLU are applied in one pass over the widened rows, before dense_out's product
    // reads them.
    nk::rows_apply(nk::RowOp::AddBiasRelu, wide.data(), l.ff_in.output_width, b, l.ff_in.output_width,
                   l.ff_in.bias_or_null());
    stage.next("decoder.feed_forward_products");
    KELVO_TRY(l.ff_out.product(wide.data(), b, y.data()));
    stage.next("decoder.elementwise");
    nk::rows_accumulate(x.data(), d, y.data(), d, b, d, l.ff_out.bias_or_null(), 1.0f);
  }
  stage.next("decoder.norms");
  nk::layer_norm_rows(x.data(), d, b, d, n.final_norm_w.data(), n.final_norm_b.data(), kEps, x.data(), d);
  stage.next("decoder.logits");
  const int64_t vocab = n.head.output_width;
  // Holds exactly b rows of the head's width, which lets check_logits recover the vocabulary size
  // by dividing by the number of rows.
  logits.resize(static_cast<size_t>(b * vocab));
  KELVO_TRY(n.head.product(x.data(), b, logits.data()));
  nk::rows_apply(nk::RowOp::AddBias, logits.data(), vocab, b, vocab, n.head.bias_or_null());
  std::vector<int32_t> next(static_cast<size_t>(b));
  for (int64_t r = 0; r < b; ++r) {
    // The first of equal maxima, as MLX's argmax.
    const float* row = logits.data() + r * vocab;
    next[static_cast<size_t>(r)] = static_cast<int32_t>(std::max_element(row, row + vocab) - row);
  }
  // Set last, so a step that failed earlier keeps the old length, and a retry at the same position
  // overwrites the same slot.
  cache.length = position + 1;
  return next;
}

// A batch of one row, which is also the case in which emit_logits can print its trace.
Result<int32_t> TransformerDecoder::step(int32_t id, size_t position, SelfCache& cache,
                                         const CrossPairs& cross, std::vector<float>* logits_out) const {
  KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> next, step_batch({id}, position, cache, cross, logits_out));
  // step_batch returns one token per id, so there is exactly one here.
  return next.front();
}

}  // namespace kelvo_mlx_cohere::decoder
