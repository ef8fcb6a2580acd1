// Session steps that move data: hidden load, token embedding, hidden RMS norm, scratch copy.
// Results against MLX; every check in its order with its text; a refused step changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native_session_test_util.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

// Drives four session steps in two ways: value tests in float32 and float16, and tables of refused
// calls on a float16 session. The value tests fill a hidden slot, run a step, then read the slot
// or scratch back and compare it with values worked out on the side. The tables give run_rows a
// callable and its message; it builds new StepInputs per row, makes the call and compares session
// bytes before and after. Many rows break a later condition as well, so the message shows which
// check comes first. kH has to equal tiny_shape().hidden_dim.
constexpr int32_t kH = 64;

// The parameter picks the session's element type, so each TEST_P body runs once per type: false is
// float32, true is float16.
class NativeSessionSteps : public ::testing::TestWithParam<bool> {
 protected:
  bool f16() const { return GetParam(); }
};

TEST_P(NativeSessionSteps, LoadHiddenIntoSlotOneLeavesSlotZero) {
  Session s(tiny_shape(), 1, f16());
  // Values are rounded to half first, so a float16 session holds them without loss and the slots
  // can be compared with exact equality in both types.
  const std::vector<float> a = half_rounded(random_floats(kH, 1));
  const std::vector<float> b = half_rounded(random_floats(kH + 1, 2));
  s.load(a, 0);
  // The native step accepts H + 1 elements and copies the first H.
  mx::array longer = s.typed_array(b);
  ASSERT_EQ(mlx_kelvo_decoder_session_load_hidden(s.handle, &longer, 1, &s.stream), 0);
  // Slot 0 ends where slot 1 starts in the hidden buffer, so this also catches a copy that begins
  // too early.
  EXPECT_EQ(s.slot(0), a);
  EXPECT_EQ(s.slot(1), std::vector<float>(b.begin(), b.begin() + kH));
}

TEST_P(NativeSessionSteps, EmbeddingRowPlusAudioRow) {
  Session s(tiny_shape(), 1, f16());
  const int32_t vocab = 10, group = 32, audio_tokens = 3;
  const TypedQ4 table(make_reference_q4_matrix(vocab, kH, group, 5, cpu()), s.type());
  const std::vector<float> audio_values = half_rounded(random_floats(audio_tokens * kH, 6));
  mx::array audio = mx::astype(to_mx(audio_values, {audio_tokens, kH}), s.type(), cpu());
  // astype only builds a graph node; the native step refuses an array that has no buffer yet, as
  // the lazy audio row further down shows.
  mx::eval(audio);
  struct Row {
    const char* what;
    int32_t token, decode_pos;
    bool adds_audio;
  };
  // Audio rows run from 0 to 2, so positions 0 and 2 are the two ends that add, while 3 and -1 lie
  // just outside. Tokens 0 and 9 are the ends of the 10-row table.
  const Row rows[] = {{"first audio row", 3, 0, true},
                      {"last audio row", 9, audio_tokens - 1, true},
                      {"past the audio rows", 0, audio_tokens, false},
                      {"negative position", 4, -1, false}};
  for (const Row& row : rows) {
    // The rows share one session and all write slot 1, so a row's result replaces the one before
    // it.
    ASSERT_EQ(mlx_kelvo_decoder_session_load_q4_embedding(
                  s.handle, &table.w, &table.s, &table.b, &audio, vocab, kH, group, row.token,
                  audio_tokens, kH, row.decode_pos, 1, &s.stream),
              0)
        << row.what << ": " << mlx_kelvo_last_error();
    // The reference unpacks the table from the same scales and biases that the native step gets,
    // widened to float32, so rounding of the parameters does not count as an error.
    mx::array dq =
        mx::dequantize(table.w, mx::astype(table.s, mx::float32), mx::astype(table.b, mx::float32),
                       group, 4, "affine", std::nullopt, std::nullopt, cpu());
    std::vector<float> want = to_vec(mx::slice(dq, {row.token, 0}, {row.token + 1, kH}));
    if (row.adds_audio) {
      // The audio values are flat by rows: decode_pos 2 adds elements 128 to 191. Without the
      // guard, positions 3 and -1 would index outside audio_values.
      for (int32_t i = 0; i < kH; ++i) want[i] += audio_values[row.decode_pos * kH + i];
    }
    // The sum is formed in float32 and rounded once at the end, because a float16 slot can hold
    // only half values.
    if (f16()) want = half_rounded(want);
    expect_close(s.slot(1), want, f16() ? 1e-3f : 1e-6f, f16() ? 1e-3f : 1e-6f, row.what);
  }
}

