// Multi-token generation: the CPU-looped variant against the reference decoder's greedy run
// across ring wraps, the chained variant against the CPU-looped one, the stop-token table, the
// zero-token case, and the checks (made before anything changes).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "native_token_test_util.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

struct Generated {
  int status = -1;
  std::vector<int32_t> tokens;
  int32_t count = -1;
  int32_t last_token = -1;
  float last_logit = -1.0f;
};

Generated generate(const TinyDecoder& d, const Session& s, bool chained, int32_t start_token,
                   int32_t start_position, int32_t max_new_tokens, int32_t stop_token = -1) {
  Generated g;
  g.tokens.assign(static_cast<size_t>(std::max(max_new_tokens, 1)), -9);
  NativeGenerateArgs a = d.generate_args(s);
  a.out_tokens = g.tokens.data();
  a.out_count = &g.count;
  a.out_last_token = &g.last_token;
  a.out_last_logit = &g.last_logit;
  a.start_token = start_token;
  a.start_position = start_position;
  a.max_new_tokens = max_new_tokens;
  a.stop_token = stop_token;
  g.status = chained ? mlx_kelvo_decoder_session_generate_fused_tokens_chained(a)
                     : mlx_kelvo_decoder_session_generate_fused_tokens(a);
  g.tokens.resize(static_cast<size_t>(std::max(g.count, 0)));
  return g;
}

uint64_t committed(const Session& s) { return native_session_queue(s.handle)->committed_count(); }

// Fourteen tokens on a ring of four, audio rows for the first three positions: the fed tokens
// and the last prediction are the reference decoder's greedy run.
TEST(NativeTokenGenerate, CpuLoopedMatchesReferenceAcrossRingWraps) {
  const ReferenceLayerShape shape = tiny_shape();
  TinyDecoder d(shape, 3, false);
  Session s(shape, 3, false);
  ReferenceDecoder ref(d);
  const std::vector<int32_t> want = ref.greedy(5, 0, 14);
  const Generated got = generate(d, s, false, 5, 0, 14);
  ASSERT_EQ(got.status, 0) << mlx_kelvo_last_error();
  ASSERT_EQ(got.count, 14);
  EXPECT_EQ(got.tokens, std::vector<int32_t>(want.begin(), want.end() - 1));
  std::vector<int32_t> distinct = want;
  std::sort(distinct.begin(), distinct.end());
  EXPECT_GE(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), 3)
      << "a run of one repeated token would not test the feedback";
  EXPECT_EQ(got.last_token, want.back());
}

class NativeTokenChained : public ::testing::TestWithParam<bool> {};

// Chained and CPU-looped generation from the same state compute the same tokens, the same
// last logit and the same session state (hidden slots and KV cache, bit for bit), across a wrap
// of the ring (positions 5..11 on a ring of eight).
TEST_P(NativeTokenChained, AgreesWithCpuLooped) {
  const bool f16 = GetParam();
  ReferenceLayerShape shape = tiny_shape();
  shape.max_tokens = 8;
  TinyDecoder d(shape, 3, f16, 96, 7);
  Session plain(shape, 3, f16), chained(shape, 3, f16);
  const Generated a = generate(d, plain, false, 11, 5, 7);
  const Generated b = generate(d, chained, true, 11, 5, 7);
  ASSERT_EQ(a.status, 0) << mlx_kelvo_last_error();
  ASSERT_EQ(b.status, 0) << mlx_kelvo_last_error();
  EXPECT_EQ(b.count, 7);
  EXPECT_EQ(b.tokens, a.tokens);
  EXPECT_EQ(b.last_token, a.last_token);
  EXPECT_EQ(b.last_logit, a.last_logit);
  EXPECT_EQ(chained.state_bytes(), plain.state_bytes());
  const NativeSessionView v = chained.view();
  EXPECT_EQ(std::vector<int32_t>(v.token_history, v.token_history + 7), a.tokens);
  EXPECT_EQ(v.token_history[7], a.last_token);
  // A second call continues where the first ended, as the draft model does.
  const Generated a2 = generate(d, plain, false, a.last_token, 12, 5);
  const Generated b2 = generate(d, chained, true, b.last_token, 12, 5);
  ASSERT_EQ(b2.status, 0) << mlx_kelvo_last_error();
  EXPECT_EQ(b2.tokens, a2.tokens);
  EXPECT_EQ(b2.last_token, a2.last_token);
  EXPECT_EQ(chained.state_bytes(), plain.state_bytes());
}

