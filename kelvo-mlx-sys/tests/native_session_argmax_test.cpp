// Greedy token selection: the host argmax's tie and NaN rules, 4-bit logits of a scratch vector
// against MLX, the logits buffer's growth and reuse, and the checks in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "native_session_test_util.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

TEST(NativeSessionArgmax, HostArgmaxTakesTheFirstStrictMaximum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* what;
    std::vector<float> logits;
    int32_t id;
    // The index moves only on a strictly greater logit, and a comparison with NaN is false. In
    // {nan, 1, 9} neither 1 nor 9 replaces index 0; in {1, nan, 3, nan, 2} the NaNs are passed
    // over and 3 > 1 gives index 2.
    float value;  // NaN: expect NaN
  };
  const Row rows[] = {
      {"equal maxima at 3 and 7", {0, 1, 2, 5, 4, 3, 2, 5, 1}, 3, 5},
      {"all equal", {2, 2, 2, 2}, 0, 2},
      {"single", {-7}, 0, -7},
      // A non-finite logit anywhere makes the value NaN, the mark of a broken model's output; the
      // index is chosen as before.
      {"NaN in the middle never wins", {1, nan, 3, nan, 2}, 2, nan},
      {"NaN first is never replaced", {nan, 1, 9}, 0, nan},
      {"infinities", {-inf, -inf, inf, 3}, 2, nan},
      {"all minus infinity", {-inf, -inf}, 0, nan},
      {"largest finite", {-3.4e38f, 3.4e38f}, 1, 3.4e38f},
  };
  for (const Row& row : rows) {
    // No row expects index -1 or value 0, so an output that was never written shows up as a
    // mismatch.
    int32_t id = -1;
    float value = 0;
    native_session_cpu_argmax(row.logits.data(), static_cast<int32_t>(row.logits.size()), &id,
                              &value);
    EXPECT_EQ(id, row.id) << row.what;
    // NaN is not equal to itself, so EXPECT_EQ would fail even on the right answer.
    if (std::isnan(row.value)) {
      EXPECT_TRUE(std::isnan(value)) << row.what;
    } else {
      EXPECT_EQ(value, row.value) << row.what;
    }
  }
}

// The parameter picks the session's element type, true for float16 and false for float32, and with
// it the tolerances.
class NativeSessionGreedy : public ::testing::TestWithParam<bool> {};

// The norm step leaves the normed hidden of slot 1 at scratch offset 0, and the argmax step reads
// its input from there, so the norm must run first. The CPU reference repeats both steps on the
// same numbers.
TEST_P(NativeSessionGreedy, LogitsOfTheNormedHiddenMatchMlxAndTheBufferGrowsOnly) {
  const FloatActivations float32_products(true);
  const bool f16 = GetParam();
  const ReferenceLayerShape shape = tiny_shape();
  Session s(shape, 1, f16);
  const int32_t H = shape.hidden_dim;
  ReferenceLayerParams params;
  params.round_to_half = f16;
  const ReferenceLayerWeights no_layer;  // only the norm and the head are used
  ReferenceDecoderLayer ref(shape, no_layer, params, cpu());
  // Values already rounded to half are exact in both element types, so the session and the
  // reference start from identical inputs in either mode.
  const std::vector<float> h = half_rounded(random_floats(H, 1, -2.0f, 2.0f));
  const std::vector<float> norm_w = half_rounded(random_floats(H, 2, 0.5f, 1.5f));
  s.load(h, 1);
  mx::array w = s.typed_array(norm_w);
  ASSERT_EQ(mlx_kelvo_decoder_session_rms_norm_hidden(s.handle, &w, 1, 1e-5f, 0, &s.stream), 0);
  const std::vector<float> normed = ref.rms_norm(h, to_mx(norm_w, {H}));

  struct Step {
    int32_t vocab;
    int32_t capacity_after;
    bool same_buffer;
  };
  // The capacity follows the largest vocabulary so far, without rounding up: 50 allocates 50, 20
  // and then 50 fit into it and keep the pointer, and 80 grows it to 80. A step that grows the
  // buffer makes no claim about the pointer, since an allocator may hand out the same address
  // again.
  const Step steps[] = {{50, 50, false}, {20, 50, true}, {50, 50, true}, {80, 80, false}};
  const float* previous = nullptr;
  for (const Step& step : steps) {
    const ReferenceQ4Matrix head_ref = make_reference_q4_matrix(step.vocab, H, 32, 3, cpu());
    const TypedQ4 head(head_ref, s.type());
    int32_t id = -1;
    float value = 0;
    ASSERT_EQ(mlx_kelvo_decoder_session_q4_argmax_scratch(&id, &value, s.handle, &head.w, &head.s,
                                                          &head.b, H, step.vocab, 32, 0, &s.stream),
              0)
        << mlx_kelvo_last_error();
    const std::vector<float> want = ref.q4_logits(normed, head_ref);
    const NativeSessionView v = s.view();
    EXPECT_EQ(v.capacities.logits_elements, step.capacity_after);
    // Logits are stored as 4-byte floats even in a float16 session, so 50 elements take 200 bytes
    // in both modes.
    EXPECT_EQ(v.capacities.logits, static_cast<size_t>(step.capacity_after) * 4);
    if (step.same_buffer) {
      EXPECT_EQ(v.logits, previous) << "vocab " << step.vocab;
    }
    previous = v.logits;
    // Only the first vocab entries belong to this step. With vocab 20 in a buffer of 50, the other
    // 30 are not part of its result.
    const std::vector<float> got(v.logits, v.logits + step.vocab);
    expect_close(got, want, f16 ? 4e-3f : 1e-5f, f16 ? 4e-3f : 1e-5f, "logits");
    int32_t want_id;
    float want_value;
    // The expected choice is recomputed from the session's own logits, not from the reference, so
    // kernel rounding plays no part and index and value can be compared exactly.
    native_session_cpu_argmax(got.data(), step.vocab, &want_id, &want_value);
    EXPECT_EQ(id, want_id);
    EXPECT_EQ(value, want_value);
    // The choice is MLX's unless two logits are closer than the error budget.
    const auto best = std::max_element(want.begin(), want.end());
    // The bound is twice the logit tolerance, because the chosen logit and the true best can each
    // be off by one tolerance: 4e-3 + 4e-3 = 8e-3 for float16.
    EXPECT_NEAR(want[id], *best, f16 ? 8e-3f : 2e-5f);
  }
}

