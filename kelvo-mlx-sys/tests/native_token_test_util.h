// Helpers of the whole-token and generation tests: a tiny decoder (random layers, a tied 4-bit
// embedding / output matrix, final norm and audio rows) in the session's type beside its MLX
// reference, the native layer records, and greedy decoding on the reference.
#pragma once

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_mlx_sys/native_token.h"
#include "native_session_test_util.h"

namespace kelvo_mlx_sys::testing {

// The token starts at -1, which is no vocabulary index, so a result that was never written cannot
// pass for a prediction of token 0.
struct TokenResult {
  int32_t token = -1;
  float logit = 0.0f;
};

// A decoder of n_layers tiny layers with vocabulary `vocab` (tied embedding and head).
struct TinyDecoder {
  ReferenceLayerShape shape;
  int32_t n_layers;
  bool f16;
  int32_t group = 32;
  int32_t vocab;
  // Held through unique_ptr so that each layer keeps its address while the vector grows; the
  // records store pointers into these objects.
  std::vector<std::unique_ptr<TypedLayer>> layers;
  ReferenceQ4Matrix head_ref;
  TypedQ4 head;
  std::vector<float> final_norm_values;  // half-exact
  // A scalar placeholder until the constructor assigns the real vector of hidden_dim values.
  mx::array final_norm = mx::array(0.0f);
  int32_t audio_tokens;
  std::vector<float> audio_values;  // audio_tokens × H, half-exact
  mx::array audio = mx::array(0.0f);
  // Borrows from layers: each record points at arrays inside a TypedLayer, so it is usable only
  // while this decoder lives.
  std::vector<mlx_kelvo_decoder_fused_layer_> records;

  TinyDecoder(const ReferenceLayerShape& s, int32_t n_layers_, bool f16_, int32_t vocab_ = 96,
              int32_t audio_tokens_ = 3, uint32_t seed = 1000)
      : shape(s), n_layers(n_layers_), f16(f16_), vocab(vocab_), audio_tokens(audio_tokens_) {
    const mx::Dtype t = type();
    for (int32_t l = 0; l < n_layers; ++l) {
      // Each layer gets its own seed, 17 apart: with the default seed the first three use 1000,
      // 1017 and 1034. The same arguments therefore rebuild the same decoder.
      layers.push_back(std::make_unique<TypedLayer>(shape, group, seed + 17 * l, t));
    }
    // One vocab by hidden_dim matrix serves as both embedding and output head. The reference form
    // is kept beside the typed one so both decoders start from the same weights.
    head_ref = make_reference_q4_matrix(vocab, shape.hidden_dim, group, seed + 999, cpu());
    head = TypedQ4(head_ref, t);
    final_norm_values = reference_random(shape.hidden_dim, seed + 5, 0.5f, 1.5f, true);
    final_norm = typed(final_norm_values, {shape.hidden_dim});
    // At least one row is generated even for audio_tokens 0, so the array never has an empty
    // dimension. The audio_tokens member keeps the real count, and that is what decides which
    // positions get audio.
    audio_values =
        reference_random(static_cast<size_t>(std::max(audio_tokens, 1)) * shape.hidden_dim,
                         seed + 6, -0.5f, 0.5f, true);
    audio = typed(audio_values, {std::max(audio_tokens, 1), shape.hidden_dim});
    const int32_t H = shape.hidden_dim, F = shape.ffn_dim;
    for (const auto& lp : layers) {
      // Must stay a reference: the record takes addresses of these members, and a local copy would
      // leave them dangling after the iteration.
      const TypedLayer& l = *lp;
      const int32_t A = l.q.rows, K = l.k.rows;
      // Filled by position, so two swapped pointers of the same type would still compile. K is
      // passed twice and the row count of v is not read. H, H + A and H + A + K are running sums:
      // with H 64, A 64 and K 32 they are 64, 128 and 160.
      records.push_back(mlx_kelvo_decoder_fused_layer_{&l.attn_norm,
                                                       &l.ffn_norm,
                                                       &l.mult,
                                                       &l.q.w,
                                                       &l.q.s,
                                                       &l.q.b,
                                                       &l.k.w,
                                                       &l.k.s,
                                                       &l.k.b,
                                                       &l.v.w,
                                                       &l.v.s,
                                                       &l.v.b,
                                                       &l.o.w,
                                                       &l.o.s,
                                                       &l.o.b,
                                                       &l.gate.w,
                                                       &l.gate.s,
                                                       &l.gate.b,
                                                       &l.up.w,
                                                       &l.up.s,
                                                       &l.up.b,
                                                       &l.down.w,
                                                       &l.down.s,
                                                       &l.down.b,
                                                       A,
                                                       K,
                                                       K,
                                                       l.q.group,
                                                       l.o.group,
                                                       l.gate.group,
                                                       l.up.group,
                                                       l.down.group,
                                                       H,
                                                       H + A,
                                                       H + A + K,
                                                       0,
                                                       H,
                                                       H + F,
                                                       H,
                                                       0});
    }
  }