INSTANTIATE_TEST_SUITE_P(NativeTokenTypes, NativeTokenChained, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "f16" : "f32"; });

// Command buffers: chained commits a seed, then per token an embedding, ceil(L / batch) groups
// (batch raised to 2) and a store; CPU-looped with batch size 1 an embedding, L layers and the
// separate norm and argmax.
TEST(NativeTokenGenerate, CommandBufferCounts) {
  ScopedEnv batch(kSwitchLayerBatchSize, "1");
  ReferenceLayerShape shape = tiny_shape();
  shape.max_tokens = 8;
  TinyDecoder d(shape, 5, false, 64, 0);
  Session plain(shape, 5, false), chained(shape, 5, false);
  uint64_t before = committed(chained);
  ASSERT_EQ(generate(d, chained, true, 1, 0, 3).status, 0) << mlx_kelvo_last_error();
  EXPECT_EQ(committed(chained) - before, 1u + 3u * (1u + 3u + 1u));
  before = committed(plain);
  ASSERT_EQ(generate(d, plain, false, 1, 0, 3).status, 0) << mlx_kelvo_last_error();
  EXPECT_EQ(committed(plain) - before, 3u * (1u + 5u + 2u));
}

// With profiling on every token writes its line: CPU-looped tokens end "batched" and wait,
// chained tokens end "batched_device_async" without waiting.
TEST(NativeTokenGenerate, ProfileLinePerToken) {
  ScopedEnv profile(kSwitchProfileDecoderOps, "1");
  ScopedEnv batch(kSwitchLayerBatchSize, nullptr);
  ReferenceLayerShape shape = tiny_shape();
  shape.max_tokens = 8;
  TinyDecoder d(shape, 2, false, 64, 0);
  for (bool chained : {false, true}) {
    Session s(shape, 2, false);
    ::testing::internal::CaptureStderr();
    const Generated g = generate(d, s, chained, 1, 0, 3);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(g.status, 0) << mlx_kelvo_last_error();
    const std::string mode = chained ? "batched_device_async" : "batched";
    const std::string line =
        "[kelvo-native-profile] fused_token layers=2 batch_size=26 batch_layers=1 batch_final=1 "
        "final_mode=" +
        mode + " command_buffers=1 ";
    size_t count = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 3u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  }
}

