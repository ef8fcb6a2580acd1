// Decoder layers on the native session against the MLX reference layer: the attention block,
// the feed-forward block, the fused layer (float32 tight, float16 as float32 with every stored
// intermediate rounded to half), the fused layer against the unfused steps, the fused-kernel
// switches, and the caller's-encoder and no-wait forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "native_session_test_util.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

// Error budgets (absolute + relative to the reference value). Float32 differs from MLX only in
// the order of the 4-bit products' sums; float16 may in addition flip the rounding of one
// stored intermediate by one half ulp, which the following products carry along.
constexpr float kF32Abs = 1e-4f, kF32Rel = 1e-4f;
// For a reference value of 2 the float16 budget is 0.004 + 0.004 x 2 = 0.012, against 0.0003 for
// float32.
constexpr float kF16Abs = 4e-3f, kF16Rel = 4e-3f;

void expect_matches_reference(const std::vector<float>& got, const std::vector<float>& want,
                              bool f16, const std::string& what) {
  expect_close(got, want, f16 ? kF16Abs : kF32Abs, f16 ? kF16Rel : kF32Rel, what);
}

// These constants must agree with the ones the session's layer calls use, or the comparison would
// measure a parameter mismatch and not kernel error. The attention scale is 1 / sqrt(head_dim), so
// a head_dim of 16 gives 0.25.
ReferenceLayerParams reference_params(const ReferenceLayerShape& shape, bool f16) {
  ReferenceLayerParams p;
  p.eps = 1e-5f;
  p.rope_base = 10000.0f;
  p.rope_scale = 1.0f;
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(shape.head_dim));
  p.round_to_half = f16;
  return p;
}

// The parameter picks the session's stored type: true is float16, false float32. Each TEST_P below
// therefore runs once per type.
class NativeSessionLayer : public ::testing::TestWithParam<bool> {
 protected:
  bool f16() const { return GetParam(); }
  mx::Dtype type() const { return f16() ? mx::float16 : mx::float32; }
};

// Two layers over six tokens with a ring of four positions: the ring wraps, layer 1 uses the
// second K/V blocks, the first layer reads slot 0 and later layers work in place in slot 1.
TEST_P(NativeSessionLayer, TwoLayerDecoderMatchesMlxReference) {
  const FloatActivations float32_products(true);
  const ReferenceLayerShape shape = tiny_shape();
  Session s(shape, 2, f16());
  const TypedLayer l0(shape, 32, 100, type()), l1(shape, 32, 200, type());
  ReferenceDecoderLayer r0(shape, l0.ref, reference_params(shape, f16()), cpu());
  ReferenceDecoderLayer r1(shape, l1.ref, reference_params(shape, f16()), cpu());
  float worst = 0.0f;
  // Tokens 4 and 5 fall on ring positions 0 and 1 again, overwriting the two oldest tokens. Both
  // sides carry their K/V cache from one token to the next, so tokens must be fed in order.
  for (int32_t t = 0; t < 6; ++t) {
    // Inputs are rounded to half up front, so a float16 session and the float32 reference start
    // from identical values.
    const std::vector<float> x = half_rounded(random_floats(shape.hidden_dim, 300 + t));
    s.load(x, 0);
    LayerCall c0(s, l0), c1(s, l1);
    c0.at_position(t, shape.max_tokens);
    c1.at_position(t, shape.max_tokens);
    c1.layer = 1;
    // Layer 0 leaves its output in slot 1. Layer 1 reads it there and overwrites it, which is why
    // it must run second and why slot 1 holds the final result.
    c1.input_slot = 1;
    ASSERT_EQ(c0.layer_fused_exported(), 0) << mlx_kelvo_last_error();
    ASSERT_EQ(c1.layer_fused_exported(), 0) << mlx_kelvo_last_error();
    // Each reference layer advances its own cache, so step is called exactly once per layer and
    // token, and the result is kept for both checks below.
    const std::vector<float> want = r1.step(r0.step(x, t), t);
    // Only recorded as a test property, to show how much of the budget is used. The pass or fail
    // decision is made by the next check.
    worst = std::max(worst, max_abs_diff(s.slot(1), want));
    expect_matches_reference(s.slot(1), want, f16(), "token " + std::to_string(t));
    EXPECT_EQ(s.slot(0), f16() ? half_rounded(x) : x) << "slot 0 is only read";
  }
  RecordProperty("max_abs_diff", std::to_string(worst));
}

