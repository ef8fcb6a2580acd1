// Block verification against feeding the same tokens one whole-token step at a time: each row's
// greedy id and logit, the accepted count, and the KV cache bits of stepping only the accepted
// tokens (the rejected rows' slots restored, around the ring too).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "native_token_test_util.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

struct Step {
  int32_t next = -1;
  float logit = -1.0f;
};

// Feeds `token` at position p: the greedy id after it and its logit.
Step step(const TinyDecoder& d, const Session& s, int32_t token, int32_t p) {
  Step out;
  int32_t fed = -9;
  int32_t count = 0;
  NativeGenerateArgs a = d.generate_args(s);
  a.out_tokens = &fed;
  a.out_count = &count;
  a.out_last_token = &out.next;
  a.out_last_logit = &out.logit;
  a.start_token = token;
  a.start_position = p;
  a.max_new_tokens = 1;
  EXPECT_EQ(mlx_kelvo_decoder_session_generate_fused_tokens(a), 0) << mlx_kelvo_last_error();
  return out;
}

struct Verified {
  int status = -1;
  std::vector<int32_t> next;
  std::vector<float> logits;
  int32_t accepted = -1;
};

Verified verify(const TinyDecoder& d, const Session& s, const std::vector<int32_t>& tokens, int32_t first) {
  Verified v;
  v.next.assign(tokens.size(), -9);
  v.logits.assign(tokens.size(), -9.0f);
  NativeGenerateArgs a = d.generate_args(s);
  a.start_position = first;
  v.status = mlx_kelvo_decoder_session_verify_fused_tokens(
      a, tokens.data(), static_cast<int32_t>(tokens.size()), v.next.data(), v.logits.data(), &v.accepted);
  return v;
}

std::vector<uint8_t> kv_bytes(const Session& s) {
  const NativeSessionView v = s.view();
  std::vector<uint8_t> bytes(v.capacities.kv_cache);
  std::memcpy(bytes.data(), v.kv_cache, bytes.size());
  return bytes;
}

struct VerifyCase {
  bool f16;
  int32_t cap;
  int32_t first;     // positions stepped before the block
  int32_t block;     // tokens in the block
  int32_t accepted;  // guesses kept: the serial ids up to here, a wrong id after
  const char* name;
};

class NativeTokenVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(NativeTokenVerify, MatchesOneStepAtATime) {
  const VerifyCase c = GetParam();
  ReferenceLayerShape shape = tiny_shape();
  shape.max_tokens = c.cap;
  TinyDecoder d(shape, 3, c.f16, 96, /*audio_tokens=*/c.first + c.block + 2);
  // The serial greedy run: ids[p] fed at position p, steps[p] what it predicts.
  Session serial(shape, 3, c.f16);
  std::vector<int32_t> ids{5};
  std::vector<Step> steps;
  for (int32_t p = 0; p < c.first + c.block; ++p) {
    steps.push_back(step(d, serial, ids.back(), p));
    ids.push_back(steps.back().next);
  }
  ASSERT_GE(std::set<int32_t>(ids.begin(), ids.end()).size(), 3u)
      << "the fixture must make the ids follow the audio";

  Session verified(shape, 3, c.f16), reference(shape, 3, c.f16);
  for (int32_t p = 0; p < c.first; ++p) step(d, verified, ids[p], p);
  for (int32_t p = 0; p <= c.first + c.accepted; ++p) step(d, reference, ids[p], p);
  std::vector<int32_t> block(ids.begin() + c.first, ids.begin() + c.first + c.block);
  if (c.accepted + 1 < c.block) block[c.accepted + 1] = (ids[c.first + c.accepted + 1] + 1) % d.vocab;

  const Verified v = verify(d, verified, block, c.first);
  ASSERT_EQ(v.status, 0) << mlx_kelvo_last_error();
  EXPECT_EQ(v.accepted, c.accepted);
  for (int32_t i = 0; i <= c.accepted; ++i) {
    EXPECT_EQ(v.next[i], steps[c.first + i].next) << "row " << i;
    EXPECT_EQ(v.logits[i], steps[c.first + i].logit) << "row " << i;
  }
  EXPECT_EQ(kv_bytes(verified), kv_bytes(reference)) << "KV cache after the accepted rows";

  // Decoding goes on as the serial run does.
  int32_t a = v.next[c.accepted], b = a;
  for (int32_t p = c.first + c.accepted + 1; p < c.first + c.accepted + 5; ++p) {
    const Step x = step(d, verified, a, p);
    const Step y = step(d, reference, b, p);
    EXPECT_EQ(x.next, y.next) << "position " << p;
    EXPECT_EQ(x.logit, y.logit) << "position " << p;
    a = x.next, b = y.next;
  }
  EXPECT_EQ(kv_bytes(verified), kv_bytes(reference));
}

INSTANTIATE_TEST_SUITE_P(NativeTokenVerifyBlocks, NativeTokenVerify,
                         ::testing::Values(VerifyCase{false, 32, 3, 6, 5, "f32_all_held"},
                                           VerifyCase{true, 32, 3, 6, 5, "f16_all_held"},
                                           VerifyCase{false, 32, 3, 6, 2, "f32_rejected_midway"},
                                           VerifyCase{true, 32, 4, 5, 0, "f16_first_guess_wrong"},
                                           VerifyCase{true, 8, 6, 5, 4, "f16_wraps_the_ring_all_held"},
                                           VerifyCase{false, 8, 6, 5, 1, "f32_wraps_the_ring_rejected"},
                                           VerifyCase{false, 8, 11, 8, 3, "f32_full_turn_rejected"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Refused before anything runs: the KV cache stays as it was.
TEST(NativeTokenVerifyChecks, Refusals) {
  ReferenceLayerShape shape = tiny_shape();
  shape.max_tokens = 8;
  TinyDecoder d(shape, 3, false, 96, 3);
  Session s(shape, 3, false);
  const std::vector<uint8_t> zero = kv_bytes(s);
  const struct {
    const char* what;
    std::vector<int32_t> tokens;
    const char* error;
  } cases[] = {
      {"more rows than the ring", std::vector<int32_t>(9, 1), "invalid native decoder verify dimensions"},
      {"token outside the embedding", {1, 96}, "native decoder verify token outside the embedding"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(d, s, c.tokens, 0).status, 1) << c.what;
    EXPECT_EQ(std::string(mlx_kelvo_last_error()), c.error) << c.what;
    EXPECT_EQ(kv_bytes(s), zero) << c.what;
  }
}

}  // namespace
}  // namespace kelvo_mlx_sys