// The stop-token table. A run without a stop token gives the sequence t0 (start), t1, ...;
// `first_new` is the first index whose token does not occur before it, so stopping at it ends
// the CPU-looped run after exactly that many fed tokens.
TEST(NativeTokenGenerate, StopTokenTable) {
  ReferenceLayerShape shape = tiny_shape();
  shape.max_tokens = 8;
  TinyDecoder d(shape, 2, false, 64, 0);
  std::vector<int32_t> seq;
  std::vector<float> logits;  // logit of step i's prediction
  {
    Session s(shape, 2, false);
    const Generated full = generate(d, s, false, 3, 0, 6);
    ASSERT_EQ(full.status, 0) << mlx_kelvo_last_error();
    seq = full.tokens;
    seq.push_back(full.last_token);
    for (int32_t n = 1; n <= 6; ++n) {
      Session t(shape, 2, false);
      logits.push_back(generate(d, t, false, 3, 0, n).last_logit);
    }
  }
  int32_t first_new = -1;
  for (size_t j = 1; j < seq.size() && first_new < 0; ++j) {
    if (std::find(seq.begin(), seq.begin() + j, seq[j]) == seq.begin() + j) {
      first_new = static_cast<int32_t>(j);
    }
  }
  ASSERT_GE(first_new, 1) << "the tiny decoder repeats one token; pick another seed";
  ASSERT_LE(first_new, 5);

  // Stop predicted by step first_new - 1, max 6: both report first_new fed tokens and the stop
  // token; CPU-looped gives that step's logit, chained its final step's.
  {
    Session p(shape, 2, false), c(shape, 2, false);
    const Generated a = generate(d, p, false, 3, 0, 6, seq[first_new]);
    const Generated b = generate(d, c, true, 3, 0, 6, seq[first_new]);
    ASSERT_EQ(a.status, 0) << mlx_kelvo_last_error();
    ASSERT_EQ(b.status, 0) << mlx_kelvo_last_error();
    const std::vector<int32_t> fed(seq.begin(), seq.begin() + first_new);
    EXPECT_EQ(a.count, first_new);
    EXPECT_EQ(a.tokens, fed);
    EXPECT_EQ(a.last_token, seq[first_new]);
    EXPECT_EQ(a.last_logit, logits[first_new - 1]);
    EXPECT_EQ(b.count, first_new);
    EXPECT_EQ(b.tokens, fed);
    EXPECT_EQ(b.last_token, seq[first_new]);
    EXPECT_EQ(b.last_logit, logits[5]) << "chained reports the final step's logit";
    // Chained ran all six steps: its cache holds position 5, the CPU-looped one does not.
    EXPECT_NE(c.state_bytes(), p.state_bytes());
  }
  // Start token equal to the stop token, max 4: CPU-looped runs nothing; chained runs all four
  // steps and still reports count 0 and the start token, with the final step's logit.
  {
    Session p(shape, 2, false), c(shape, 2, false);
    const std::vector<uint8_t> empty = p.state_bytes();
    const uint64_t before = committed(p);
    const Generated a = generate(d, p, false, 3, 0, 4, 3);
    ASSERT_EQ(a.status, 0) << mlx_kelvo_last_error();
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.last_token, 3);
    EXPECT_EQ(a.last_logit, 0.0f);
    EXPECT_EQ(committed(p), before);
    EXPECT_EQ(p.state_bytes(), empty);
    const Generated b = generate(d, c, true, 3, 0, 4, 3);
    ASSERT_EQ(b.status, 0) << mlx_kelvo_last_error();
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.last_token, 3);
    EXPECT_EQ(b.last_logit, logits[3]);
    EXPECT_NE(c.state_bytes(), empty);
  }
  // No stop token, max 3: three fed tokens, the third prediction last.
  for (bool chained : {false, true}) {
    Session s(shape, 2, false);
    const Generated g = generate(d, s, chained, 3, 0, 3);
    ASSERT_EQ(g.status, 0) << mlx_kelvo_last_error();
    EXPECT_EQ(g.tokens, std::vector<int32_t>(seq.begin(), seq.begin() + 3)) << chained;
    EXPECT_EQ(g.last_token, seq[3]) << chained;
    EXPECT_EQ(g.last_logit, logits[2]) << chained;
  }
  // max_new_tokens 0: nothing is encoded.
  for (bool chained : {false, true}) {
    Session s(shape, 2, false);
    const uint64_t before = committed(s);
    const Generated g = generate(d, s, chained, 3, 0, 0, 3);
    ASSERT_EQ(g.status, 0) << mlx_kelvo_last_error();
    EXPECT_EQ(g.count, 0);
    EXPECT_EQ(g.last_token, 3);
    EXPECT_EQ(g.last_logit, 0.0f);
    EXPECT_EQ(committed(s), before);
  }
}