TEST_P(NativeSessionLayer, AttentionBlockAndItsHalvesMatchReference) {
  const FloatActivations float32_products(true);
  const ReferenceLayerShape shape = tiny_shape();
  // Two sessions with the same weights and inputs: one runs attention in a single call, the other
  // as prep followed by tail. Separate sessions keep their caches from mixing.
  Session whole(shape, 1, f16()), halves(shape, 1, f16());
  const TypedLayer l(shape, 32, 400, type());
  ReferenceDecoderLayer ref(shape, l.ref, reference_params(shape, f16()), cpu());
  for (int32_t t = 0; t < 3; ++t) {  // the ring (4) does not wrap: both forms agree bit for bit
    const std::vector<float> x = half_rounded(random_floats(shape.hidden_dim, 500 + t));
    whole.load(x, 0);
    halves.load(x, 0);
    LayerCall a(whole, l), b(halves, l);
    a.at_position(t, shape.max_tokens);
    b.at_position(t, shape.max_tokens);
    ASSERT_EQ(a.attention(), 0) << mlx_kelvo_last_error();
    // Prep must come before tail, which works on what prep left in the session.
    ASSERT_EQ(b.attention_prep(), 0) << mlx_kelvo_last_error();
    ASSERT_EQ(b.attention_tail(shape.hidden_dim), 0) << mlx_kelvo_last_error();
    expect_matches_reference(whole.slot(1), ref.attention_half(x, t), f16(),
                             "token " + std::to_string(t));
    // Bit-for-bit equality covers the stored state, not just the output slot, so a difference in
    // the cache shows up on the token that causes it.
    EXPECT_EQ(whole.state_bytes(), halves.state_bytes()) << "token " << t;
    // Width of the attention output, all heads side by side. It is read back at q_offset, so the
    // output has replaced the queries in scratch.
    const int32_t A = shape.n_heads * shape.head_dim;
    EXPECT_EQ(whole.scratch(a.q_offset, A), halves.scratch(b.q_offset, A)) << "attention output";
  }
}

TEST_P(NativeSessionLayer, FirstTokenAttendsOnlyToItself) {
  // With n = 1 each query head's output is the v row of its kv head, whatever the cache holds.
  const ReferenceLayerShape shape = tiny_shape();
  // One session gets three older tokens in its cache and the other stays empty. Any read beyond
  // the current token would make their outputs differ.
  Session dirty(shape, 1, f16()), clean(shape, 1, f16());
  const TypedLayer l(shape, 32, 450, type());
  for (int32_t t = 0; t < 3; ++t) {
    dirty.load(half_rounded(random_floats(shape.hidden_dim, 460 + t)), 0);
    LayerCall c(dirty, l);
    c.at_position(t, shape.max_tokens);
    ASSERT_EQ(c.attention(), 0);
  }
  const std::vector<float> x = half_rounded(random_floats(shape.hidden_dim, 470));
  dirty.load(x, 0);
  clean.load(x, 0);
  // Neither call goes through at_position, so both attend to a single token. Softmax over one
  // score is 1, which reduces the output to that token's v row.
  LayerCall a(dirty, l), b(clean, l);
  // Storage position 0 held an older token; the new one replaces it and is all n = 1 reads.
  a.write_idx = b.write_idx = 0;
  ASSERT_EQ(a.attention(), 0);
  ASSERT_EQ(b.attention(), 0);
  // Exact equality is right here: both sessions run the same kernels on the same values, so a
  // tolerance would only hide a read of stale cache entries.
  EXPECT_EQ(dirty.slot(1), clean.slot(1));
}