INSTANTIATE_TEST_SUITE_P(NativeSession, NativeSessionGreedy, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "f16" : "f32"; });

TEST(NativeSessionGreedyWide, Group64LogitsKernelMatchesMlx) {
  // float16, group 64 and a width that is a multiple of 1024 take the group-64 logits kernel.
  ReferenceLayerShape shape = tiny_shape();
  shape.hidden_dim = 1024;
  shape.ffn_dim = 1024;
  Session s(shape, 1, true);
  const std::vector<float> x = half_rounded(random_floats(1024, 31));
  const std::vector<uint16_t> bits = to_half(x);
  // The input goes straight into the scratch, with no norm step. Offsets in the call count
  // elements, so element 512 of a float16 scratch starts at byte 1024.
  std::memcpy(static_cast<char*>(s.view().scratch) + 2 * 512, bits.data(), bits.size() * 2);
  const ReferenceQ4Matrix head_ref = make_reference_q4_matrix(300, 1024, 64, 32, cpu());
  const TypedQ4 head(head_ref, mx::float16);
  int32_t id = -1;
  float value = 0;
  ASSERT_EQ(mlx_kelvo_decoder_session_q4_argmax_scratch(&id, &value, s.handle, &head.w, &head.s,
                                                        &head.b, 1024, 300, 64, 512, &s.stream),
            0)
      << mlx_kelvo_last_error();
  ReferenceLayerWeights unused;
  ReferenceDecoderLayer ref(shape, unused, ReferenceLayerParams{}, cpu());
  const std::vector<float> want = ref.q4_logits(x, head_ref);
  // The view is taken again because the call sizes the logits buffer; a pointer read before it
  // could be out of date.
  const float* logits = s.view().logits;
  expect_close(std::vector<float>(logits, logits + 300), want, 1e-4f, 1e-4f, "logits");
  // This asks for the reference's exact index, which holds only while the two best logits are
  // further apart than the error. Other input values could break it without any kernel being
  // wrong.
  EXPECT_EQ(id, std::max_element(want.begin(), want.end()) - want.begin());
}

// Member order matters: lazy is built from head.s, so head has to be declared first.
struct ArgmaxInputs {
  Session s{tiny_shape(), 1, true};
  TypedQ4 head{make_reference_q4_matrix(10, 64, 32, 9, cpu()), mx::float16};
  mx::array f32 = to_mx(random_floats(640, 1), {10, 64});
  // Taking every second of 4 columns gives 10 x 2 values, the 64 / 32 = 2 groups per row that the
  // head needs. Element type and size are therefore right, and only the layout is wrong.
  mx::array strided = mx::slice(mx::astype(to_mx(random_floats(40, 2), {10, 4}), mx::float16),
                                {0, 0}, {10, 4}, {1, 2});
  mx::array lazy = mx::add(head.s, head.s);
  int32_t id = -5;
  float value = -5.0f;
  // The lazy array is left out on purpose: evaluating it would make it a valid argument, and its
  // row would no longer fail.
  ArgmaxInputs() { mx::eval({f32, strided}); }
};

