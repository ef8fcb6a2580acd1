// Prefill of several prompt positions at once against feeding them one whole-token step at a
// time: the same KV cache bits, then the same next token and logit from the last prompt step
// and the same generation after it; and the refusals (made before anything changes).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "native_token_test_util.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

struct Fed {
  int status = -1;
  int32_t last_token = -1;
  float last_logit = -1.0f;
  std::vector<int32_t> tokens;
};

// Feeds `token` at position p and generates `more` tokens after it (CPU-looped steps).
Fed step_from(const TinyDecoder& d, const Session& s, int32_t token, int32_t p, int32_t more = 1) {
  Fed f;
  f.tokens.assign(static_cast<size_t>(more), -9);
  int32_t count = 0;
  NativeGenerateArgs a = d.generate_args(s);
  a.out_tokens = f.tokens.data();
  a.out_count = &count;
  a.out_last_token = &f.last_token;
  a.out_last_logit = &f.last_logit;
  a.start_token = token;
  a.start_position = p;
  a.max_new_tokens = more;
  f.status = mlx_kelvo_decoder_session_generate_fused_tokens(a);
  return f;
}

int prefill(const TinyDecoder& d, const Session& s, const std::vector<int32_t>& tokens,
            int32_t first) {
  NativeGenerateArgs a = d.generate_args(s);
  a.start_position = first;
  return mlx_kelvo_decoder_session_prefill_fused_tokens(a, tokens.data(),
                                                        static_cast<int32_t>(tokens.size()));
}

std::vector<uint8_t> kv_bytes(const Session& s) {
  const NativeSessionView v = s.view();
  std::vector<uint8_t> bytes(v.capacities.kv_cache);
  std::memcpy(bytes.data(), v.kv_cache, bytes.size());
  return bytes;
}

struct PrefillCase {
  bool f16;
  int32_t prompt;       // prompt tokens; all but the last are prefilled
  int32_t audio_rows;   // audio rows of the first positions only
  int32_t cap;
  const char* name;
};

class NativeTokenPrefill : public ::testing::TestWithParam<PrefillCase> {};

// Bit for bit: the batch (each layer's products over all rows at once) and the one-row steps
// run the same kernels on the same values.
TEST_P(NativeTokenPrefill, MatchesOneStepAtATime) {
  const PrefillCase c = GetParam();
  ReferenceLayerShape shape = tiny_shape();
  shape.max_tokens = c.cap;
  TinyDecoder d(shape, 3, c.f16, 96, c.audio_rows);
  Session stepped(shape, 3, c.f16), batched(shape, 3, c.f16);
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < c.prompt; ++i) prompt.push_back((7 * i + 3) % d.vocab);

  for (int32_t i = 0; i + 1 < c.prompt; ++i) {
    ASSERT_EQ(step_from(d, stepped, prompt[i], i).status, 0) << mlx_kelvo_last_error();
  }
  const std::vector<int32_t> head(prompt.begin(), prompt.end() - 1);
  ASSERT_EQ(prefill(d, batched, head, 0), 0) << mlx_kelvo_last_error();
  EXPECT_EQ(kv_bytes(batched), kv_bytes(stepped)) << "KV cache after the prefilled positions";
  const Fed want = step_from(d, stepped, prompt.back(), c.prompt - 1);
  const Fed got = step_from(d, batched, prompt.back(), c.prompt - 1);
  ASSERT_EQ(want.status, 0) << mlx_kelvo_last_error();
  ASSERT_EQ(got.status, 0) << mlx_kelvo_last_error();
  EXPECT_EQ(got.last_token, want.last_token);
  EXPECT_EQ(got.last_logit, want.last_logit);
  EXPECT_EQ(batched.state_bytes(), stepped.state_bytes());

  // Generation continues identically (on a full cache, around the ring).
  const int32_t more = 4;
  const Fed a = step_from(d, stepped, want.last_token, c.prompt, more);
  const Fed b = step_from(d, batched, got.last_token, c.prompt, more);
  ASSERT_EQ(b.status, 0) << mlx_kelvo_last_error();
  EXPECT_EQ(b.tokens, a.tokens);
  EXPECT_EQ(b.last_logit, a.last_logit);
}

INSTANTIATE_TEST_SUITE_P(
    NativeTokenPrefillShapes, NativeTokenPrefill,
    ::testing::Values(PrefillCase{false, 6, 3, 8, "f32_short"},
                      PrefillCase{true, 6, 3, 8, "f16_short"},
                      PrefillCase{true, 24, 20, 32, "f16_audio_over_most"},
                      PrefillCase{false, 32, 31, 32, "f32_fills_the_cache"}),
    [](const auto& info) { return std::string(info.param.name); });

// Refused before anything runs: the KV cache stays zero.
TEST(NativeTokenPrefillChecks, Refusals) {
  ReferenceLayerShape shape = tiny_shape();
  shape.max_tokens = 8;
  TinyDecoder d(shape, 3, true, 96, 3);
  Session s(shape, 3, true);
  const std::vector<uint8_t> zero = kv_bytes(s);
  const std::vector<int32_t> four{1, 2, 3, 4};
  struct Case {
    const char* what;
    std::function<int()> run;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"wraps the ring", [&] { return prefill(d, s, four, 5); },
       "invalid native decoder prefill dimensions"},
      {"token outside the embedding", [&] { return prefill(d, s, {1, 96}, 0); },
       "native decoder prefill token outside the embedding"},
      {"fused switch", [&] {
         ScopedEnv fused(kSwitchFusedRopeKv, "1");
         return prefill(d, s, four, 0);
       },
       "native decoder prefill does not cover the fused layer switches"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), 1) << c.what;
    EXPECT_EQ(std::string(mlx_kelvo_last_error()), c.error) << c.what;
    EXPECT_EQ(kv_bytes(s), zero) << c.what;
  }
  {
    ScopedEnv fused(kSwitchFusedRopeKv, "1");
    EXPECT_FALSE(native_session_prefill_applies(s.handle, d.records.data(), 3));
  }
  EXPECT_TRUE(native_session_prefill_applies(s.handle, d.records.data(), 3));
}

}  // namespace
}  // namespace kelvo_mlx_sys