TEST_P(NativeSessionLayer, FeedForwardBlocksMatchReference) {
  const FloatActivations float32_products(true);
  const ReferenceLayerShape shape = tiny_shape();
  Session s(shape, 1, f16());
  const TypedLayer l(shape, 32, 600, type());
  ReferenceDecoderLayer ref(shape, l.ref, reference_params(shape, f16()), cpu());
  // h is the residual and xn the input of the feed-forward products. They are different vectors,
  // so swapping them would change the result.
  const std::vector<float> h = half_rounded(random_floats(shape.hidden_dim, 601));
  const std::vector<float> xn = half_rounded(random_floats(shape.hidden_dim, 602));
  // The call keeps only a pointer to this array, so it has to outlive every ffn call that uses it.
  mx::array x = s.typed_array(xn);

  // From an array: slot 0 is the residual, slot 1 the output.
  s.load(h, 0);
  LayerCall c(s, l);
  c.ffn_x = &x;
  ASSERT_EQ(c.ffn(), 0) << mlx_kelvo_last_error();
  // Kept as the exact baseline for the two variants below, which may change where data lives but
  // not a single bit of the result.
  const std::vector<float> from_input = s.slot(1);
  expect_matches_reference(from_input, ref.ffn_from_input(xn, h), f16(), "ffn from input");
  EXPECT_EQ(s.slot(0), h);

  // The activation in a region of its own gives the same result as over the gate region.
  c.gate_offset = 0;
  // Three separate regions of ffn_dim values each: with an ffn_dim of 64 they start at 0, 64 and
  // 128 and end at 192. Scratch must hold three times ffn_dim for this layout.
  c.up_offset = shape.ffn_dim;
  c.act_offset = 2 * shape.ffn_dim;
  ASSERT_EQ(c.ffn(), 0) << mlx_kelvo_last_error();
  EXPECT_EQ(s.slot(1), from_input);
  // Starts again from the default offsets. This also drops the input pointer, so it must be set
  // once more.
  c = LayerCall(s, l);
  c.ffn_x = &x;

  // In place in slot 1: slot 1 + FFN(x).
  s.load(h, 1);
  // The residual is now read from the slot that receives the output, so it must be consumed before
  // it is overwritten.
  c.input_slot = c.output_slot = 1;
  ASSERT_EQ(c.ffn(), 0);
  EXPECT_EQ(s.slot(1), from_input);

  // From the slot, with the FFN norm and multiplier.
  s.load(h, 0);
  // Only the input moves back to slot 0. The output stays in slot 1, where the check reads it.
  c.input_slot = 0;
  // This form takes its input from the slot and applies the norm and multiplier itself, so h
  // serves as both input and residual and the reference is ffn_half.
  ASSERT_EQ(c.ffn_rms_ada(), 0) << mlx_kelvo_last_error();
  expect_matches_reference(s.slot(1), ref.ffn_half(h), f16(), "ffn rms ada");
}

// No reference layer and no tolerance here: the fused call must leave exactly the bytes that
// attention followed by the feed-forward block leaves. Six tokens take the comparison past the
// point where the ring wraps.
TEST_P(NativeSessionLayer, FusedLayerEqualsTheUnfusedSteps) {
  const ReferenceLayerShape shape = tiny_shape();
  Session fused(shape, 1, f16()), steps(shape, 1, f16());
  const TypedLayer l(shape, 32, 700, type());
  for (int32_t t = 0; t < 6; ++t) {
    const std::vector<float> x = half_rounded(random_floats(shape.hidden_dim, 710 + t));
    fused.load(x, 0);
    steps.load(x, 0);
    LayerCall a(fused, l), b(steps, l);
    a.at_position(t, shape.max_tokens);
    b.at_position(t, shape.max_tokens);
    ASSERT_EQ(a.layer_fused_exported(), 0) << mlx_kelvo_last_error();
    ASSERT_EQ(b.attention(), 0) << mlx_kelvo_last_error();
    // Attention has written its result to slot 1, so the second half has to start there. Left at
    // slot 0 it would skip the attention block.
    b.input_slot = 1;
    ASSERT_EQ(b.ffn_rms_ada(), 0) << mlx_kelvo_last_error();
    EXPECT_EQ(fused.state_bytes(), steps.state_bytes()) << "token " << t;
  }
}

