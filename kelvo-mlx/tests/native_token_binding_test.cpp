// The binding's whole-token and generation functions: float32 weights converted to a float16
// session, whole tokens fed one by one against the generation calls (CPU-looped and chained),
// and the binding's own checks (code -1, nothing run).
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_mlx/native_decoder_token.h"
#include "kelvo_mlx_sys/native_session.h"
#include "kelvo_mlx_sys/native_session_reference.h"
#include "native_binding_test_util.h"

namespace kelvo_mlx {
namespace {

namespace mx = mlx::core;
namespace sys = kelvo_mlx_sys;
using namespace binding_testing;

// Builds a small two-layer random decoder and drives a float16 session through the binding's token
// and generation functions. Decoder owns the arrays and fused() lists pointers to them, so a
// Decoder has to outlive every call that takes its list. The position and request helpers give
// single-token and generation calls the same head sizes, rope base and attention scale, without
// which their tokens could not be compared. A session carries its key/value cache from call to
// call, so runs that are compared start from separate sessions. Tokens and logits are compared for
// exact equality, and refused calls by their error code and context.
constexpr int32_t kH = 64, kF = 128, kHeads = 4, kKvHeads = 2, kHeadDim = 16, kCap = 8;
constexpr int32_t kLayers = 2, kVocab = 64;

sys::ReferenceLayerShape shape() {
  sys::ReferenceLayerShape s;
  s.n_heads = kHeads;
  s.n_kv_heads = kKvHeads;
  s.head_dim = kHeadDim;
  s.hidden_dim = kH;
  s.ffn_dim = kF;
  s.max_tokens = kCap;
  return s;
}

struct Layer : LayerWeights {
  explicit Layer(uint32_t seed) : LayerWeights(shape(), seed) {}
  // The result holds addresses of this Layer's members, so it is valid only while the Layer stays
  // alive and in place. With A = 64 and K = 32 the eight trailing integers come out as 64, 128,
  // 160, 0, 64, 192, 64, 0: the first three are spaced by the q and k output widths, and 192 is 64
  // plus the ffn width of 128.
  NativeDecoderFusedLayer fused() const {
    const int32_t A = kHeads * kHeadDim, K = kKvHeads * kHeadDim;
    return {&attn_norm, &ffn_norm, &mult,  &q,         &k, &v, &o,      &gate, &up,
            &down,      kH,        kH + A, kH + A + K, 0,  kH, kH + kF, kH,    0};
  }
};

struct Decoder {
  // Held by pointer so that a Layer keeps its address when the vector grows; the lists from
  // fused() point into the Layers.
  std::vector<std::unique_ptr<Layer>> layers;
  // One row of width kH per vocabulary id. The tests pass this matrix both as the embedding table
  // that token ids index and as the output head.
  QuantizedMatrix head;
  Array final_norm;
  // Three rows, fewer than the six positions the longer runs decode, so those runs cover positions
  // with an audio row (0 to 2) and positions past the last one (3 to 5).
  Array audio;
  Decoder()
      : head(matrix(sys::make_reference_q4_matrix(kVocab, kH, 32, 77, cpu().raw()))),
        final_norm(vec(sys::reference_random(kH, 78, 0.5f, 1.5f, true), {kH})),
        audio(vec(sys::reference_random(3 * kH, 79, -0.5f, 0.5f, true), {3, kH})) {
    // Seeds 500 and 501 give the layers different weights, so using one layer's arrays for the
    // other would change the result.
    for (int32_t l = 0; l < kLayers; ++l) layers.push_back(std::make_unique<Layer>(500 + l));
  }
  std::vector<NativeDecoderFusedLayer> fused() const {
    std::vector<NativeDecoderFusedLayer> out;
    for (const auto& l : layers) out.push_back(l->fused());
    return out;
  }
};

// The session type is float16 while the decoder's parameters are float32, so a call given the
// arrays as they are has to convert them. The sizes must match those in shape(), position() and
// request().
NativeDecoderSession session() {
  return std::move(NativeDecoderSession::create(
                       {kLayers, kHeads, kKvHeads, kHeadDim, kH, kF, kCap, DType::Float16}, cpu()))
      .value();
}

NativeTokenPosition position(int32_t p) {
  NativeTokenPosition a;
  // The cache is a ring of kCap entries: the length stops at 8 while the write index wraps and the
  // rope offset keeps counting. Position 9 would give seq_len 8, write_idx 1 and rope_offset 9.
  a.seq_len = std::min(p + 1, kCap);
  a.write_idx = p % kCap;
  a.rope_offset = p;
  a.n_heads = kHeads;
  a.n_kv_heads = kKvHeads;
  a.head_dim = kHeadDim;
  a.rope_base = 10000.0f;
  // With a head dimension of 16 this is 1 / 4 = 0.25. request() computes it by the same
  // expression, so both kinds of call get the identical float.
  a.attention_scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  return a;
}

// Carries only the first position, where position() describes one token: the generation call works
// out the index and length of each later token itself, which the token-by-token test checks
// against position().
NativeGenerateRequest request(int32_t start_token, uint64_t start_position, uint64_t n,
                              bool chained) {
  NativeGenerateRequest r;
  r.start_token = start_token;
  r.start_position = start_position;
  r.max_new_tokens = n;
  r.n_heads = kHeads;
  r.n_kv_heads = kKvHeads;
  r.head_dim = kHeadDim;
  r.chained = chained;
  r.rope_base = 10000.0f;
  r.attention_scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  return r;
}

// Tokens fed one at a time through fused_token_from_hidden (embedding row plus audio row built
// by the session's own embedding step) equal both generation variants' tokens.
TEST(NativeTokenBinding, TokenByTokenAgreesWithGeneration) {
  const Decoder d;
  NativeDecoderSession one = session(), plain = session(), chained = session();
  // Collects the input of each step, starting with token 7, in the form the generation calls
  // report their tokens.
  std::vector<int32_t> fed{7};
  NativeGreedyToken last;
  for (int32_t p = 0; p < 6; ++p) {
    // Fills the session's hidden row for this token; the next call takes its input from there, so
    // the order of the two matters.
    ASSERT_TRUE(one.load_q4_embedding_with_audio_row(d.head, fed.back(), d.audio, p, 0, cpu()));
    auto token =
        fused_token_from_loaded_hidden(one, d.fused(), position(p), d.final_norm, d.head, cpu());
    ASSERT_TRUE(token) << token.error().to_string() << " " << token.error().detail;
    last = *token;
    // The sixth output is not fed back. After the loop fed holds token 7 and the outputs of steps
    // 0 to 4, six entries in all, and the output of step 5 is only in last.
    if (p < 5) fed.push_back(last.token_id);
  }
  for (auto [s, is_chained] : {std::pair{&plain, false}, std::pair{&chained, true}}) {
    auto g = generate_fused_tokens_impl(*s, request(7, 0, 6, is_chained), d.head, d.audio,
                                        d.fused(), d.final_norm, d.head, cpu());
    ASSERT_TRUE(g) << g.error().to_string() << " " << g.error().detail;
    // The returned tokens are those consumed, start token included; the one predicted last is
    // reported apart as last_token.
    EXPECT_EQ(g->tokens, fed) << (is_chained ? "chained" : "cpu-looped");
    EXPECT_EQ(g->last_token, last.token_id);
    // Exact float equality: the paths have to do the same arithmetic, not merely agree on the
    // largest logit.
    EXPECT_EQ(g->last_logit, last.value);
  }
}

// Every array of a decoder in one layout, with the fused-layer list over them.
struct Laid {
  // The entries of layers point into vectors and matrices. Moving a Laid keeps those buffers and
  // the pointers with them, but the layers of a copy would still point into the original.
  std::vector<Array> vectors;
  std::vector<QuantizedMatrix> matrices;
  std::vector<NativeDecoderFusedLayer> layers;
};

Laid lay_out(const Decoder& d, const std::function<mx::array(const mx::array&)>& form) {
  Laid out;
  // Reserving the exact counts, 3 * 2 + 2 = 8 vectors and 7 * 2 + 1 = 15 matrices, keeps
  // emplace_back from reallocating, which would leave the pointers already stored in the layer
  // list dangling. Any array added below must be counted here.
  out.vectors.reserve(3 * kLayers + 2);
  out.matrices.reserve(7 * kLayers + 1);
  const auto v = [&](const Array& a) { return &out.vectors.emplace_back(form(a.raw())); };
  const auto m = [&](const QuantizedMatrix& q) {
    return &out.matrices.emplace_back(std::move(QuantizedMatrix::from_parts_q4_affine(
                                                    Array(form(q.weight().raw())),
                                                    Array(form(q.scales().raw())),
                                                    Array(form(q.biases().raw())), q.group_size(), 4))
                                          .value());
  };
  for (const auto& l : d.layers) {
    // Starts from the layer's own list to keep its integer offsets, then replaces the ten array
    // pointers by the copies in the new layout.
    NativeDecoderFusedLayer f = l->fused();
    f.attention_norm = v(l->attn_norm), f.ffn_norm = v(l->ffn_norm), f.ffn_multiplier = v(l->mult);
    f.q = m(l->q), f.k = m(l->k), f.v = m(l->v), f.o = m(l->o);
    f.gate = m(l->gate), f.up = m(l->up), f.down = m(l->down);
    out.layers.push_back(f);
  }
  // The order of these three calls is relied on by the caller, which finds the final norm second
  // to last among the vectors, the audio last, and the head last among the matrices.
  v(d.final_norm);
  v(d.audio);
  m(d.head);
  return out;
}

// The binding hands an evaluated row-major array of the session's type to the session as it is
// and copies any other first: every layout of the same values decodes the same tokens.
TEST(NativeTokenBinding, EveryLayoutDecodesTheSameTokens) {
  const Decoder d;
  const auto half = [](const mx::array& a) {
    // Only float32 arrays are converted; the packed integer weights keep their type.
    return a.dtype() == mx::float32 ? mx::astype(a, mx::float16) : a;
  };
  const struct {
    const char* name;
    std::function<mx::array(const mx::array&)> form;
  } layouts[] = {
      {"as given (float32 converted)", [](const mx::array& a) { return a; }},
      {"session type, evaluated, row-major",
       [&](const mx::array& a) {
         mx::array h = mx::contiguous(half(a));
         mx::eval(h);
         return h;
       }},
      {"session type, not evaluated", [&](const mx::array& a) { return mx::contiguous(half(a)); }},
      {"session type, evaluated, strided",
       [&](const mx::array& a) {
         // The left half of rows twice as long (a vector: every other element), evaluated as a
         // view, so not row-contiguous.
         const mx::array h = a.ndim() == 1 ? mx::reshape(half(a), {-1, 1}) : half(a);
         mx::array wide = mx::concatenate({h, h}, 1);
         mx::eval(wide);
         mx::array view = mx::slice(wide, {0, 0}, {h.shape(0), h.shape(1)});
         if (a.ndim() == 1) view = mx::squeeze(view, 1);
         mx::eval(view);
         // Guards the case itself: if the view came out contiguous, this layout would only repeat
         // the second one.
         EXPECT_FALSE(view.flags().row_contiguous);
         EXPECT_EQ(view.shape(), a.shape());
         return view;
       }},
  };
  std::optional<NativeGeneratedTokens> first;
  for (const auto& layout : layouts) {
    const Laid w = lay_out(d, layout.form);
    const QuantizedMatrix& head = w.matrices.back();
    const Array& final_norm = w.vectors[w.vectors.size() - 2];
    const Array& audio = w.vectors.back();
    NativeDecoderSession s = session();
    auto g = generate_fused_tokens_impl(s, request(7, 0, 6, false), head, audio, w.layers,
                                        final_norm, head, cpu());
    ASSERT_TRUE(g) << layout.name << ": " << g.error().to_string() << " " << g.error().detail;
    // The first layout, float32 arrays converted by the binding, sets the reference that the other
    // three must equal exactly.
    if (!first) {
      first = std::move(*g);
      continue;
    }
    EXPECT_EQ(g->tokens, first->tokens) << layout.name;
    EXPECT_EQ(g->last_token, first->last_token) << layout.name;
    EXPECT_EQ(g->last_logit, first->last_logit) << layout.name;
  }
}

TEST(NativeTokenBinding, FusedTokenFromHiddenLoadsTheSlot) {
  const Decoder d;
  NativeDecoderSession s = session();
  // The input has shape [1, 64] here, while the refusal test uses a plain vector of 64.
  const Array x = vec(sys::reference_random(kH, 90, -1.0f, 1.0f, true), {1, kH});
  auto token = fused_token_from_hidden(s, x, d.fused(), position(0), d.final_norm, d.head, cpu());
  ASSERT_TRUE(token) << token.error().to_string() << " " << token.error().detail;
  EXPECT_GE(token->token_id, 0);
  EXPECT_LT(token->token_id, kVocab);
  sys::NativeSessionView v;
  ASSERT_TRUE(sys::native_session_view(s.handle(), &v));
  // The view's pointer refers to the session's own memory, read after the token has run: the
  // layers must leave the first kH values of the hidden buffer as they were loaded.
  const uint16_t* slot0 = static_cast<const uint16_t*>(v.hidden);
  mx::array want = mx::astype(x.raw(), mx::float16);
  mx::eval(want);
  // Compares 64 * 2 = 128 bytes, so the binding's float32 to float16 conversion has to round
  // exactly as MLX's astype does.
  EXPECT_EQ(std::memcmp(slot0, want.data<uint16_t>(), kH * 2), 0) << "slot 0 holds the input";
}

TEST(NativeTokenBinding, OwnChecksRunNothing) {
  const Decoder d;
  NativeDecoderSession s = session();
  std::vector<NativeDecoderFusedLayer> short_list = d.fused();
  short_list.pop_back();
  Layer bad(600);
  // k has 2 * 16 = 32 output rows and 64 / 32 = 2 groups per row, so its scales are [32, 2]. The
  // reshape keeps all 64 values and adds an axis, leaving the rank as the only thing wrong.
  bad.k = QuantizedMatrix::unchecked_for_tests(Array(bad.ref.k.weight),
                                               Array(mx::reshape(bad.ref.k.scales, {1, 32, 2})),
                                               Array(bad.ref.k.biases), 32, 4);
  std::vector<NativeDecoderFusedLayer> bad_k = d.fused();
  // Only the second layer is bad, so the check has to look at the whole list before the first
  // layer runs. The entry points into bad, which must live until the rows have been called.
  bad_k[1] = bad.fused();
  const Array narrow_audio = vec(std::vector<float>(3 * 8, 0.0f), {3, 8});
  const Array x = vec(std::vector<float>(kH, 0.5f), {kH});
  NativeTokenPosition zero_len = position(0);
  zero_len.seq_len = 0;
  NativeTokenPosition at_cap = position(0);
  // Valid write indices are 0 to 7, so 8 is the first one past the ring.
  at_cap.write_idx = kCap;
  const struct {
    const char* name;
    std::function<MlxError()> call;
    std::string want;
  } rows[] = {
      {"one layer fewer",
       [&] {
         return fused_token_from_loaded_hidden(s, short_list, position(0), d.final_norm, d.head,
                                               cpu())
             .error();
       },
       "session fused loaded token params"},
      {"seq_len 0",
       [&] {
         return fused_token_from_hidden(s, x, d.fused(), zero_len, d.final_norm, d.head, cpu())
             .error();
       },
       "session fused token params"},
      {"write_idx at cap",
       [&] {
         return fused_token_from_loaded_hidden(s, d.fused(), at_cap, d.final_norm, d.head, cpu())
             .error();
       },
       "session fused loaded token params"},
      {"3-d k scales",
       [&] {
         return fused_token_from_loaded_hidden(s, bad_k, position(0), d.final_norm, d.head, cpu())
             .error();
       },
       "session fused loaded token q4 scales shape"},
      {"start token past the rows",
       [&] {
         return generate_fused_tokens_impl(s, request(kVocab, 0, 2, false), d.head, d.audio,
                                           d.fused(), d.final_norm, d.head, cpu())
             .error();
       },
       "session fused generate embedding shape"},
      {"narrow audio in use",
       [&] {
         return generate_fused_tokens_impl(s, request(1, 0, 2, true), d.head, narrow_audio,
                                           d.fused(), d.final_norm, d.head, cpu())
             .error();
       },
       "session fused generate audio dim"},
      {"position past 2^31",
       [&] {
         return generate_fused_tokens_impl(s, request(1, uint64_t(1) << 31, 2, false), d.head,
                                           d.audio, d.fused(), d.final_norm, d.head, cpu())
             .error();
       },
       "session fused generate params"},
  };
  sys::NativeSessionView v;
  ASSERT_TRUE(sys::native_session_view(s.handle(), &v));
  // A byte copy of the whole cache taken before the refused calls; a layer that ran would store
  // keys and values and show up in the comparison after the loop.
  const std::vector<uint8_t> kv(static_cast<uint8_t*>(v.kv_cache),
                                static_cast<uint8_t*>(v.kv_cache) + v.capacities.kv_cache);
  for (const auto& row : rows) {
    const MlxError e = row.call();
    EXPECT_EQ(e.code, -1) << row.name;
    // The context names the check that refused, so a row cannot pass by failing for another
    // reason.
    EXPECT_EQ(e.context, row.want) << row.name;
  }
  EXPECT_EQ(std::memcmp(v.kv_cache, kv.data(), kv.size()), 0) << "no layer ran";
  // Narrow audio that no decoded position reaches is accepted.
  auto ok = generate_fused_tokens_impl(s, request(1, 3, 2, true), d.head, narrow_audio, d.fused(),
                                       d.final_norm, d.head, cpu());
  ASSERT_TRUE(ok) << ok.error().to_string() << " " << ok.error().detail;
  EXPECT_EQ(ok->tokens.size(), 2u);
}

}  // namespace
}  // namespace kelvo_mlx