TEST_P(NativeSessionSteps, EmbeddingWithoutWaitIsOrderedBeforeLaterSteps) {
  Session s(tiny_shape(), 1, f16());
  const TypedQ4 table(make_reference_q4_matrix(4, kH, 32, 8, cpu()), s.type());
  mx::array audio = mx::zeros({1, kH}, s.type(), cpu());
  mx::eval(audio);
  // The final false asks the step not to wait for its work. Position 5 with 1 audio row means that
  // the token row goes in alone.
  ASSERT_EQ(mlx_kelvo_decoder_session_load_q4_embedding_impl(s.handle, &table.w, &table.s, &table.b,
                                                             &audio, 4, kH, 32, 2, 1, kH, 5, 0,
                                                             &s.stream, false),
            0);
  // The copy waits for what is queued before it.
  mx::array out = mx::zeros({1, kH}, s.type(), cpu());
  // Weights of one reduce the norm to dividing the row by its root mean square.
  mx::array w = s.typed_array(std::vector<float>(kH, 1.0f));
  // Nothing is read between these calls. The norm takes slot 0 as its input, so it gives the
  // expected result only if the queued embedding runs first.
  ASSERT_EQ(mlx_kelvo_decoder_session_rms_norm_hidden(s.handle, &w, 0, 1e-5f, 0, &s.stream), 0);
  ASSERT_EQ(mlx_kelvo_decoder_session_copy_scratch(&out, s.handle, 0, kH, &s.stream), 0);
  // Read only after the copy has returned; an earlier read could see the slot before the embedding
  // filled it.
  const std::vector<float> row = s.slot(0);
  float sum = 0;
  for (float x : row) sum += x * x;
  // A slot of zeros would normalize to zeros and still match the expected values, so the
  // comparison below needs a row that is not zero.
  ASSERT_GT(sum, 0.0f) << "the embedding ran";
  // Epsilon is added to the mean, inside the root. A row of 64 twos has sum 256 and mean 4, so r
  // is about 0.5.
  const float r = 1.0f / std::sqrt(sum / kH + 1e-5f);
  std::vector<float> want(kH);
  for (int32_t i = 0; i < kH; ++i) want[i] = row[i] * r;
  expect_close(to_vec(out), f16() ? half_rounded(want) : want, 2e-3f, 2e-3f, "norm of embedding");
}

TEST_P(NativeSessionSteps, RmsNormThenCopyReturnsWhatTheNormWrote) {
  Session s(tiny_shape(), 1, f16());
  const std::vector<float> x = half_rounded(random_floats(kH, 11, -2.0f, 2.0f));
  const std::vector<float> wv = half_rounded(random_floats(kH, 12, 0.5f, 1.5f));
  // Slot 1 rather than 0, so a norm that ignored its slot argument would read the wrong input.
  s.load(x, 1);
  mx::array w = s.typed_array(wv);
  // With 384 elements in the scratch this is 320, the largest offset at which 64 elements still
  // fit.
  const int32_t offset = 3 * 128 - kH;  // the last H elements of the scratch
  ASSERT_EQ(mlx_kelvo_decoder_session_rms_norm_hidden(s.handle, &w, 1, 1e-5f, offset, &s.stream),
            0);
  // Input and weight are both rounded to half already, so the float32 reference starts from the
  // same numbers as a float16 session.
  std::vector<float> want =
      to_vec(mx::fast::rms_norm(to_mx(x, {kH}), to_mx(wv, {kH}), 1e-5f, cpu()));
  if (f16()) want = half_rounded(want);
  expect_close(s.scratch(offset, kH), want, f16() ? 2e-3f : 2e-6f, f16() ? 2e-3f : 1e-5f, "norm");
  mx::array out = mx::zeros({1, kH}, s.type(), cpu());
  ASSERT_EQ(mlx_kelvo_decoder_session_copy_scratch(&out, s.handle, offset, kH, &s.stream), 0);
  // A copy does no arithmetic, so the two reads have to agree exactly, unlike the norm above.
  EXPECT_EQ(to_vec(out), s.scratch(offset, kH));
  EXPECT_EQ(s.slot(1), x) << "the slot is only read";
}