// Three ways to run the same two layers: one waited call per layer, both layers in one
// caller-owned buffer, and two calls without waiting. The final session bytes must be identical.
TEST_P(NativeSessionLayer, CallersEncoderAndNoWaitGiveTheSameLayer) {
  const ReferenceLayerShape shape = tiny_shape();
  Session own(shape, 2, f16()), appended(shape, 2, f16()), nowait(shape, 2, f16());
  const TypedLayer l0(shape, 32, 800, type()), l1(shape, 32, 801, type());
  const std::vector<float> x = half_rounded(random_floats(shape.hidden_dim, 802));
  for (Session* s : {&own, &appended, &nowait}) s->load(x, 0);
  // Builds the two chained calls for a session, with layer 1 reading the slot layer 0 wrote. All
  // three sessions thus run with the same arguments.
  const auto calls = [&](Session& s) {
    LayerCall c0(s, l0), c1(s, l1);
    c1.layer = 1;
    c1.input_slot = 1;
    return std::pair{c0, c1};
  };
  auto [o0, o1] = calls(own);
  ASSERT_EQ(o0.layer_fused_exported(), 0);
  ASSERT_EQ(o1.layer_fused_exported(), 0);

  // Appended to a caller's encoder: nothing runs until the caller commits.
  auto [a0, a1] = calls(appended);
  // Snapshot taken before encoding, to prove that the two calls below only record work.
  const std::vector<uint8_t> before = appended.state_bytes();
  // The buffer comes from the session's own queue, so it is ordered with any other work on that
  // session.
  NativeCommandQueue* queue = native_session_queue(appended.handle);
  auto buffer = queue->command_buffer();
  // With a caller's encoder the wait flag has no effect: the call returns although nothing has
  // been committed yet.
  ASSERT_EQ(a0.layer_fused(true, &buffer->encoder()), 0) << mlx_kelvo_last_error();
  ASSERT_EQ(a1.layer_fused(true, &buffer->encoder()), 0) << mlx_kelvo_last_error();
  EXPECT_EQ(appended.state_bytes(), before);
  ASSERT_TRUE(queue->commit(buffer).ok());
  buffer->wait_until_completed();
  EXPECT_EQ(appended.state_bytes(), own.state_bytes());

  // Layer 1 may be submitted before layer 0 has finished. The in-order queue is what makes it see
  // layer 0's output.
  auto [n0, n1] = calls(nowait);
  ASSERT_EQ(n0.layer_fused(false), 0);
  ASSERT_EQ(n1.layer_fused(false), 0);
  // The session's bytes may only be read once both layers have run, and neither call has waited.
  native_session_wait_idle(nowait.handle);
  EXPECT_EQ(nowait.state_bytes(), own.state_bytes());
}

TEST_P(NativeSessionLayer, SequentialSoftmaxSwitchAgreesWithinHalfPrecision) {
  const ReferenceLayerShape shape = tiny_shape();
  Session on(shape, 1, f16()), off(shape, 1, f16());
  const TypedLayer l(shape, 32, 900, type());
  // Each session keeps its own cache, so differences between the two softmax forms can carry over
  // into later tokens. The fifth token also wraps the ring.
  for (int32_t t = 0; t < 5; ++t) {
    const std::vector<float> x = half_rounded(random_floats(shape.hidden_dim, 901 + t));
    on.load(x, 0);
    off.load(x, 0);
    LayerCall a(on, l), b(off, l);
    a.at_position(t, shape.max_tokens);
    b.at_position(t, shape.max_tokens);
    ASSERT_EQ(a.layer_fused_exported(), 0);
    {
      // The switch is read during the call, so it is set around this one only and the other
      // session keeps the default.
      ScopedEnv env(kSwitchParallelAttentionSoftmax, "off");
      ASSERT_EQ(b.layer_fused_exported(), 0);
    }
    // The two forms may round differently, so the half-precision budget applies to both types.
    expect_close(off.slot(1), on.slot(1), kF16Abs, kF16Rel, "token " + std::to_string(t));
  }
}

INSTANTIATE_TEST_SUITE_P(NativeSession, NativeSessionLayer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "f16" : "f32"; });