// max_new_tokens equal to cap: chained needs cap + 1 history entries and refuses; CPU-looped
// accepts it and wraps the KV write index: after two tokens, positions 2..5 go to storage
// positions 2, 3, 0, 1, and the run continues the reference's greedy sequence.
TEST(NativeTokenGenerate, MaxTokensEqualToCap) {
  const ReferenceLayerShape shape = tiny_shape();
  TinyDecoder d(shape, 2, false, 64, 2);
  Session c(shape, 2, false), p(shape, 2, false);
  const Generated refused = generate(d, c, true, 2, 0, shape.max_tokens);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(mlx_kelvo_last_error(), "invalid native decoder chained generate dimensions");
  ReferenceDecoder ref(d);
  const std::vector<int32_t> want = ref.greedy(2, 0, 2 + shape.max_tokens);
  const Generated first = generate(d, p, false, 2, 0, 2);
  ASSERT_EQ(first.status, 0) << mlx_kelvo_last_error();
  const Generated rest = generate(d, p, false, first.last_token, 2, shape.max_tokens);
  ASSERT_EQ(rest.status, 0) << mlx_kelvo_last_error();
  std::vector<int32_t> got = first.tokens;
  got.insert(got.end(), rest.tokens.begin(), rest.tokens.end());
  got.push_back(rest.last_token);
  EXPECT_EQ(got, want);
}

// Refusals of the chained variant, each with its exact text and nothing changed (outputs keep
// the caller's values, no buffer is committed).
TEST(NativeTokenChecks, ChainedRefusals) {
  ReferenceLayerShape shape = tiny_shape();
  shape.max_tokens = 8;
  TinyDecoder d(shape, 2, false, 64, 3);
  mx::array narrow_audio = mx::zeros({3, shape.hidden_dim / 2}, mx::float32, cpu());
  mx::array half_audio = mx::astype(d.audio, mx::float16, cpu());
  mx::eval({narrow_audio, half_audio});
  struct Row {
    const char* name;
    std::function<void(NativeGenerateArgs&)> change;
    std::string want;
  };
  const Row rows[] = {
      {"null count", [](NativeGenerateArgs& a) { a.out_count = nullptr; },
       "native decoder chained generate received null pointer"},
      {"empty session", [](NativeGenerateArgs& a) { a.session = {}; },
       "native decoder chained generate received invalid session"},
      {"start token past vocabulary", [](NativeGenerateArgs& a) { a.start_token = a.vocab_rows; },
       "invalid native decoder chained generate dimensions"},
      {"slot 2", [](NativeGenerateArgs& a) { a.input_slot = 2; },
       "invalid native decoder chained generate dimensions"},
      {"head wider than embedding", [](NativeGenerateArgs& a) { a.vocab_rows = a.out_dim - 1; },
       "invalid native decoder chained generate dimensions"},
      {"narrow audio in use",
       [&](NativeGenerateArgs& a) {
         a.audio = &narrow_audio;
         a.audio_dim = shape.hidden_dim / 2;
       },
       "native decoder chained generate audio dim mismatch"},
      {"audio of another type", [&](NativeGenerateArgs& a) { a.audio = &half_audio; },
       "native decoder chained generate q4 dtype mismatch"},
      {"embedding scales as weight", [&](NativeGenerateArgs& a) { a.embedding_weight = &d.head.s; },
       "native decoder chained generate requires uint32 packed embedding weights"},
      {"too many audio rows", [](NativeGenerateArgs& a) { a.audio_tokens = 4; },
       "native decoder chained generate array size mismatch"},
      {"no embedding biases", [](NativeGenerateArgs& a) { a.embedding_biases = nullptr; },
       "expected a non-empty mlx_array"},
  };
  Session s(shape, 2, false);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t tokens[4] = {-9, -9, -9, -9};
    int32_t count = -9, last = -9;
    float logit = -9.0f;
    NativeGenerateArgs a = d.generate_args(s);
    a.out_tokens = tokens;
    a.out_count = &count;
    a.out_last_token = &last;
    a.out_last_logit = &logit;
    a.start_token = 1;
    a.start_position = 0;
    a.max_new_tokens = 4;
    row.change(a);
    const uint64_t before = committed(s);
    EXPECT_EQ(mlx_kelvo_decoder_session_generate_fused_tokens_chained(a), 1);
    EXPECT_EQ(mlx_kelvo_last_error(), row.want);
    EXPECT_EQ(last, -9);
    EXPECT_EQ(committed(s), before);
  }
  // Narrow audio rows that no decoded position reaches are accepted.
  {
    NativeGenerateArgs a = d.generate_args(s);
    int32_t tokens[2], count = 0, last = 0;
    float logit = 0.0f;
    a.out_tokens = tokens;
    a.out_count = &count;
    a.out_last_token = &last;
    a.out_last_logit = &logit;
    a.audio = &narrow_audio;
    a.audio_dim = shape.hidden_dim / 2;
    a.start_position = 3;
    a.max_new_tokens = 2;
    EXPECT_EQ(mlx_kelvo_decoder_session_generate_fused_tokens_chained(a), 0)
        << mlx_kelvo_last_error();
    EXPECT_EQ(count, 2);
  }
}

