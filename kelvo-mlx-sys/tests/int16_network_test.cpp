// The tiny draft decoder with int16 activations in its 4-bit products against float32 ones and
// the MLX reference decoder: the best logits within 1e-4 of the largest, the same tokens, and the
// last hidden states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/native_kernels.h"
#include "native_token_test_util.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

struct DecodeRun {
  // One entry for each position, in decoding order, so runs can be compared index by index.
  std::vector<TokenResult> tokens;
  std::vector<float> hidden;  // every position's last hidden state, one after another
};

TEST(Int16Network, DraftDecoderAgainstFloat32AndTheReference) {
  const ReferenceLayerShape shape = tiny_shape();
  TinyDecoder d(shape, 3, false);
  constexpr int32_t kPositions = 10;
  // The input depends on the position alone, not on the token decoded before it. A wrong token
  // therefore does not change later inputs, and the runs stay comparable at each position.
  const auto input = [&](ReferenceDecoder& ref, int32_t p) { return ref.embed((p * 37) % d.vocab, p); };
  DecodeRun want;
  {
    ReferenceDecoder ref(d);
    for (int32_t p = 0; p < kPositions; ++p) {
      std::vector<float> h;
      want.tokens.push_back(ref.step(input(ref, p), p, &h));
      want.hidden.insert(want.hidden.end(), h.begin(), h.end());
    }
  }
  // The mode is set by a free function rather than passed to the session, so the former value is
  // read here and put back once both runs are done.
  const bool was = float_activations();
  DecodeRun got[2];
  // The flag is also the index: got[0] holds the int16 run and got[1] the float32 run.
  for (const bool f32 : {false, true}) {
    set_float_activations(f32);
    // A new session for each mode starts at position 0 without the rows of the other run. The
    // reference decoder beside it only makes the embeddings here.
    Session s(shape, 3, false);
    ReferenceDecoder ref(d);
    for (int32_t p = 0; p < kPositions; ++p) {
      const std::vector<float> x = input(ref, p);
      mx::array hidden = s.typed_array(x);
      TokenResult t;
      // The count min(p + 1, max_tokens) stops growing while p % max_tokens wraps around. If
      // max_tokens were 8, position 9 would pass 8 and 1, and p itself still goes in unwrapped.
      ASSERT_EQ(mlx_kelvo_decoder_session_fused_token(
                    &t.token, &t.logit, s.handle, &hidden, 0, 1, d.records.data(), 3,
                    std::min(p + 1, shape.max_tokens), p % shape.max_tokens, shape.n_heads, shape.n_kv_heads,
                    shape.head_dim, p, 10000.0f, 1.0f, d.attention_scale(), &d.final_norm, &d.head.w, &d.head.s,
                    &d.head.b, shape.hidden_dim, d.vocab, d.group, 1e-5f, &s.stream),
                0)
          << mlx_kelvo_last_error();
      got[f32].tokens.push_back(t);
      const std::vector<float> h = s.slot(1);
      got[f32].hidden.insert(got[f32].hidden.end(), h.begin(), h.end());
    }
  }
  set_float_activations(was);
  // Errors are divided by the reference's largest magnitude, so the bounds are fractions: with a
  // largest logit of 20, an error of 1e-3 counts as 5e-5 and passes 1e-4.
  double largest_hidden = 0, largest_logit = 0;
  for (float v : want.hidden) largest_hidden = std::max(largest_hidden, double(std::fabs(v)));
  for (const TokenResult& t : want.tokens) largest_logit = std::max(largest_logit, double(std::fabs(t.logit)));
  const auto hidden_error = [&](const std::vector<float>& a, const std::vector<float>& b) {
    double e = 0;
    // Indexes b by the size of a, so b must be at least as long.
    for (size_t i = 0; i < a.size(); ++i) e = std::max(e, double(std::fabs(a[i] - b[i])));
    return e / largest_hidden;
  };
  const auto logit_error = [&](const std::vector<TokenResult>& a, const std::vector<TokenResult>& b) {
    double e = 0;
    for (size_t i = 0; i < a.size(); ++i) e = std::max(e, double(std::fabs(a[i].logit - b[i].logit)));
    return e / largest_logit;
  };
  // Printed before the checks, so the figures are there whether or not a bound is broken.
  std::printf("draft decoder hidden: int16-ref %.2e  f32-ref %.2e  int16-f32 %.2e (of the largest)\n",
              hidden_error(got[0].hidden, want.hidden), hidden_error(got[1].hidden, want.hidden),
              hidden_error(got[0].hidden, got[1].hidden));
  std::printf("draft decoder best logit: int16-ref %.2e  f32-ref %.2e  int16-f32 %.2e (of the largest)\n",
              logit_error(got[0].tokens, want.tokens), logit_error(got[1].tokens, want.tokens),
              logit_error(got[0].tokens, got[1].tokens));
  // The hidden state is the residual stream before the final norm, not an output: reported, and
  // held to twice the outputs' bound.
  EXPECT_LT(hidden_error(got[0].hidden, got[1].hidden), 2e-4);
  EXPECT_LT(hidden_error(got[0].hidden, want.hidden), 2e-4);
  EXPECT_LT(logit_error(got[0].tokens, got[1].tokens), 1e-4);
  EXPECT_LT(logit_error(got[0].tokens, want.tokens), 1e-4);
  // Tokens must match exactly, with no tolerance. The int16 run is compared with both others, so
  // passing means all three agree.
  for (int32_t p = 0; p < kPositions; ++p) {
    EXPECT_EQ(got[0].tokens[p].token, want.tokens[p].token) << "position " << p;
    EXPECT_EQ(got[0].tokens[p].token, got[1].tokens[p].token) << "position " << p;
  }
}

}  // namespace
}  // namespace kelvo_mlx_sys