// The fused kernels exist for float16, group 64 and widths that are multiples of 1024.
TEST(NativeSessionLayerSwitches, EachFusedSwitchAgreesWithTheGeneralKernels) {
  ReferenceLayerShape shape;
  // 8 heads x 128 = 1024, hidden is 1024 and ffn 2048, so each width is a multiple of 1024.
  // Together with group 64 and float16 this makes the fused kernels eligible.
  shape.n_heads = 8;
  shape.n_kv_heads = 2;
  shape.head_dim = 128;
  shape.hidden_dim = 1024;
  shape.ffn_dim = 2048;
  shape.max_tokens = 4;
  const TypedLayer l(shape, 64, 1000, mx::float16);
  ReferenceDecoderLayer ref(shape, l.ref, reference_params(shape, true), cpu());
  const std::vector<float> x0 = half_rounded(random_floats(shape.hidden_dim, 1001));
  const std::vector<float> x1 = half_rounded(random_floats(shape.hidden_dim, 1002));
  // The first step must run even though the second token is the one compared with the reference,
  // since token 1 attends to the K/V that token 0 stores.
  const std::vector<float> want0 = ref.step(x0, 0);
  const std::vector<float> want1 = ref.step(x1, 1);

  Session plain(shape, 1, true);
  // Outputs of the general kernels for both tokens, the baseline for every row below.
  std::vector<std::vector<float>> plain_out;
  for (auto [x, t] : {std::pair{x0, 0}, std::pair{x1, 1}}) {
    plain.load(x, 0);
    LayerCall c(plain, l);
    c.at_position(t, shape.max_tokens);
    ASSERT_EQ(c.layer_fused_exported(), 0) << mlx_kelvo_last_error();
    plain_out.push_back(plain.slot(1));
  }
  expect_matches_reference(plain_out[1], want1, true, "general kernels");

  struct Row {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
  };
  // Each switch is tried alone, then all together. The rope table is on by default, so the variant
  // without it needs an explicit "0".
  const Row rows[] = {
      {"fused q/k/v", {{kSwitchFusedQ4Qkv, "1"}}},
      {"fused projection and residual", {{kSwitchFusedQ4Residual, "yes"}}},
      {"fused gate/up/silu", {{kSwitchFusedQ4GateUp, "on"}}},
      {"fused norm and multiplier", {{kSwitchFusedFfnRmsAda, "true"}}},
      {"fused rope and kv write with table", {{kSwitchFusedRopeKv, "1"}}},
      {"fused rope and kv write without table",
       {{kSwitchFusedRopeKv, "1"}, {kSwitchRopeTable, "0"}}},
      {"everything fused",
       {{kSwitchFusedQ4Qkv, "1"},
        {kSwitchFusedQ4Residual, "1"},
        {kSwitchFusedQ4GateUp, "1"},
        {kSwitchFusedFfnRmsAda, "1"},
        {kSwitchFusedRopeKv, "1"}}},
  };
  for (const Row& row : rows) {
    // The guards must live through both tokens, because the switches are read on each layer call.
    // They end with the row, so the next one starts from the defaults.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto [name, value] : row.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    // A new session per row, so token 0 starts with an empty cache and no state comes from another
    // switch setting.
    Session s(shape, 1, true);
    int32_t t = 0;
    for (const std::vector<float>* x : {&x0, &x1}) {
      s.load(*x, 0);
      LayerCall c(s, l);
      c.at_position(t, shape.max_tokens);
      ASSERT_EQ(c.layer_fused_exported(), 0) << row.what << ": " << mlx_kelvo_last_error();
      // Checked against the general kernels on each token, and after the loop against the
      // reference on the last one. The first shows the effect of the switch, the second the total
      // error.
      expect_close(s.slot(1), plain_out[t], kF16Abs, kF16Rel,
                   std::string(row.what) + " token " + std::to_string(t));
      ++t;
    }
    expect_matches_reference(s.slot(1), want1, true, row.what);
  }
}