INSTANTIATE_TEST_SUITE_P(NativeSession, NativeSessionSteps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "f16" : "f32"; });

// ---- check order ----

struct StepInputs {
  // The session comes first because later initializers call s.typed_array, and members are
  // initialized in declaration order. It is float16, so float32 arrays serve as the wrong type.
  Session s{tiny_shape(), 1, true};
  mx::array x = s.typed_array(random_floats(kH, 21));
  mx::array x32 = to_mx(random_floats(kH, 21), {1, kH});
  mx::array x_short = s.typed_array(random_floats(kH - 1, 22));
  // Taking every second column of a 1 by 128 array gives 64 elements that lie two apart in memory:
  // the right count, but not row-contiguous.
  mx::array x_strided =
      mx::slice(s.typed_array(random_floats(2 * kH, 23)), {0, 0}, {1, 2 * kH}, {1, 2});
  // Left out of the eval list in the constructor, so it still has no buffer when its row runs.
  mx::array x_lazy = mx::add(x, x);
  TypedQ4 table{make_reference_q4_matrix(6, kH, 32, 24, cpu()), mx::float16};
  mx::array audio = s.typed_array(random_floats(2 * kH, 25));
  mx::array audio_wide =
      mx::astype(to_mx(random_floats(2 * (kH + 1), 26), {2, kH + 1}), mx::float16);
  mx::array out = mx::zeros({1, kH}, mx::float16);

  StepInputs() {
    // reshape is lazy too, so it must come before the eval. x_strided is evaluated so that its
    // stride is the one thing left to refuse.
    audio = mx::reshape(audio, {2, kH});
    mx::eval({x32, x_strided, audio, audio_wide, out});
  }
};

struct CheckRow {
  const char* what;
  // Takes the inputs at call time, since each row gets its own StepInputs and their addresses are
  // not known when the table is built.
  std::function<int(StepInputs&)> call;
  const char* message;
};

void run_rows(const std::vector<CheckRow>& rows) {
  for (const CheckRow& row : rows) {
    // New inputs for each row keep one call from affecting the next.
    StepInputs in;
    const std::vector<uint8_t> before = in.s.state_bytes();
    // EXPECT rather than ASSERT lets the remaining rows run after a failure. The steps return 1
    // when they refuse and 0 on success.
    EXPECT_EQ(row.call(in), 1) << row.what;
    EXPECT_EQ(mlx_kelvo_last_error(), row.message) << row.what;
    EXPECT_EQ(in.s.state_bytes(), before) << row.what << ": a refused step changes nothing";
  }
}