// The modes the whole-token step would refuse at the chained call's first token are refused up
// front: the token history, hidden slots and KV cache stay as they were.
TEST(NativeTokenChecks, ChainedModeRefusalsBeforeAnythingRuns) {
  ReferenceLayerShape shape = tiny_shape();
  shape.max_tokens = 8;
  TinyDecoder d(shape, 2, false, 64, 0);
  Session s(shape, 2, false);
  const struct {
    const char* batch_final;
    const char* profile;
    const char* split;
    std::string want;
  } rows[] = {
      {"0", nullptr, nullptr,
       "native decoder fused loaded token async mode requires batched device output"},
      {nullptr, "1", "1",
       "native decoder fused loaded token device-output mode does not support stage profile"},
  };
  for (const auto& row : rows) {
    ScopedEnv final_batch(kSwitchBatchFinal, row.batch_final);
    ScopedEnv profile(kSwitchProfileDecoderOps, row.profile);
    ScopedEnv split(kSwitchProfileStageSplit, row.split);
    const std::vector<uint8_t> before = s.state_bytes();
    const uint64_t buffers = committed(s);
    const Generated g = generate(d, s, true, 1, 0, 3);
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(mlx_kelvo_last_error(), row.want);
    EXPECT_EQ(committed(s), buffers);
    EXPECT_EQ(s.state_bytes(), before);
    EXPECT_EQ(s.view().token_history[0], 0);
  }
}

TEST(NativeTokenChecks, CpuLoopedRefusals) {
  const ReferenceLayerShape shape = tiny_shape();
  TinyDecoder d(shape, 2, false, 64, 0);
  Session s(shape, 2, false);
  const Generated negative = generate(d, s, false, 1, -1, 2);
  EXPECT_EQ(negative.status, 1);
  EXPECT_EQ(mlx_kelvo_last_error(), "native decoder fused generate invalid params");
  const Generated past_int32 = generate(d, s, false, 1, INT32_MAX, 2);
  EXPECT_EQ(past_int32.status, 1);
  EXPECT_EQ(mlx_kelvo_last_error(), "native decoder fused generate invalid params");
  NativeGenerateArgs a = d.generate_args(s);
  int32_t count = 0, last = 0;
  float logit = 0.0f;
  a.out_count = &count;
  a.out_last_token = &last;
  a.out_last_logit = &logit;
  EXPECT_EQ(mlx_kelvo_decoder_session_generate_fused_tokens(a), 1) << "no out_tokens";
  EXPECT_EQ(mlx_kelvo_last_error(), "native decoder fused generate received null pointer");
}

}  // namespace
}  // namespace kelvo_mlx_sys