TEST(NativeSessionLayerSwitches, KernelSelectionFollowsTypeShapeAndSwitches) {
  // H, F, A multiples of 1024 with all groups 64 and float16: the group-64 path.
  ReferenceLayerShape big;
  // 32 heads x 128 = 4096, hidden 3072 and ffn 9216 are 4, 3 and 9 times 1024.
  big.n_heads = 32;
  big.n_kv_heads = 8;
  big.head_dim = 128;
  big.hidden_dim = 3072;
  big.ffn_dim = 9216;
  big.max_tokens = 2;
  ReferenceLayerShape odd = big;  // 2560: a multiple of 512, not of 1024
  // 2560 is 2.5 x 1024. This one width is enough to take the whole layer off the group-64 path,
  // although the heads and ffn still qualify.
  odd.hidden_dim = 2560;
  Session big16(big, 1, true), big32(big, 1, false), odd_h(odd, 1, true);
  // Passes one group size for all five group arguments, so a row is either entirely group 64 or
  // entirely group 32.
  const auto names = [](const Session& s, int32_t g) {
    return native_session_layer_kernel_names(s.handle, g, g, g, g, g);
  };
  // Compares whole names. This matters because the sequential and the parallel softmax kernels
  // share a long prefix.
  const auto has = [](const std::vector<std::string>& v, const std::string& name) {
    return std::find(v.begin(), v.end(), name) != v.end();
  };
  // The full list in dispatch order with every switch at its default: norm, q/k/v, two ropes, two
  // K/V writes, attention, output projection, residual; then norm, multiplier, gate, up,
  // activation, down, residual. The order and the repeats are compared too.
  const std::vector<std::string> plain = {"mlx_kelvo_rms_norm_f16_kernel",
                                          "mlx_kelvo_q4_affine_matvec64_f16_kernel",
                                          "mlx_kelvo_q4_affine_matvec64_f16_kernel",
                                          "mlx_kelvo_q4_affine_matvec64_f16_kernel",
                                          "mlx_kelvo_rope_scratch_f16_kernel",
                                          "mlx_kelvo_rope_scratch_f16_kernel",
                                          "mlx_kelvo_write_kv_f16_kernel",
                                          "mlx_kelvo_write_kv_f16_kernel",
                                          "mlx_kelvo_attention_scratch_f16_parallel_softmax_kernel",
                                          "mlx_kelvo_q4_affine_matvec64_f16_kernel",
                                          "mlx_kelvo_residual_f16_kernel",
                                          "mlx_kelvo_rms_norm_f16_kernel",
                                          "mlx_kelvo_mul_scratch_array_f16_kernel",
                                          "mlx_kelvo_q4_affine_matvec64_f16_kernel",
                                          "mlx_kelvo_q4_affine_matvec64_f16_kernel",
                                          "mlx_kelvo_silu_mul_f16_kernel",
                                          "mlx_kelvo_q4_affine_matvec64_f16_kernel",
                                          "mlx_kelvo_residual_f16_kernel"};
  EXPECT_EQ(names(big16, 64), plain);

  struct Row {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    const Session* session;
    int32_t group;
    // Names that must appear at least once, and names that must not appear anywhere in the list.
    // An absent residual kernel therefore means that both residual additions were fused.
    std::vector<std::string> present, absent;
  };
  // The rows cover three rules: the fused 4-bit switches need float16, group 64 and widths in
  // multiples of 1024; the rope table exists for float16 only; the fused norm and the fused rope
  // write also apply to float32.
  const Row rows[] = {
      {"fused q/k/v on the group-64 path",
       {{kSwitchFusedQ4Qkv, "1"}},
       &big16,
       64,
       {"mlx_kelvo_q4_qkv_affine64_f16_kernel"},
       {}},
      {"H 2560 ignores the fused 4-bit switches",
       {{kSwitchFusedQ4Qkv, "1"}, {kSwitchFusedQ4Residual, "1"}, {kSwitchFusedQ4GateUp, "1"}},
       &odd_h,
       64,
       {"mlx_kelvo_q4_affine_matvec_f16_kernel"},
       {"mlx_kelvo_q4_qkv_affine64_f16_kernel", "mlx_kelvo_q4_affine_matvec64_f16_kernel",
        "mlx_kelvo_q4_gate_up_silu64_f16_kernel",
        "mlx_kelvo_q4_affine_matvec64_residual_f16_kernel"}},
      {"group 32 ignores them too",
       {{kSwitchFusedQ4GateUp, "1"}},
       &big16,
       32,
       {"mlx_kelvo_q4_affine_matvec_f16_kernel"},
       {"mlx_kelvo_q4_gate_up_silu64_f16_kernel"}},
      {"float32 never takes them",
       {{kSwitchFusedQ4Residual, "1"}},
       &big32,
       64,
       {"mlx_kelvo_q4_affine_matvec_f32_kernel", "mlx_kelvo_attention_scratch_f32_kernel"},
       {"mlx_kelvo_q4_affine_matvec64_residual_f16_kernel"}},
      {"projection residual and gate-up",
       {{kSwitchFusedQ4Residual, "on"}, {kSwitchFusedQ4GateUp, "yes"}},
       &big16,
       64,
       {"mlx_kelvo_q4_affine_matvec64_residual_f16_kernel",
        "mlx_kelvo_q4_gate_up_silu64_f16_kernel"},
       {"mlx_kelvo_residual_f16_kernel", "mlx_kelvo_silu_mul_f16_kernel"}},
      {"rope with the KV write uses the table by default",
       {{kSwitchFusedRopeKv, "1"}},
       &big16,
       64,
       {"mlx_kelvo_rope_table_f32_kernel", "mlx_kelvo_rope_qk_write_kv_fused_f16_table_kernel"},
       {"mlx_kelvo_write_kv_f16_kernel"}},
      {"table off",
       {{kSwitchFusedRopeKv, "1"}, {kSwitchRopeTable, "off"}},
       &big16,
       64,
       {"mlx_kelvo_rope_qk_write_kv_fused_f16_kernel"},
       {"mlx_kelvo_rope_table_f32_kernel"}},
      {"float32 has no table",
       {{kSwitchFusedRopeKv, "1"}, {kSwitchRopeTable, "1"}},
       &big32,
       64,
       {"mlx_kelvo_rope_qk_write_kv_fused_f32_kernel"},
       {"mlx_kelvo_rope_table_f32_kernel"}},
      {"sequential softmax",
       {{kSwitchParallelAttentionSoftmax, "0"}},
       &big16,
       64,
       {"mlx_kelvo_attention_scratch_f16_kernel"},
       {"mlx_kelvo_attention_scratch_f16_parallel_softmax_kernel"}},
      {"norm with multiplier",
       {{kSwitchFusedFfnRmsAda, "true"}},
       &big32,
       64,
       {"mlx_kelvo_rms_norm_mul_f32_kernel"},
       {"mlx_kelvo_mul_scratch_array_f32_kernel"}},
      {"an unrecognised word keeps the default",
       {{kSwitchFusedQ4Qkv, "TRUE"}},
       &big16,
       64,
       {},
       {"mlx_kelvo_q4_qkv_affine64_f16_kernel"}},
  };
  for (const Row& row : rows) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto [name, value] : row.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const std::vector<std::string> got = names(*row.session, row.group);
    for (const std::string& name : row.present)
      EXPECT_TRUE(has(got, name)) << row.what << ": " << name;
    for (const std::string& name : row.absent)
      EXPECT_FALSE(has(got, name)) << row.what << ": " << name;
  }
  EXPECT_EQ(names(big16, 64), plain) << "switches are read on every call";
}

