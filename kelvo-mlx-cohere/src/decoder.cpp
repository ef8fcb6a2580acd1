#include "kelvo_mlx_cohere/decoder.h"

#include <mlx/ops.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "kelvo_mlx_cohere/tensor_names.h"

namespace kelvo_mlx_cohere::decoder {

namespace mx = mlx::core;
namespace names = tensor_names;
using kelvo::Error;
using kelvo::Result;

namespace {

constexpr float kLn10000 = 9.2103405f;

std::string join(const std::string& prefix, std::string_view part) {
  return prefix + "." + std::string(part);
}

Result<Attention> load_attention(const weights::MlxWeights& w, const std::string& a, int32_t hidden,
                                 int32_t heads) {
  KELVO_ASSIGN_OR_RETURN(Linear q, w.linear(join(a, "query_net")));
  KELVO_ASSIGN_OR_RETURN(Linear k, w.linear(join(a, "key_net")));
  KELVO_ASSIGN_OR_RETURN(Linear v, w.linear(join(a, "value_net")));
  KELVO_ASSIGN_OR_RETURN(Linear o, w.linear(join(a, "out_projection")));
  const int32_t dk = heads > 0 ? hidden / heads : 0;
  return Attention{std::move(q), std::move(k), std::move(v), std::move(o),
                   heads,        dk,           hidden,       std::pow(static_cast<float>(dk), -0.5f)};
}

Result<DecoderLayer> load_layer(const weights::MlxWeights& w, const std::string& p, int32_t hidden,
                                int32_t heads) {
  KELVO_ASSIGN_OR_RETURN(LayerNorm n1, LayerNorm::load(w, join(p, names::kDecoderNorms[0])));
  KELVO_ASSIGN_OR_RETURN(Attention self,
                         load_attention(w, join(p, names::kSelfAttentionBlock), hidden, heads));
  KELVO_ASSIGN_OR_RETURN(LayerNorm n2, LayerNorm::load(w, join(p, names::kDecoderNorms[1])));
  KELVO_ASSIGN_OR_RETURN(Attention cross,
                         load_attention(w, join(p, names::kCrossAttentionBlock), hidden, heads));
  KELVO_ASSIGN_OR_RETURN(LayerNorm n3, LayerNorm::load(w, join(p, names::kDecoderNorms[2])));
  const std::string t = join(p, names::kFeedForwardBlock);
  KELVO_ASSIGN_OR_RETURN(Linear in, w.linear(join(t, "dense_in")));
  KELVO_ASSIGN_OR_RETURN(Linear out, w.linear(join(t, "dense_out")));
  return DecoderLayer{std::move(n1),    std::move(self), std::move(n2),
                      std::move(cross), std::move(n3),   FeedForward{std::move(in), std::move(out)}};
}

}  // namespace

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
  char margin[64];
  std::snprintf(margin, sizeof margin, "%.9f", static_cast<double>(t.margin));
  return "cohere_logit position=" + std::to_string(position) + " token=" + std::to_string(t.token) +
         " runner_up=" + std::to_string(t.runner_up) + " margin=" + margin;
}

Result<Array> Attention::project(const Array& x, const Linear& layer) const {
  KELVO_ASSIGN_OR_RETURN(const int32_t b, x.dim(0));
  KELVO_ASSIGN_OR_RETURN(const int32_t t, x.dim(1));
  KELVO_ASSIGN_OR_RETURN(Array y, layer.forward(x));
  KELVO_ASSIGN_OR_RETURN(Array r, ops::reshape(y, {b, t, heads, head_width}));
  return ops::transpose(r, {0, 2, 1, 3});
}

Result<std::pair<Array, Array>> Attention::project_kv(const Array& x) const {
  KELVO_ASSIGN_OR_RETURN(Array k, project(x, key_net));
  KELVO_ASSIGN_OR_RETURN(Array v, project(x, value_net));
  return std::pair<Array, Array>(std::move(k), std::move(v));
}