TEST(NativeSessionStepChecks, LoadHidden) {
  const mx::Stream* const null_stream = nullptr;
  run_rows({
      {"null session first",
       [](StepInputs& in) {
         // Slot, array and stream are invalid too, so this message proves that the session is
         // checked first.
         return mlx_kelvo_decoder_session_load_hidden({}, nullptr, 2, nullptr);
       },
       "native decoder session load hidden received null session"},
      {"slot 2",
       [](StepInputs& in) {
         // The array is null as well, which places the slot check before the array check.
         return mlx_kelvo_decoder_session_load_hidden(in.s.handle, nullptr, 2, nullptr);
       },
       "invalid native decoder session hidden slot"},
      {"slot -1 is a large unsigned",
       [](StepInputs& in) {
         return mlx_kelvo_decoder_session_load_hidden(in.s.handle, &in.x, -1, &in.s.stream);
       },
       "invalid native decoder session hidden slot"},
      {"null x",
       [](StepInputs& in) {
         return mlx_kelvo_decoder_session_load_hidden(in.s.handle, nullptr, 0, nullptr);
       },
       "expected a non-empty mlx_array"},
      {"float32 into float16",
       [](StepInputs& in) {
         // The stream is null in this row and the next three, so these array checks must come
         // before the stream check.
         return mlx_kelvo_decoder_session_load_hidden(in.s.handle, &in.x32, 0, nullptr);
       },
       "native decoder session load hidden dtype mismatch"},
      {"strided",
       [](StepInputs& in) {
         return mlx_kelvo_decoder_session_load_hidden(in.s.handle, &in.x_strided, 0, nullptr);
       },
       "native decoder session load hidden requires row-contiguous array"},
      {"H - 1 elements",
       [](StepInputs& in) {
         return mlx_kelvo_decoder_session_load_hidden(in.s.handle, &in.x_short, 0, nullptr);
       },
       "native decoder session load hidden array size mismatch"},
      {"not evaluated",
       [](StepInputs& in) {
         return mlx_kelvo_decoder_session_load_hidden(in.s.handle, &in.x_lazy, 0, nullptr);
       },
       "native decoder session load hidden requires evaluated buffer"},
      {"null stream last",
       [=](StepInputs& in) {
         // Slot and array pass their checks, leaving the stream as the only thing to refuse.
         return mlx_kelvo_decoder_session_load_hidden(in.s.handle, &in.x, 1, null_stream);
       },
       "expected a non-empty mlx_stream"},
  });
}

// Embedding call with one argument changed per row.
struct Emb {
  // The defaults form a valid call: token 1 of 6 and audio row 0 of 2, into slot 0. A row
  // therefore fails only for what it changes.
  int32_t vocab = 6, dim = kH, group = 32, token = 1, audio_tokens = 2, audio_dim = kH,
          decode_pos = 0, slot = 0;
  bool null_weight = false, null_audio = false, null_stream = false, no_session = false;
  // Null means no override, so the arrays of StepInputs are passed. To pass a null pointer a row
  // sets null_weight or null_audio, which win over the overrides.
  NativeArray weight_override = nullptr, scales_override = nullptr, audio_override = nullptr;
  int operator()(StepInputs& in) const {
    return mlx_kelvo_decoder_session_load_q4_embedding(
        no_session ? mlx_kelvo_decoder_session_{} : in.s.handle,
        null_weight ? nullptr : (weight_override ? weight_override : &in.table.w),
        scales_override ? scales_override : &in.table.s, &in.table.b,
        null_audio ? nullptr : (audio_override ? audio_override : &in.audio), vocab, dim, group,
        token, audio_tokens, audio_dim, decode_pos, slot, null_stream ? nullptr : &in.s.stream);
  }
};

// Wraps a change of arguments as a table entry. Each call starts from a default Emb, applies the
// change and then runs it. The change also gets the inputs, so it can point an override at an
// array of the current row.
template <typename F>
std::function<int(StepInputs&)> emb(F change) {
  return [change](StepInputs& in) {
    Emb e;
    change(e, in);
    return e(in);
  };
}