TEST(NativeSessionLayerSwitches, FusedSwitchesAreIgnoredOffTheGroup64Path) {
  // Float32 never takes the fused 4-bit kernels (they exist for float16 only): with the
  // switches on, the result is bit for bit the general one.
  const ReferenceLayerShape shape = tiny_shape();
  const TypedLayer l(shape, 32, 1100, mx::float32);
  const std::vector<float> x = random_floats(shape.hidden_dim, 1101);
  Session plain(shape, 1, false), switched(shape, 1, false);
  plain.load(x, 0);
  switched.load(x, 0);
  // The plain layer must run before the guards below are created, since they stay in force until
  // the end of the test.
  ASSERT_EQ(LayerCall(plain, l).layer_fused_exported(), 0);
  ScopedEnv a(kSwitchFusedQ4Qkv, "1"), b(kSwitchFusedQ4Residual, "1"), c(kSwitchFusedQ4GateUp, "1");
  ASSERT_EQ(LayerCall(switched, l).layer_fused_exported(), 0) << mlx_kelvo_last_error();
  // Compares the whole state, so a switch that changed only the cache and not the output would be
  // caught as well.
  EXPECT_EQ(switched.state_bytes(), plain.state_bytes());
}

}  // namespace
}  // namespace kelvo_mlx_sys