  mx::Dtype type() const { return f16 ? mx::float16 : mx::float32; }
  mx::array typed(const std::vector<float>& v, mx::Shape shape_) const {
    mx::array a = mx::astype(to_mx(v, std::move(shape_)), type(), cpu());
    // MLX evaluates lazily; this runs the cast now, so the array holds its data before its address
    // is handed to native code.
    mx::eval(a);
    return a;
  }
  // Shared by the native calls and the reference decoder, so both scale attention alike; a
  // head_dim of 16 gives 0.25.
  float attention_scale() const { return 1.0f / std::sqrt(static_cast<float>(shape.head_dim)); }

  // Generation arguments with every input of this decoder; outputs and positions to be set.
  NativeGenerateArgs generate_args(const Session& s) const {
    // The result borrows pointers from this decoder and from the session, so both must outlive its
    // use. Fields not set here keep the defaults of NativeGenerateArgs until the caller fills
    // them.
    NativeGenerateArgs a;
    a.session = s.handle;
    a.embedding_weight = &head.w;
    a.embedding_scales = &head.s;
    a.embedding_biases = &head.b;
    a.vocab_rows = vocab;
    a.dim = shape.hidden_dim;
    a.embedding_group_size = group;
    a.audio = &audio;
    a.audio_tokens = audio_tokens;
    a.audio_dim = shape.hidden_dim;
    a.layers = records.data();
    a.layer_count = static_cast<int32_t>(records.size());
    a.input_slot = 0;
    a.output_slot = 1;
    a.n_heads = shape.n_heads;
    a.n_kv_heads = shape.n_kv_heads;
    a.head_dim = shape.head_dim;
    a.final_norm = &final_norm;
    // The same three arrays as the embedding above, which is what ties input and output.
    a.head_weight = &head.w;
    a.head_scales = &head.s;
    a.head_biases = &head.b;
    a.in_dim = shape.hidden_dim;
    a.out_dim = vocab;
    a.group_size = group;
    a.stream = &s.stream;
    // The rope and epsilon values are repeated as literals in loaded_token; change them together
    // or the two paths compute different models.
    a.rope_base = 10000.0f;
    a.rope_scale = 1.0f;
    a.attention_scale = attention_scale();
    a.eps = 1e-5f;
    return a;
  }

  // The whole-token step at decode position p with the hidden state already in slot 0.
  int loaded_token(const Session& s, int32_t p, TokenResult* out,
                   const NativeTokenOptions* options = nullptr, int32_t layer_count = -1) const {
    // The cache is a ring of cap positions. With cap 8 and p 9, the calls below get 8 as the
    // filled length and 1 as the row index, while the separate position argument stays 9.
    const int32_t cap = shape.max_tokens;
    // A negative count means all layers; a smaller one runs only the first layers and must not
    // exceed the number of records.
    const int32_t n = layer_count < 0 ? static_cast<int32_t>(records.size()) : layer_count;
    const float scale = attention_scale();
    if (options == nullptr) {
      return mlx_kelvo_decoder_session_fused_loaded_token(
          &out->token, &out->logit, s.handle, 0, 1, records.data(), n, std::min(p + 1, cap),
          p % cap, shape.n_heads, shape.n_kv_heads, shape.head_dim, p, 10000.0f, 1.0f, scale,
          &final_norm, &head.w, &head.s, &head.b, shape.hidden_dim, vocab, group, 1e-5f, &s.stream);
    }
    // Same arguments as the call above plus the options, so a test can compare the two entry
    // points on equal input.
    return mlx_kelvo_decoder_session_fused_loaded_token_impl(
        &out->token, &out->logit, s.handle, 0, 1, records.data(), n, std::min(p + 1, cap), p % cap,
        shape.n_heads, shape.n_kv_heads, shape.head_dim, p, 10000.0f, 1.0f, scale, &final_norm,
        &head.w, &head.s, &head.b, shape.hidden_dim, vocab, group, 1e-5f, &s.stream, *options);
  }
};

// The same decoder computed by MLX's own operations, one token at a time.
class ReferenceDecoder {
 public:
  // Keeps a reference to the decoder, which must outlive this object. The layers are built from
  // the same reference weights as the native records.
  explicit ReferenceDecoder(const TinyDecoder& d) : d_(d) {
    ReferenceLayerParams p;
    p.attn_scale = d.attention_scale();
    // For a half-precision decoder the reference is told to round too; otherwise its results would
    // carry more precision than the session's.
    p.round_to_half = d.f16;
    for (const auto& l : d.layers) {
      layers_.push_back(std::make_unique<ReferenceDecoderLayer>(d.shape, l->ref, p, cpu()));
    }
    // The whole matrix is expanded once into a flat row-major float vector, so embed can copy the
    // row of a token from offset token * H.
    auto deq = mx::dequantize(d.head_ref.weight, d.head_ref.scales, d.head_ref.biases, d.group, 4,
                              "affine", std::nullopt, std::nullopt, cpu());
    embedding_ = to_vec(deq);
  }

