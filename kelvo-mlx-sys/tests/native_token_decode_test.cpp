// Whole-token decode: agreement with the MLX reference decoder over many tokens across a ring
// wrap in every grouping, command-buffer counts and final modes, the profile lines, the layer
// batch size parse, and the checks that refuse a call before any layer runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "kelvo_mlx_sys/native_kernels.h"
#include "native_token_test_util.h"
#include "session/token_internal.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

// Both limits are added together: a wanted logit of 5 may be off by 2e-4 + 2e-4 * 5 = 1.2e-3. The
// absolute part keeps values near zero from needing an almost exact match.
constexpr float kF32LogitAbs = 2e-4f, kF32HiddenAbs = 2e-4f, kF32Rel = 2e-4f;

// A running total for the session's queue, so the tests read it before and after a call and
// compare the difference.
uint64_t committed(const Session& s) { return native_session_queue(s.handle)->committed_count(); }

// Switch settings of one grouping; nullptr leaves a switch unset.
struct Grouping {
  // Becomes the suffix of the generated test name, so it must be unique in the list and hold
  // nothing but letters, digits and underscores.
  const char* name;
  const char* batch_size;
  const char* batch_final;
  const char* gpu_argmax;
  // Also sets the expectation on stderr: when it is not null the test wants one line per token,
  // otherwise no output.
  const char* profile;
  // Has an effect only together with profile; StageSplitSwitchIsReadOnlyWhenProfiling below pins
  // that down.
  const char* stage_split;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it the struct would be shown as raw bytes, mostly pointer values.
void PrintTo(const Grouping& g, std::ostream* os) { *os << g.name; }

class NativeTokenDecodeGrouping : public ::testing::TestWithParam<Grouping> {};

// Three layers, ten tokens, a ring of four positions: every grouping gives the reference's
// tokens, logits and last hidden state at every position, the wrapped ones included.
TEST_P(NativeTokenDecodeGrouping, TokensAcrossRingWrapMatchReference) {
  // A named object, so the setting lasts to the end of the test; an unnamed temporary would be
  // gone before the first token.
  const FloatActivations float32_products(true);
  const Grouping& g = GetParam();
  // The switches are set before the first call and stay in scope for the whole loop, so all ten
  // tokens run under the same grouping.
  ScopedEnv batch(kSwitchLayerBatchSize, g.batch_size);
  ScopedEnv final_batch(kSwitchBatchFinal, g.batch_final);
  ScopedEnv argmax(kSwitchGpuArgmax, g.gpu_argmax);
  ScopedEnv profile(kSwitchProfileDecoderOps, g.profile);
  ScopedEnv split(kSwitchProfileStageSplit, g.stage_split);
  const ReferenceLayerShape shape = tiny_shape();
  TinyDecoder d(shape, 3, false);
  Session s(shape, 3, false);
  ReferenceDecoder ref(d);
  ::testing::internal::CaptureStderr();
  // With four storage positions, p = 0..9 writes to 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, so the ring
  // wraps twice. The positions must run in order, because each token attends to what earlier ones
  // left in the cache.
  for (int32_t p = 0; p < 10; ++p) {
    // The fed token depends on p alone, not on the last prediction, so one wrong token does not
    // change the inputs of the later positions.
    const std::vector<float> x = ref.embed((p * 37) % d.vocab, p);
    std::vector<float> want_hidden;
    const TokenResult want = ref.step(x, p, &want_hidden);
    mx::array hidden = s.typed_array(x);
    TokenResult got;
    // The ring is described by two numbers, the count of filled positions and the write index: p =
    // 2 gives 3 and 2, p = 5 gives 4 and 1. The true position p is passed separately and keeps
    // growing past the wrap. Slot 0 is the input and slot 1 receives the last hidden state.
    ASSERT_EQ(
        mlx_kelvo_decoder_session_fused_token(
            &got.token, &got.logit, s.handle, &hidden, 0, 1, d.records.data(), 3,
            std::min(p + 1, shape.max_tokens), p % shape.max_tokens, shape.n_heads,
            shape.n_kv_heads, shape.head_dim, p, 10000.0f, 1.0f, d.attention_scale(), &d.final_norm,
            &d.head.w, &d.head.s, &d.head.b, shape.hidden_dim, d.vocab, d.group, 1e-5f, &s.stream),
        0)
        << mlx_kelvo_last_error();
    EXPECT_EQ(got.token, want.token) << g.name << " position " << p;
    EXPECT_NEAR(got.logit, want.logit, kF32LogitAbs + kF32Rel * std::fabs(want.logit))
        << g.name << " position " << p;
    // The ASSERT inside expect_close returns from that helper alone, so a mismatch fails the test
    // but the loop goes on to the next position.
    expect_close(s.slot(1), want_hidden, kF32HiddenAbs, kF32Rel,
                 std::string(g.name) + " hidden at position " + std::to_string(p));
    EXPECT_EQ(s.slot(0), x) << "the input slot is only read";
  }
  // One capture spans all ten calls, so counting newlines gives the number of profile lines for
  // the whole run.
  const std::string err = ::testing::internal::GetCapturedStderr();
  const size_t lines = std::count(err.begin(), err.end(), '\n');
  EXPECT_EQ(lines, g.profile != nullptr ? 10u : 0u) << err;
}

// With three layers, an unset batch size (26) puts them all in one group, "2" splits them into 2 +
// 1, and "1" runs them one by one. "separate_final" keeps a single layer group but takes the norm
// and logits out of it.
INSTANTIATE_TEST_SUITE_P(
    NativeTokenGroupings, NativeTokenDecodeGrouping,
    ::testing::Values(Grouping{"default", nullptr, nullptr, nullptr, nullptr, nullptr},
                      Grouping{"batch2", "2", nullptr, nullptr, nullptr, nullptr},
                      Grouping{"per_layer", "1", nullptr, nullptr, nullptr, nullptr},
                      Grouping{"separate_final", "26", "0", nullptr, nullptr, nullptr},
                      Grouping{"gpu_argmax", "2", nullptr, "1", nullptr, nullptr},
                      Grouping{"stage_split", nullptr, nullptr, nullptr, "1", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Float16 sessions: float32 with every stored intermediate rounded to half, against the
// reference that rounds at the same points. Ten tokens across two ring wraps; the token must
// agree wherever the reference's best logit leads the runner-up by more than the budget.
TEST(NativeTokenDecodeHalf, TokensAcrossRingWrapMatchReference) {
  constexpr float kHalfAbs = 1e-2f, kHalfRel = 1e-2f;  // measured worst: 6e-3
  const ReferenceLayerShape shape = tiny_shape();
  TinyDecoder d(shape, 3, true);
  Session s(shape, 3, true);
  ReferenceDecoder ref(d);
  float worst = 0.0f;
  int compared = 0;
  for (int32_t p = 0; p < 10; ++p) {
    const std::vector<float> x = ref.embed((p * 29 + 3) % d.vocab, p);
    std::vector<float> want_hidden;
    const TokenResult want = ref.step(x, p, &want_hidden);
    // Unlike the float32 test, the input is first written to slot 0 and the loaded-token entry
    // then reads it from there, so the load has to come before the call.
    s.load(x, 0);
    TokenResult got;
    ASSERT_EQ(d.loaded_token(s, p, &got), 0) << mlx_kelvo_last_error();
    // Taken before the comparison so the recorded maximum includes positions that fail it.
    worst = std::max(worst, max_abs_diff(s.slot(1), want_hidden));
    expect_close(s.slot(1), want_hidden, kHalfAbs, kHalfRel,
                 "hidden at position " + std::to_string(p));
    EXPECT_NEAR(got.logit, want.logit, kHalfAbs + kHalfRel * std::fabs(want.logit));
    // The two leading logits can each be off by the full budget in opposite directions, hence the
    // factor of two. For a best logit of 2.0 the budget is 0.01 + 0.02 = 0.03, so the token is
    // compared when the lead is above 0.06.
    if (ref.last_margin() > 2 * (kHalfAbs + kHalfRel * std::fabs(want.logit))) {
      EXPECT_EQ(got.token, want.token) << "position " << p;
      ++compared;
    }
  }
  // The margin filter could skip all positions and let the test pass without comparing one token;
  // at least 7 of the 10 must get through it.
  EXPECT_GE(compared, 7) << "too few clear winners for the token check to mean anything";
  RecordProperty("max_abs_diff", std::to_string(worst));
}

// A 30-layer tiny decoder shared by the grouping rows (weights are the slow part).
class NativeTokenDecode : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Thirty layers are more than the default batch of
  // 26, so the default grouping has to split them.
  static void SetUpTestSuite() { deep_ = new TinyDecoder(tiny_shape(), 30, false, 64, 0); }
  static void TearDownTestSuite() {
    delete deep_;
    deep_ = nullptr;
  }
  // The tests share the weights but create their own Session, which holds the hidden slots, the KV
  // cache and the queue. Sharing stays sound as long as no test changes the decoder.
  static TinyDecoder* deep_;
};
TinyDecoder* NativeTokenDecode::deep_ = nullptr;

// The first three fields are switch settings to apply; the rest are the values expected back in
// the profile line and the commit count.
struct CountRow {
  const char* batch_size_env;  // read by the exported function
  const char* batch_final;
  const char* stage_split;  // with profiling on
  // The size after parsing and clamping, so "12abc" expects 12 and "100" expects 64.
  int32_t batch_size;
  bool batch_layers;
  // True in the table only where batch_layers is true: the final work joins the last layer group,
  // so it needs one to join.
  bool batch_final_on;
  const char* final_mode;
  int32_t command_buffers;
};

TEST_F(NativeTokenDecode, CommandBufferCountsAndFinalModes) {
  // Counts for 30 layers: size 26 makes groups of 26 + 4 with the final work in the second, so 2;
  // size 12 makes 12 + 12 + 6, so 3. A separate final adds two buffers, giving 30 + 2 = 32 at size
  // 1 and 2 + 2 = 4 at size 26.
  const CountRow rows[] = {
      {"26", nullptr, nullptr, 26, true, true, kFinalModeBatched, 2},
      {"1", nullptr, nullptr, 1, false, false, kFinalModeSeparate, 32},
      {"26", "0", nullptr, 26, true, false, kFinalModeSeparate, 4},
      {"64", nullptr, nullptr, 64, true, true, kFinalModeBatched, 1},
      {nullptr, nullptr, nullptr, 26, true, true, kFinalModeBatched, 2},
      {"12abc", nullptr, nullptr, 12, true, true, kFinalModeBatched, 3},
      {"100", nullptr, nullptr, 64, true, true, kFinalModeBatched, 1},
      {"0", nullptr, nullptr, 26, true, true, kFinalModeBatched, 2},
      {"7", nullptr, "1", 7, false, false, kFinalModeSeparate, 92},  // 3 per layer + 2
  };
  const ReferenceLayerShape shape = tiny_shape();
  Session s(shape, 30, false);
  // Loaded once for all rows: a token reads slot 0 and leaves its result in slot 1, so position 0
  // can be run again for the next row.
  s.load(half_rounded(random_floats(shape.hidden_dim, 9)), 0);
  for (const CountRow& row : rows) {
    SCOPED_TRACE(std::string("batch size ") + (row.batch_size_env ? row.batch_size_env : "unset") +
                 (row.batch_final ? " batch final off" : "") + (row.stage_split ? " split" : ""));
    ScopedEnv batch(kSwitchLayerBatchSize, row.batch_size_env);
    ScopedEnv final_batch(kSwitchBatchFinal, row.batch_final);
    // On in every row, because the chosen batch size and final mode are read back from the printed
    // line.
    ScopedEnv profile(kSwitchProfileDecoderOps, "1");
    ScopedEnv split(kSwitchProfileStageSplit, row.stage_split);
    const uint64_t before = committed(s);
    TokenResult got;
    ::testing::internal::CaptureStderr();
    // The status is stored and checked after the capture has ended, so a failing call cannot leave
    // stderr captured when the ASSERT returns.
    const int status = deep_->loaded_token(s, 0, &got);
    const std::string line = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0) << mlx_kelvo_last_error();
    EXPECT_EQ(committed(s) - before, static_cast<uint64_t>(row.command_buffers));
    std::smatch m;
    if (row.stage_split != nullptr) {
      const std::regex stage(
          "\\[kelvo-native-stage-profile\\] fused_token layers=30 command_buffers=(\\d+) "
          "attention_prep_us=\\d+ attention_wo_us=\\d+ ffn_us=\\d+ final_us=\\d+ "
          "total_us=\\d+\n");
      // regex_match must cover the whole string, so a second line or stray output fails as well.
      // The match results point into line, which therefore has to outlive m.
      ASSERT_TRUE(std::regex_match(line, m, stage)) << line;
      EXPECT_EQ(std::stoi(m[1]), row.command_buffers);
      // The stage line carries no batch size or final mode, so the remaining fields of a split row
      // are not compared.
      continue;
    }
    const std::regex normal(
        "\\[kelvo-native-profile\\] fused_token layers=30 batch_size=(\\d+) batch_layers=(\\d) "
        "batch_final=(\\d) final_mode=(\\w+) command_buffers=(\\d+) layer_call_us=\\d+ "
        "final_encode_us=\\d+ final_separate_us=\\d+ wait_us=\\d+ total_us=\\d+\n");
    ASSERT_TRUE(std::regex_match(line, m, normal)) << line;
    EXPECT_EQ(std::stoi(m[1]), row.batch_size);
    EXPECT_EQ(m[2] == "1", row.batch_layers);
    EXPECT_EQ(m[3] == "1", row.batch_final_on);
    EXPECT_EQ(m[4], row.final_mode);
    EXPECT_EQ(std::stoi(m[5]), row.command_buffers);
  }
}

TEST_F(NativeTokenDecode, StageSplitSwitchIsReadOnlyWhenProfiling) {
  const ReferenceLayerShape shape = tiny_shape();
  Session s(shape, 30, false);
  s.load(half_rounded(random_floats(shape.hidden_dim, 9)), 0);
  ScopedEnv profile(kSwitchProfileDecoderOps, nullptr);
  ScopedEnv split(kSwitchProfileStageSplit, "1");
  // Handing in a profile struct makes the mode and buffer count visible even though the profile
  // line is switched off. It must outlive the call that fills it.
  NativeTokenProfile p;
  NativeTokenOptions o;
  o.profile = &p;
  TokenResult got;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(deep_->loaded_token(s, 0, &got, &o), 0) << mlx_kelvo_last_error();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no line without profiling";
  EXPECT_FALSE(p.stage_split);
  EXPECT_EQ(p.final_mode, kFinalModeBatched);
  // Two is the count for groups of 26 + 4 with the final work in the second; had the split taken
  // effect it would be 3 * 30 + 2 = 92.
  EXPECT_EQ(p.command_buffers, 2);
}

TEST_F(NativeTokenDecode, StageTimesSwitchWritesWhereTheTokenWent) {
  const ReferenceLayerShape shape = tiny_shape();
  Session s(shape, 30, false);
  s.load(half_rounded(random_floats(shape.hidden_dim, 9)), 0);
  // Unset so that the ordinary profile line cannot appear: the pattern below has to match
  // everything written to stderr.
  ScopedEnv profile(kSwitchProfileDecoderOps, nullptr);
  ScopedEnv stages(kSwitchProfileStages, "1");
  TokenResult got;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(deep_->loaded_token(s, 0, &got), 0) << mlx_kelvo_last_error();
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::smatch m;
  // The dot does not match a newline, so the first group holds the stage list of the first line
  // and cannot run into the pool line.
  const std::regex times("\\[kelvo-native-stage-times\\] total_us=\\d+ (.*)\n"
                         "\\[kelvo-native-pool\\] jobs=(\\d+) caller_tasks_us=\\d+ "
                         "caller_wake_us=\\d+ caller_wait_us=\\d+ "
                         "worker_tasks_us=[\\d,]* worker_idle_us=[\\d,]*\n");
  ASSERT_TRUE(std::regex_match(err, m, times)) << err;
  // Every product of every layer once, the final norm and logits once.
  const std::string stages_seen = " " + std::string(m[1]);
  for (const char* stage : {"q", "k", "v", "o", "gate", "up", "down", "attention"}) {
    // The number after the slash is how often the stage ran. The closing "( |$)" stops "/30" from
    // also accepting "/300".
    const std::regex once_per_layer(std::string(" ") + stage + "=\\d+us/30( |$)");
    EXPECT_TRUE(std::regex_search(stages_seen, once_per_layer))
        << stage << ": " << stages_seen;
  }
  EXPECT_TRUE(std::regex_search(stages_seen, std::regex(" logits=\\d+us/1( |$)"))) << stages_seen;
  EXPECT_GT(std::stoi(m[2]), 0);
  // Off again afterwards: the next token writes nothing.
  ScopedEnv stages_off(kSwitchProfileStages, nullptr);
  ::testing::internal::CaptureStderr();
  // Same session, same position: the switch is looked up again for each token, so turning it off
  // takes effect at the next call.
  ASSERT_EQ(deep_->loaded_token(s, 0, &got), 0) << mlx_kelvo_last_error();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The value is read as a leading integer: blanks before it are skipped and text after it is
// ignored. No number, zero or a negative gives the default 26, and anything above 64 becomes 64.
// The 20-digit row is too large for 64 bits and must end at the upper limit too, not wrap round to
// a small or negative size.
TEST(NativeTokenBatchSize, ParseTable) {
  const struct {
    const char* value;
    int32_t want;
  } rows[] = {{nullptr, 26},
              {"", 26},
              {"12abc", 12},
              {"100", 64},
              {"0", 26},
              {"-3", 26},
              {"abc", 26},
              {"1", 1},
              {"2", 2},
              {"63", 63},
              {"64", 64},
              {" 5", 5},
              {"99999999999999999999", 64}};
  for (const auto& row : rows) {
    ScopedEnv env(kSwitchLayerBatchSize, row.value);
    // The null check matters because streaming a null char pointer is undefined behaviour.
    EXPECT_EQ(native_decoder_layer_batch_size(), row.want)
        << "value \"" << (row.value ? row.value : "(unset)") << "\"";
  }
}

// Option and argument checks: each refuses with its exact text before any layer has run, so
// the hidden slots and the KV cache are as they were.
TEST(NativeTokenChecks, RefusedCallsChangeNothing) {
  const ReferenceLayerShape shape = tiny_shape();
  TinyDecoder d(shape, 2, false, 64, 0);
  Session s(shape, 2, false);
  s.load(half_rounded(random_floats(shape.hidden_dim, 21)), 0);
  TokenResult seed;
  // One good token first, so slot 1 and the cache hold real results that an unwanted write would
  // disturb. The rows then ask for position 1.
  ASSERT_EQ(d.loaded_token(s, 0, &seed), 0) << mlx_kelvo_last_error();
  NativeSharedEvent event;
  struct Row {
    const char* name;
    NativeTokenOptions options;
    const char* batch_final;
    const char* profile;
    const char* split;
    bool null_logit;
    bool null_layers;
    int32_t layer_count;
    std::string want;
  };
  const auto opts = [](int32_t batch, bool host, bool wait) {
    NativeTokenOptions o;
    o.layer_batch_size = batch;
    o.host_output = host;
    o.wait = wait;
    return o;
  };
  // Batch size 1 means the layers are not batched, which is the one thing wrong with this event
  // request.
  NativeTokenOptions signalled = opts(1, true, true);
  signalled.signal_event = &event;
  signalled.signal_value = 1;
  // Some rows break two rules and so fix the order of the checks: "async without final batch" also
  // asks for device output with a separate final, yet must report the async text.
  const Row rows[] = {
      {"null logit", opts(26, true, true), nullptr, nullptr, nullptr, true, false, 2,
       "native decoder fused loaded token received null pointer"},
      {"null layers", opts(26, true, true), nullptr, nullptr, nullptr, false, true, 2,
       "native decoder fused loaded token received null pointer"},
      {"no layer", opts(26, true, true), nullptr, nullptr, nullptr, false, false, 0,
       "native decoder fused loaded token requires at least one layer"},
      {"async without final batch", opts(26, false, false), "0", nullptr, nullptr, false, false, 2,
       "native decoder fused loaded token async mode requires batched device output"},
      {"async with host output", opts(26, true, false), nullptr, nullptr, nullptr, false, false, 2,
       "native decoder fused loaded token async mode requires batched device output"},
      {"events unbatched", signalled, nullptr, nullptr, nullptr, false, false, 2,
       "native decoder fused loaded token event mode requires batched layers"},
      {"device output unbatched", opts(1, false, true), nullptr, nullptr, nullptr, false, false, 2,
       "native decoder fused loaded token device-output mode requires batched final"},
      {"device output, final separate", opts(26, false, true), "0", nullptr, nullptr, false, false,
       2, "native decoder fused loaded token device-output mode requires batched final"},
      {"stage profile device output", opts(26, false, true), nullptr, "1", "1", false, false, 2,
       "native decoder fused loaded token device-output mode does not support stage profile"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv final_batch(kSwitchBatchFinal, row.batch_final);
    ScopedEnv profile(kSwitchProfileDecoderOps, row.profile);
    ScopedEnv split(kSwitchProfileStageSplit, row.split);
    const std::vector<uint8_t> before = s.state_bytes();
    const uint64_t buffers = committed(s);
    // No valid token id is negative, so -7 still standing after the call shows that the output was
    // not written.
    int32_t token = -7;
    float logit = -7.0f;
    // Called directly rather than through the decoder's helper, so that a row can pass null
    // pointers and a layer count of zero. The ring arguments 2 and 1 and position 1 carry on from
    // the token run above.
    const int status = mlx_kelvo_decoder_session_fused_loaded_token_impl(
        &token, row.null_logit ? nullptr : &logit, s.handle, 0, 1,
        row.null_layers ? nullptr : d.records.data(), row.layer_count, 2, 1, shape.n_heads,
        shape.n_kv_heads, shape.head_dim, 1, 10000.0f, 1.0f, d.attention_scale(), &d.final_norm,
        &d.head.w, &d.head.s, &d.head.b, shape.hidden_dim, d.vocab, d.group, 1e-5f, &s.stream,
        row.options);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(mlx_kelvo_last_error(), row.want);
    EXPECT_EQ(token, -7) << "outputs are written only on success";
    EXPECT_EQ(s.state_bytes(), before);
    EXPECT_EQ(committed(s), buffers);
  }
}

// A final batch that fails while encoding drops its whole group uncommitted: the layers of that
// group never run; the texts come in the final batch's check order.
TEST(NativeTokenChecks, FailedFinalBatchDropsItsGroup) {
  const ReferenceLayerShape shape = tiny_shape();
  TinyDecoder d(shape, 2, false, 64, 0);
  Session s(shape, 2, false);
  s.load(half_rounded(random_floats(shape.hidden_dim, 22)), 0);
  // Serves two rows, as a norm and as head scales, since both are expected to be float32.
  mx::array wrong_type = mx::astype(d.final_norm, mx::float16, cpu());
  // Float32 with one column per quantization group, so it gets past the type check and fails on
  // its size.
  mx::array short_head = mx::zeros({10, shape.hidden_dim / d.group}, mx::float32, cpu());
  // MLX arrays are lazy; evaluating them here gives them real data before the native code looks at
  // them.
  mx::eval({wrong_type, short_head});
  // The rows follow the order of the checks: dimensions, norm, head type, head size. The array
  // fields refer to locals of this test, which must stay alive through the loop.
  const struct {
    const char* name;
    int32_t in_dim;
    NativeArray norm;
    NativeArray scales;
    std::string want;
  } rows[] = {
      {"D differs from H", shape.hidden_dim / 2, &d.final_norm, &d.head.s,
       "invalid native decoder final batch dimensions"},
      {"norm of another type", shape.hidden_dim, &wrong_type, &d.head.s,
       "native decoder final batch norm mismatch"},
      {"half-typed head scales", shape.hidden_dim, &d.final_norm, &wrong_type,
       "native decoder final batch head dtype mismatch"},
      {"short head scales", shape.hidden_dim, &d.final_norm, &short_head,
       "native decoder final batch head array size mismatch"},
      {"missing norm", shape.hidden_dim, nullptr, &d.head.s, "expected a non-empty mlx_array"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> before = s.state_bytes();
    TokenResult got;
    NativeTokenOptions o;
    // Above the layer count, so both layers and the final work share one command buffer. With size
    // 1 the layers would have buffers of their own and a late failure could not undo them.
    o.layer_batch_size = 26;
    EXPECT_EQ(
        mlx_kelvo_decoder_session_fused_loaded_token_impl(
            &got.token, &got.logit, s.handle, 0, 1, d.records.data(), 2, 1, 0, shape.n_heads,
            shape.n_kv_heads, shape.head_dim, 0, 10000.0f, 1.0f, d.attention_scale(), row.norm,
            &d.head.w, row.scales, &d.head.b, row.in_dim, d.vocab, d.group, 1e-5f, &s.stream, o),
        1);
    EXPECT_EQ(mlx_kelvo_last_error(), row.want);
    EXPECT_EQ(s.state_bytes(), before) << "the group's layers must not have run";
  }
}

// Equal maximal logits: the CPU argmax takes the lowest index; the argmax kernel of the final
// batch prefers tied slots by their bit-reversed number, so it need not.
TEST(NativeTokenChecks, TiedLogitsTieBreaks) {
  // The kernel column follows from reversing nine-bit indices, smallest first: 1 becomes 256 and 2
  // becomes 128, so 2 wins; 256 becomes 1 and beats 1; 257 stays 257 and loses to 1. In the last
  // row 3, 7 and 290 become 384, 448 and 137, so 290 wins.
  const struct {
    std::vector<int32_t> tied;
    int32_t cpu, kernel;
  } rows[] = {
      {{3, 7}, 3, 3}, {{1, 2}, 1, 2}, {{1, 256}, 1, 256}, {{1, 257}, 1, 1}, {{3, 7, 290}, 3, 290}};
  auto argmax = native_kernel<ArgmaxArgs>(kLibLogitsArgmax, "mlx_kelvo_logits_argmax_f32_kernel");
  ASSERT_TRUE(argmax.ok());
  for (const auto& row : rows) {
    std::vector<float> logits(300, -1.0f);
    for (int32_t i : row.tied) logits[i] = 2.5f;
    // Starting at -1, which is no valid index, makes an output that was never written show up as a
    // mismatch.
    int32_t index = -1, kernel_index = -1;
    float value = 0.0f, kernel_value = 0.0f;
    native_session_cpu_argmax(logits.data(), 300, &index, &value);
    (*argmax)->run(ArgmaxArgs{logits.data(), &kernel_index, &kernel_value, 300}, 0);
    EXPECT_EQ(index, row.cpu) << ::testing::PrintToString(row.tied);
    EXPECT_EQ(kernel_index, row.kernel) << ::testing::PrintToString(row.tied);
    // Exact equality is right here: 2.5 has an exact float32 form and the maximum is picked, not
    // computed.
    EXPECT_EQ(kernel_value, 2.5f);
  }
}

// A buffer that waits for a value its predecessor never signalled (because that one failed)
// fails itself at once instead of blocking the queue; the buffers after it still run.
TEST(NativeTokenChecks, MissingEventValueFailsTheBufferNotTheQueue) {
  NativeCommandQueue queue;
  NativeSharedEvent event;
  auto failing = queue.command_buffer();
  // The signal is encoded after this throwing step in the same buffer, so it is never reached and
  // the event keeps its starting value 0.
  failing->encoder().dispatch([] { throw std::runtime_error("kernel failed"); });
  event.encode_signal(failing->encoder(), 1);
  auto waiting = queue.command_buffer();
  bool ran = false;
  // Encoded ahead of the dispatch, so the step that sets ran depends on the wait succeeding.
  token_internal::encode_event_wait(waiting->encoder(), &event, 1);
  waiting->encoder().dispatch([&] { ran = true; });
  auto later = queue.command_buffer();
  bool later_ran = false;
  later->encoder().dispatch([&] { later_ran = true; });
  // Committing succeeds even for the buffer that will throw; its failure shows up later in its
  // status and error text.
  ASSERT_TRUE(queue.commit(failing).ok());
  ASSERT_TRUE(queue.commit(waiting).ok());
  ASSERT_TRUE(queue.commit(later).ok());
  // Waiting for the last buffer is enough because the queue works in commit order, so the two
  // before it are settled by then. It also keeps ran and later_ran alive while the lambdas that
  // hold references to them may still run.
  later->wait_until_completed();
  EXPECT_EQ(failing->error_description(), "kernel failed");
  EXPECT_EQ(waiting->status(), NativeCommandBuffer::Status::Error);
  EXPECT_EQ(waiting->error_description(),
            "native decoder command buffer waited for an event value (1) that an earlier buffer "
            "never signalled");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(later_ran);
  // Still zero: neither the failed buffer nor the one that gave up waiting moved the event
  // forward.
  EXPECT_EQ(event.value(), 0u);
}

}  // namespace
}  // namespace kelvo_mlx_sys