TEST(NativeSessionArgmaxChecks, InOrderAndOutputsUntouched) {
  struct Call {
    // The defaults describe the valid 10 x 64 head with group 32, so a row states only what it
    // breaks. Rows that break two things show which check comes first.
    bool null_id = false, null_value = false, no_session = false, null_stream = false;
    NativeArray w = nullptr, s = nullptr, b = nullptr;
    int32_t d = 64, v = 10, g = 32, offset = 0;
  };
  struct Row {
    const char* what;
    std::function<void(Call&, ArgmaxInputs&)> change;
    const char* message;
  };
  const Row rows[] = {
      {"null id",
       [](Call& c, ArgmaxInputs&) {
         c.null_id = true;
         c.no_session = true;
       },
       "native decoder session q4 argmax received null output"},
      {"null value", [](Call& c, ArgmaxInputs&) { c.null_value = true; },
       "native decoder session q4 argmax received null output"},
      {"null session",
       [](Call& c, ArgmaxInputs&) {
         c.no_session = true;
         c.d = 0;
       },
       "native decoder session q4 argmax received null session"},
      {"D 100 with G 64",
       [](Call& c, ArgmaxInputs&) {
         // 100 is not a multiple of 64; the remainder is 36.
         c.d = 100;
         c.g = 64;
       },
       "invalid native decoder session q4 argmax dimensions"},
      {"G 8: not a product group", [](Call& c, ArgmaxInputs&) { c.g = 8; },
       "invalid native decoder session q4 argmax dimensions"},
      {"negative offset",
       [](Call& c, ArgmaxInputs&) {
         c.offset = -1;
         c.w = nullptr;
       },
       "invalid native decoder session q4 argmax dimensions"},
      {"null biases",
       [](Call& c, ArgmaxInputs& in) {
         // Offset 400 would also run past the scratch, so the message shows that null arrays are
         // found before the range is checked. The next row is one element too far: 321 + 64 = 385,
         // against 3 * 128 = 384.
         c.b = nullptr;
         c.offset = 400;
       },
       "expected a non-empty mlx_array"},
      {"past the scratch", [](Call& c, ArgmaxInputs&) { c.offset = 3 * 128 - 63; },
       "native decoder session q4 argmax scratch range exceeds buffer"},
      {"float16 weight", [](Call& c, ArgmaxInputs& in) { c.w = &in.head.s; },
       "native decoder session q4 argmax requires uint32 packed weights"},
      {"float32 scales", [](Call& c, ArgmaxInputs& in) { c.s = &in.f32; },
       "native decoder session q4 argmax dtype mismatch"},
      {"strided biases", [](Call& c, ArgmaxInputs& in) { c.b = &in.strided; },
       "native decoder session q4 argmax requires row-contiguous arrays"},
      {"more rows than the matrix", [](Call& c, ArgmaxInputs&) { c.v = 11; },
       "native decoder session q4 argmax array size mismatch"},
      {"lazy scales", [](Call& c, ArgmaxInputs& in) { c.s = &in.lazy; },
       "native decoder session q4 argmax requires evaluated buffers"},
      {"null stream", [](Call& c, ArgmaxInputs&) { c.null_stream = true; },
       "expected a non-empty mlx_stream"},
  };
  for (const Row& row : rows) {
    // Each row gets its own session and outputs, so nothing carries over from the row before.
    ArgmaxInputs in;
    Call c;
    c.w = &in.head.w;
    c.s = &in.head.s;
    c.b = &in.head.b;
    row.change(c, in);
    const int rc = mlx_kelvo_decoder_session_q4_argmax_scratch(
        c.null_id ? nullptr : &in.id, c.null_value ? nullptr : &in.value,
        c.no_session ? mlx_kelvo_decoder_session_{} : in.s.handle, c.w, c.s, c.b, c.d, c.v, c.g,
        c.offset, c.null_stream ? nullptr : &in.s.stream);
    EXPECT_EQ(rc, 1) << row.what;
    EXPECT_EQ(mlx_kelvo_last_error(), row.message) << row.what;
    // Both outputs start at -5, so any write by a refused call would be seen.
    EXPECT_EQ(in.id, -5) << row.what;
    EXPECT_EQ(in.value, -5.0f) << row.what;
  }
}

TEST(NativeSessionArgmaxChecks, RefusedCallKeepsTheLogitsBuffer) {
  ArgmaxInputs in;
  ASSERT_EQ(mlx_kelvo_decoder_session_q4_argmax_scratch(&in.id, &in.value, in.s.handle, &in.head.w,
                                                        &in.head.s, &in.head.b, 64, 10, 32, 0,
                                                        &in.s.stream),
            0);
  const NativeSessionView before = in.s.view();
  // The view holds only a pointer into the session's buffer, so the values are copied now;
  // otherwise the last check would compare the buffer with itself.
  const std::vector<float> logits(before.logits, before.logits + 10);
  EXPECT_EQ(
      mlx_kelvo_decoder_session_q4_argmax_scratch(&in.id, &in.value, in.s.handle, &in.head.w,
                                                  &in.f32, &in.head.b, 64, 10, 32, 0, &in.s.stream),
      1);
  const NativeSessionView after = in.s.view();
  EXPECT_EQ(after.logits, before.logits);
  EXPECT_EQ(after.capacities.logits_elements, 10);
  EXPECT_EQ(std::vector<float>(after.logits, after.logits + 10), logits);
}

}  // namespace
}  // namespace kelvo_mlx_sys