Result<Array> Attention::forward(const Array& x, const Array& k, const Array& v) const {
  KELVO_ASSIGN_OR_RETURN(const int32_t b, x.dim(0));
  KELVO_ASSIGN_OR_RETURN(const int32_t t, x.dim(1));
  KELVO_ASSIGN_OR_RETURN(Array q, project(x, query_net));
  KELVO_ASSIGN_OR_RETURN(Array a, ops::scaled_dot_product_attention(q, k, v, scale, nullptr));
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
  if (config.hidden_size == 0 || config.hidden_size % 2 != 0 || config.hidden_size > INT32_MAX) {
    return Error::msg("decoder width " + std::to_string(config.hidden_size) + " must be even and positive");
  }
  if (config.num_attention_heads == 0 || config.hidden_size % config.num_attention_heads != 0) {
    return Error::msg("decoder width " + std::to_string(config.hidden_size) + " is not divisible by " +
                      std::to_string(config.num_attention_heads) + " heads");
  }
  TransformerDecoder dec;
  dec.hidden_ = static_cast<int32_t>(config.hidden_size);
  dec.heads_ = static_cast<int32_t>(config.num_attention_heads);
  dec.max_sequence_length_ = config.max_sequence_length;
  KELVO_ASSIGN_OR_RETURN(weights::Embedding embedding, w.embedding(names::kTokenEmbedding));
  dec.embedding_.emplace(std::move(embedding));
  for (size_t i = 0; i < config.num_layers; ++i) {
    KELVO_ASSIGN_OR_RETURN(DecoderLayer layer,
                           load_layer(w, names::decoder_layer(i), dec.hidden_, dec.heads_)
                               .context("cannot load decoder layer " + std::to_string(i)));
    dec.layers_.push_back(std::move(layer));
  }
  KELVO_ASSIGN_OR_RETURN(LayerNorm emb_norm, LayerNorm::load(w, names::kEmbeddingNorm));
  dec.embedding_norm_.emplace(std::move(emb_norm));
  KELVO_ASSIGN_OR_RETURN(LayerNorm final_norm, LayerNorm::load(w, names::kFinalNorm));
  dec.final_norm_.emplace(std::move(final_norm));
  KELVO_ASSIGN_OR_RETURN(Linear head, w.linear(names::kHead));
  dec.head_.emplace(std::move(head));

  const size_t hidden = static_cast<size_t>(dec.hidden_);
  dec.positions_.assign(dec.max_sequence_length_ * hidden, 0.0f);
  const float norm = std::sqrt(static_cast<float>(hidden));
  for (size_t l = 0; l < dec.max_sequence_length_; ++l) {
    for (size_t j = 0; j < hidden / 2; ++j) {
      const float e = std::exp(-kLn10000 / static_cast<float>(hidden) * static_cast<float>(2 * j));
      dec.positions_[l * hidden + 2 * j] = std::sin(e * static_cast<float>(l)) / norm;
      dec.positions_[l * hidden + 2 * j + 1] = std::cos(e * static_cast<float>(l)) / norm;
    }
  }
  return dec;
}

Result<CrossPairs> TransformerDecoder::precompute_cross_kv(const Array& encoded) const {
  CrossPairs pairs;
  pairs.reserve(layers_.size());
  for (const DecoderLayer& layer : layers_) {
    KELVO_ASSIGN_OR_RETURN(auto kv, layer.cross_attention.project_kv(encoded));
    pairs.push_back(std::move(kv));
  }
  return pairs;
}

SelfCache TransformerDecoder::new_cache(size_t capacity) const {
  SelfCache cache;
  cache.layers.resize(layers_.size());
  cache.capacity = std::min(capacity, max_sequence_length_);
  return cache;
}

Result<std::vector<int32_t>> TransformerDecoder::step_batch(const std::vector<int32_t>& ids, size_t position,
                                                            SelfCache& cache, const CrossPairs& cross,
                                                            std::vector<float>* logits_out) const {
  if (ids.empty() || position >= max_sequence_length_ || position >= cache.capacity) {
    return Error::msg("decoder batch or position is invalid");
  }
  if (cache.layers.size() != layers_.size() || cross.size() != layers_.size() || position != cache.length) {
    return Error::msg("decoder cache length mismatch");
  }
  if (ids.size() > static_cast<size_t>(INT32_MAX))
    return Error::msg("number too large to fit in target type");
  const int32_t b = static_cast<int32_t>(ids.size());
  const int32_t hidden = hidden_;
  KELVO_ASSIGN_OR_RETURN(Array rows, embedding_->lookup_ids(ids));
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
  for (size_t i = 0; i < layers_.size(); ++i) {
    const DecoderLayer& layer = layers_[i];
    KELVO_ASSIGN_OR_RETURN(Array h, layer.layer_norm_1.forward(x));
    KELVO_ASSIGN_OR_RETURN(auto kv_new, layer.self_attention.project_kv(h));
    auto& entry = cache.layers[i];
    const int32_t dk = layer.self_attention.head_width;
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
    std::optional<std::pair<Array, Array>> written;
    try {
      written.emplace(Array(mx::slice_update(entry->first.raw(), kv_new.first.raw(), start, stop, stream)),
                      Array(mx::slice_update(entry->second.raw(), kv_new.second.raw(), start, stop, stream)));
    } catch (const std::exception& e) {
      return Error::msg(e.what()).context("mlx_slice_update failed with status 1");
    }
    entry = std::move(written);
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
  KELVO_ASSIGN_OR_RETURN(Array flat, ops::reshape(normed, {b, hidden}));
  KELVO_ASSIGN_OR_RETURN(Array logits, head_->forward(flat));
  KELVO_ASSIGN_OR_RETURN(Array best, ops::argmax(logits, -1, false));
  KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> next, best.to_vec_i32());
  cache.length = position + 1;

  const bool trace = b == 1 && std::getenv("KELVO_COHERE_LOGIT_TRACE") != nullptr;
  if (trace || logits_out != nullptr) {
    KELVO_ASSIGN_OR_RETURN(Array logits_f32, ops::astype(logits, DType::F32));
    KELVO_ASSIGN_OR_RETURN(std::vector<float> values, logits_f32.to_vec_f32());
    if (trace) {
      const std::string line = format_trace(position, trace_logits(values)) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (logits_out != nullptr) *logits_out = std::move(values);
  }
  return next;
}

Result<int32_t> TransformerDecoder::step(int32_t id, size_t position, SelfCache& cache,
                                         const CrossPairs& cross, std::vector<float>* logits_out) const {
  KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> next, step_batch({id}, position, cache, cross, logits_out));
  return next.front();
}

}  // namespace kelvo_mlx_cohere::decoder