TEST(NativeSessionStepChecks, Embedding) {
  const char* dims = "invalid native decoder session q4 embedding dimensions";
  run_rows({
      {"null session", emb([](Emb& e, StepInputs&) {
         e.no_session = true;
         e.group = 0;
       }),
       "native decoder session q4 embedding received null session"},
      {"group 0", emb([](Emb& e, StepInputs&) {
         e.group = 0;
         // A null weight has its own message, so this row places the dimension checks before the
         // array checks.
         e.null_weight = true;
       }),
       dims},
      {"slot 2", emb([](Emb& e, StepInputs&) { e.slot = 2; }), dims},
      {"token -1", emb([](Emb& e, StepInputs&) { e.token = -1; }), dims},
      {"dim not a multiple of the group", emb([](Emb& e, StepInputs&) { e.group = 48; }), dims},
      {"token equal to the vocabulary", emb([](Emb& e, StepInputs&) { e.token = 6; }), dims},
      {"negative audio tokens", emb([](Emb& e, StepInputs&) { e.audio_tokens = -1; }), dims},
      {"dim other than H", emb([](Emb& e, StepInputs&) { e.dim = 32; }), dims},
      {"audio width differs at an audio row", emb([](Emb& e, StepInputs&) {
         // Position 0 is an audio row, so the width 65 is compared with 64, and this happens
         // before the null weight is noticed.
         e.audio_dim = kH + 1;
         e.null_weight = true;
       }),
       "native decoder session q4 embedding audio dim mismatch"},
      {"null audio", emb([](Emb& e, StepInputs&) { e.null_audio = true; }),
       "expected a non-empty mlx_array"},
      {"float32 scales", emb([](Emb& e, StepInputs& in) { e.scales_override = &in.x32; }),
       "native decoder session q4 embedding dtype mismatch"},
      {"float16 weight", emb([](Emb& e, StepInputs& in) { e.weight_override = &in.x; }),
       "native decoder session q4 embedding requires uint32 packed weights"},
      {"strided audio", emb([](Emb& e, StepInputs& in) {
         e.audio_override = &in.x_strided;
         // x_strided has a single row of 64 elements, so a count of one keeps the size right and
         // leaves only the stride to refuse.
         e.audio_tokens = 1;
       }),
       "native decoder session q4 embedding requires row-contiguous arrays"},
      {"too few audio rows", emb([](Emb& e, StepInputs&) { e.audio_tokens = 3; }),
       "native decoder session q4 embedding array size mismatch"},
      {"too few table rows", emb([](Emb& e, StepInputs&) {
         // Token 6 is within a vocabulary of 7, so the dimension checks pass, but the table has
         // only 6 rows.
         e.vocab = 7;
         e.token = 6;
       }),
       "native decoder session q4 embedding array size mismatch"},
      {"lazy audio", emb([](Emb& e, StepInputs& in) {
         e.audio_override = &in.x_lazy;
         e.audio_tokens = 1;
       }),
       "native decoder session q4 embedding requires evaluated buffers"},
      {"null stream", emb([](Emb& e, StepInputs&) { e.null_stream = true; }),
       "expected a non-empty mlx_stream"},
  });
  // Outside the audio rows the width is not compared: past the end, and (unlike the binding)
  // at a negative position.
  for (int32_t pos : {2, -1}) {
    StepInputs in;
    Emb e;
    // The array has 2 rows of 65. Position 2 is just past them and -1 just before, so no row is
    // added and the width 65 is accepted beside a dim of 64.
    e.audio_override = &in.audio_wide;
    e.audio_dim = kH + 1;
    e.decode_pos = pos;
    EXPECT_EQ(e(in), 0) << pos << ": " << mlx_kelvo_last_error();
  }
}