  // Embedding row of `token` plus the audio row of position p, as the session stores it.
  std::vector<float> embed(int32_t token, int32_t p) const {
    const int32_t H = d_.shape.hidden_dim;
    // The token must lie in 0 to vocab - 1, as nothing here checks it. Widening to size_t comes
    // before the multiplication, so the offset cannot overflow int32_t.
    std::vector<float> x(embedding_.begin() + static_cast<size_t>(token) * H,
                         embedding_.begin() + static_cast<size_t>(token + 1) * H);
    // Only the first audio_tokens positions have a row: with 3, positions 0 to 2 get one and
    // position 3 is the plain embedding.
    if (p < d_.audio_tokens) {
      for (int32_t i = 0; i < H; ++i) x[i] += d_.audio_values[static_cast<size_t>(p) * H + i];
    }
    // The sum of two half values need not be a half value, so it is rounded once after the
    // addition.
    return d_.f16 ? half_rounded(x) : x;
  }

  // Every layer, the final norm, the logits and the first greatest logit.
  TokenResult step(const std::vector<float>& x, int32_t p, std::vector<float>* hidden = nullptr) {
    std::vector<float> h = x;
    for (auto& l : layers_) h = l->step(h, p);
    // Taken before the final norm, so it is the output of the last layer.
    if (hidden != nullptr) *hidden = h;
    // The first layer object is borrowed just for its norm and logit operations, so the decoder
    // needs at least one layer.
    const std::vector<float> normed =
        layers_[0]->rms_norm(h, to_mx(d_.final_norm_values, {d_.shape.hidden_dim}));
    const std::vector<float> logits = layers_[0]->q4_logits(normed, d_.head_ref);
    TokenResult r;
    native_session_cpu_argmax(logits.data(), static_cast<int32_t>(logits.size()), &r.token,
                              &r.logit);
    // Stays infinite if there is no other logit to compare with.
    last_margin_ = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < logits.size(); ++i) {
      if (static_cast<int32_t>(i) != r.token) {
        // Logits 2.0, 5.0 and 4.5 pick token 1 with a margin of 0.5; a tie for the best gives 0. A
        // small margin means a tiny numeric difference could change the token.
        last_margin_ = std::min(last_margin_, r.logit - logits[i]);
      }
    }
    return r;
  }

  // Gap between the best logit of the last step and the runner-up.
  float last_margin() const { return last_margin_; }

  // Greedy: feeds start at position start_position and each prediction after it; returns the
  // fed tokens followed by the last prediction (n + 1 entries).
  std::vector<int32_t> greedy(int32_t start, int32_t start_position, int32_t n) {
    std::vector<int32_t> seq{start};
    for (int32_t i = 0; i < n; ++i) {
      // Each prediction becomes the next input: start 5 at position 2 with n 3 feeds positions 2,
      // 3 and 4 and returns four tokens. With n 0 only the start token comes back. The margin kept
      // afterwards is that of the last step alone.
      seq.push_back(step(embed(seq.back(), start_position + i), start_position + i).token);
    }
    return seq;
  }

 private:
  const TinyDecoder& d_;
  std::vector<std::unique_ptr<ReferenceDecoderLayer>> layers_;
  std::vector<float> embedding_;
  float last_margin_ = 0.0f;
};

}  // namespace kelvo_mlx_sys::testing