TEST(NativeSessionStepChecks, RmsNorm) {
  // Builds a row that varies slot and offset and can pass null for the weight or the stream; x
  // serves as the valid weight.
  const auto call = [](int32_t slot, int32_t offset, bool weight, bool stream) {
    return [=](StepInputs& in) {
      return mlx_kelvo_decoder_session_rms_norm_hidden(in.s.handle, weight ? &in.x : nullptr, slot,
                                                       1e-5f, offset,
                                                       stream ? &in.s.stream : nullptr);
    };
  };
  // This is 320. Offset 321 would end at 385, one element past the scratch, while the null stream
  // row shows 320 passing the range check.
  const int32_t last = 3 * 128 - kH;
  run_rows({
      {"null session",
       [](StepInputs& in) {
         return mlx_kelvo_decoder_session_rms_norm_hidden({}, nullptr, 5, 0, -1, nullptr);
       },
       "native decoder session hidden rms norm received null session"},
      {"slot 2", call(2, 0, false, false),
       "invalid native decoder session hidden rms norm dimensions"},
      {"negative offset", call(0, -1, false, false),
       "invalid native decoder session hidden rms norm dimensions"},
      {"null weight", call(0, 0, false, false), "expected a non-empty mlx_array"},
      {"one past the scratch", call(0, last + 1, true, false),
       "native decoder session hidden rms norm range exceeds buffer"},
      {"float32 weight",
       [](StepInputs& in) {
         // The weights in this row and the next three each differ from a valid one in a single
         // respect, and the null stream places these checks before the stream check.
         return mlx_kelvo_decoder_session_rms_norm_hidden(in.s.handle, &in.x32, 0, 1e-5f, 0,
                                                          nullptr);
       },
       "native decoder session hidden rms norm dtype mismatch"},
      {"strided weight",
       [](StepInputs& in) {
         return mlx_kelvo_decoder_session_rms_norm_hidden(in.s.handle, &in.x_strided, 0, 1e-5f, 0,
                                                          nullptr);
       },
       "native decoder session hidden rms norm requires row-contiguous weight"},
      {"short weight",
       [](StepInputs& in) {
         return mlx_kelvo_decoder_session_rms_norm_hidden(in.s.handle, &in.x_short, 0, 1e-5f, 0,
                                                          nullptr);
       },
       "native decoder session hidden rms norm weight size mismatch"},
      {"lazy weight",
       [](StepInputs& in) {
         return mlx_kelvo_decoder_session_rms_norm_hidden(in.s.handle, &in.x_lazy, 0, 1e-5f, 0,
                                                          nullptr);
       },
       "native decoder session hidden rms norm requires evaluated weight"},
      {"null stream", call(1, last, true, false), "expected a non-empty mlx_stream"},
  });
}

TEST(NativeSessionStepChecks, CopyScratch) {
  // out holds 64 elements, so a count of 65 is refused for the output although the scratch has
  // that many. Offset 321 with count 64 fits the output and is refused for the range.
  const auto call = [](int32_t offset, int32_t count, bool out, bool stream) {
    return [=](StepInputs& in) {
      return mlx_kelvo_decoder_session_copy_scratch(out ? &in.out : nullptr, in.s.handle, offset,
                                                    count, stream ? &in.s.stream : nullptr);
    };
  };
  run_rows({
      {"null session",
       [](StepInputs& in) {
         return mlx_kelvo_decoder_session_copy_scratch(nullptr, {}, -1, 0, nullptr);
       },
       "native decoder session copy scratch received null session"},
      {"offset -1", call(-1, kH, true, true), "invalid native decoder session copy scratch range"},
      {"count 0", call(0, 0, true, true), "invalid native decoder session copy scratch range"},
      {"null out", call(0, kH, false, true), "expected a non-empty mlx_array"},
      {"float32 out",
       [](StepInputs& in) {
         // x32 has the right 64 elements; only its type differs from the session's.
         return mlx_kelvo_decoder_session_copy_scratch(&in.x32, in.s.handle, 0, kH, &in.s.stream);
       },
       "native decoder session copy scratch output mismatch"},
      {"out shorter than count", call(0, kH + 1, true, true),
       "native decoder session copy scratch output mismatch"},
      {"past the scratch", call(3 * 128 - kH + 1, kH, true, true),
       "native decoder session copy scratch range exceeds buffer"},
      {"null stream", call(0, kH, true, false), "expected a non-empty mlx_stream"},
  });
}

}  // namespace
}  // namespace kelvo_mlx_sys
