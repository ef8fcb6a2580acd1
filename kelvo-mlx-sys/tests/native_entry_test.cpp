// The stand-alone native entry points: argument checks in order with their texts, and the lazy
// graph nodes they make.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kelvo_mlx_sys/native_entry.h"
#include "native_test_util.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

// q, k, v of a small grouped-query problem, evaluated.
struct AttentionInputs {
  // Four query heads over two KV heads, so two query heads share each K/V row. q and out hold 4 x
  // 8 = 32 floats, k and v 2 x 5 x 8 = 80 each; the checks test below counts on these sizes.
  static constexpr int32_t kHeads = 4, kKvHeads = 2, kDim = 8, kSeq = 5;
  mx::array q = to_mx(random_floats(kHeads * kDim, 1), {1, kHeads * kDim});
  mx::array k = to_mx(random_floats(kKvHeads * kSeq * kDim, 2), {kKvHeads, kSeq, kDim});
  mx::array v = to_mx(random_floats(kKvHeads * kSeq * kDim, 3), {kKvHeads, kSeq, kDim});
  mx::array out = mx::zeros({1, kHeads * kDim}, mx::float32, cpu());

  // MLX arrays are lazy, and the entry points refuse inputs without an evaluated buffer, so
  // everything is computed before a test uses it.
  AttentionInputs() { mx::eval({q, k, v, out}); }

  // MLX's attention wants [batch, heads, positions, dim]: the flat q becomes one query position
  // per head, and k and v gain a batch axis of 1. The flattened result is then in the same order
  // as the entry's [1, 32] output.
  std::vector<float> oracle(float scale) const {
    return to_vec(mx::fast::scaled_dot_product_attention(
        mx::reshape(q, {1, kHeads, 1, kDim}, cpu()), mx::reshape(k, {1, kKvHeads, kSeq, kDim}, cpu()),
        mx::reshape(v, {1, kKvHeads, kSeq, kDim}, cpu()), scale, "", std::nullopt, std::nullopt,
        false, cpu()));
  }
};

TEST(NativeEntry, DecoderAttentionIsALazyNodeThatMatchesMlx) {
  AttentionInputs in;
  // An mx::array is a handle, so the call can put a new node in `out` while in.out keeps the
  // evaluated zeros.
  mx::array out = in.out;
  ASSERT_EQ(mlx_kelvo_decoder_attention_f32(&out, &in.q, &in.k, &in.v, 4, 2, 8, 5, 0.35f, cpu()),
            0);
  // The array that went in was already evaluated, so an unscheduled status shows that the call
  // replaced it with a node still to be computed. This has to be looked at before the values are
  // read.
  EXPECT_EQ(out.status(), mx::array::Status::unscheduled);
  EXPECT_EQ(out.shape(), (mx::Shape{1, 32}));
  expect_close(to_vec(out), in.oracle(0.35f), 2e-6f, 1e-5f, "f32");

  // float16 arrays take the f16 kernel.
  mx::array qh = mx::astype(in.q, mx::float16, cpu()), kh = mx::astype(in.k, mx::float16, cpu()),
            vh = mx::astype(in.v, mx::float16, cpu()), oh = mx::zeros({1, 32}, mx::float16, cpu());
  // astype is lazy as well; without this the call would fail on unevaluated buffers.
  mx::eval({qh, kh, vh, oh});
  ASSERT_EQ(mlx_kelvo_decoder_attention_f16(&oh, &qh, &kh, &vh, 4, 2, 8, 5, 0.35f, cpu()), 0);
  EXPECT_EQ(oh.dtype(), mx::float16);
  // The tolerance is far wider than for f32 because q, k and v were rounded to half first, while
  // the oracle still works on the float32 originals.
  expect_close(to_vec(oh), in.oracle(0.35f), 2e-3f, 4e-3f, "f16");
}

// One refused call: `call` gets fresh inputs and returns the entry's code, and `message` must
// equal the last error text exactly.
struct CheckRow {
  const char* what;
  std::function<int(AttentionInputs&)> call;
  const char* message;
};

// Some rows break two rules at once, and the expected message then fixes which check comes first.
// Reordering the checks in the entry fails those rows even if each check is still there.
TEST(NativeEntry, DecoderAttentionChecksInOrderAndLeavesOutAlone) {
  const mx::Stream s = cpu();
  const CheckRow rows[] = {
      {"zero heads, null q",
       [&](AttentionInputs& a) {
         // Both the head count and q are bad; the dimension text must win, so sizes are judged
         // before pointers.
         return mlx_kelvo_decoder_attention_f32(&a.out, nullptr, &a.k, &a.v, 0, 2, 8, 5, 1, s);
       },
       "invalid native decoder attention dimensions"},
      {"seq_len 0", [&](AttentionInputs& a) {
         return mlx_kelvo_decoder_attention_f32(&a.out, &a.q, &a.k, &a.v, 4, 2, 8, 0, 1, s);
       },
       "invalid native decoder attention dimensions"},
      {"null v, wrong type",
       [&](AttentionInputs& a) {
         // q has the wrong type and v is null; the null is reported, so it is checked before the
         // types.
         mx::array qh = mx::astype(a.q, mx::float16, s);
         return mlx_kelvo_decoder_attention_f32(&a.out, &qh, &a.k, nullptr, 4, 2, 8, 5, 1, s);
       },
       "expected a non-empty mlx_array"},
      {"float16 q to the f32 entry",
       [&](AttentionInputs& a) {
         mx::array qh = mx::astype(a.q, mx::float16, s);
         mx::eval(qh);
         return mlx_kelvo_decoder_attention_f32(&a.out, &qh, &a.k, &a.v, 4, 2, 8, 5, 1, s);
       },
       "native decoder attention f32 requires float32 arrays"},
      {"float32 arrays to the f16 entry",
       [&](AttentionInputs& a) {
         return mlx_kelvo_decoder_attention_f16(&a.out, &a.q, &a.k, &a.v, 4, 2, 8, 5, 1, s);
       },
       "native decoder attention f16 requires float16 arrays"},
      {"transposed k",
       [&](AttentionInputs& a) {
         // Swapping the axes keeps all 80 elements and the float32 type and changes only the
         // strides, so row contiguity is the one rule broken. It is evaluated because MLX settles
         // an array's layout flags at evaluation.
         mx::array kt = mx::transpose(a.k, {0, 2, 1}, s);
         mx::eval(kt);
         return mlx_kelvo_decoder_attention_f32(&a.out, &a.q, &kt, &a.v, 4, 2, 8, 5, 1, s);
       },
       "native decoder attention f32 requires row-contiguous arrays"},
      {"k shorter than kv heads x seq x dim",
       [&](AttentionInputs& a) {
         // A seq_len of 6 asks for 2 x 6 x 8 = 96 elements, and k and v hold 80.
         return mlx_kelvo_decoder_attention_f32(&a.out, &a.q, &a.k, &a.v, 4, 2, 8, 6, 1, s);
       },
       "native decoder attention f32 array size mismatch"},
      {"q not evaluated",
       [&](AttentionInputs& a) {
         // Type and element count are right, but the sum has not been computed, so there is no
         // buffer to read.
         mx::array lazy = mx::add(a.q, a.q, s);
         return mlx_kelvo_decoder_attention_f32(&a.out, &lazy, &a.k, &a.v, 4, 2, 8, 5, 1, s);
       },
       "native decoder attention f32 requires evaluated buffers"},
  };
  for (const CheckRow& row : rows) {
    // New inputs for each row, so that nothing a call does can reach the next one.
    AttentionInputs a;
    // The id names the array behind the handle; if it is unchanged after the failure, the caller's
    // output was not swapped for a new node.
    const auto before = a.out.id();
    EXPECT_EQ(row.call(a), 1) << row.what;
    EXPECT_EQ(mlx_kelvo_last_error(), row.message) << row.what;
    EXPECT_EQ(a.out.id(), before) << row.what;
  }
}

// A 4-bit table of 6 tokens by 64 and an audio table of 3 rows.
struct EmbeddingInputs {
  static constexpr int32_t kVocab = 6, kDim = 64, kGroup = 32, kAudio = 3;
  Q4Matrix table{kVocab, kDim, kGroup, 17};
  mx::array token = mx::array({4}, {1}, mx::int32);
  mx::array audio = to_mx(random_floats(kAudio * kDim, 18), {kAudio, kDim});
  mx::array out = mx::zeros({1, kDim}, mx::float32, cpu());

  EmbeddingInputs() { mx::eval({token, audio, out}); }

  // A null `o` or `tok` stands for the struct's own array, so this helper cannot hand a null to
  // the entry. The order test below calls the entry directly for that reason.
  int call(int32_t decode_pos, mx::array* o = nullptr, const mx::array* tok = nullptr,
           int32_t audio_dim = kDim) {
    return mlx_kelvo_q4_embedding_add_audio_from_token(
        o ? o : &out, tok ? tok : &token, &table.wq, &table.sq, &table.bq, &audio, kVocab, kDim,
        kGroup, kAudio, audio_dim, decode_pos, cpu());
  }
};

TEST(NativeEntry, EmbeddingFromTokenAddsTheAudioRowInTheGraph) {
  EmbeddingInputs in;
  // The token comes out of an MLX computation that has not run yet.
  mx::array token = mx::add(in.token, mx::array({1}, {1}, mx::int32), cpu());
  // The sum is computed before the call, since the entry needs an evaluated token. Its value is 4
  // + 1 = 5, the table row expected below.
  mx::eval(token);
  ASSERT_EQ(in.call(1, nullptr, &token), 0);
  std::vector<float> want = in.table.dequantized_row(5);
  const std::vector<float> audio = to_vec(in.audio);
  // decode_pos 1 picks the second audio row, which starts at element 64 of the flat audio array.
  for (int32_t i = 0; i < EmbeddingInputs::kDim; ++i) want[i] += audio[EmbeddingInputs::kDim + i];
  expect_close(to_vec(in.out), want, 1e-6f, 1e-6f, "token 5 + audio row 1");

  // Out of the vocabulary: zeros; decode_pos == audio_tokens: no audio and any audio width.
  EmbeddingInputs far;
  mx::array bad = mx::array({-1}, {1}, mx::int32);
  // Position 0 does have an audio row, yet the expected output is exactly zero: an out-of-range
  // token drops the audio too.
  ASSERT_EQ(far.call(0, nullptr, &bad), 0);
  EXPECT_EQ(to_vec(far.out), std::vector<float>(EmbeddingInputs::kDim, 0.0f));
  EmbeddingInputs no_audio;
  // With three audio rows, position 3 is the first past the end. No row is read, so the width of 7
  // is accepted and the result is the row of token 4 alone.
  ASSERT_EQ(no_audio.call(EmbeddingInputs::kAudio, nullptr, nullptr, 7), 0);
  expect_close(to_vec(no_audio.out), no_audio.table.dequantized_row(4), 1e-6f, 1e-6f, "no audio");
}

TEST(NativeEntry, EmbeddingChecksInOrder) {
  const mx::Stream s = cpu();
  struct Row {
    const char* what;
    std::function<int(EmbeddingInputs&)> call;
    const char* message;
  };
  // Passes each argument through unchanged, nulls included, and fixes only the stream.
  auto call = [&](EmbeddingInputs& e, mx::array* out, const mx::array* token, const mx::array* w,
                  const mx::array* sc, const mx::array* bi, const mx::array* audio,
                  int32_t vocab, int32_t dim, int32_t group, int32_t audio_tokens,
                  int32_t audio_dim, int32_t pos) {
    return mlx_kelvo_q4_embedding_add_audio_from_token(out, token, w, sc, bi, audio, vocab, dim,
                                                       group, audio_tokens, audio_dim, pos, s);
  };
  const Row rows[] = {
      {"dim not a multiple of the group",
       [&](EmbeddingInputs& e) {
         // 48 is not a multiple of 32, and the token is null as well; the dimensions are reported
         // first.
         return call(e, &e.out, nullptr, &e.table.wq, &e.table.sq, &e.table.bq, &e.audio, 6, 48,
                     32, 3, 48, 0);
       },
       "invalid native q4 embedding dimensions"},
      {"negative audio tokens",
       [&](EmbeddingInputs& e) {
         return call(e, &e.out, &e.token, &e.table.wq, &e.table.sq, &e.table.bq, &e.audio, 6, 64,
                     32, -1, 64, 0);
       },
       "invalid native q4 embedding dimensions"},
      {"audio width differs while the row is read",
       [&](EmbeddingInputs& e) {
         // Position 2 is below the 3 audio rows, so the width 32 must match dim 64. The token is
         // null here too, which puts the width check ahead of the null check.
         return call(e, &e.out, nullptr, &e.table.wq, &e.table.sq, &e.table.bq, &e.audio, 6, 64,
                     32, 3, 32, 2);
       },
       "native q4 embedding audio dim mismatch"},
      {"null token",
       [&](EmbeddingInputs& e) {
         return call(e, &e.out, nullptr, &e.table.wq, &e.table.sq, &e.table.bq, &e.audio, 6, 64,
                     32, 3, 64, 0);
       },
       "expected a non-empty mlx_array"},
      {"float token",
       [&](EmbeddingInputs& e) {
         mx::array t = mx::array({4.0f}, {1});
         return call(e, &e.out, &t, &e.table.wq, &e.table.sq, &e.table.bq, &e.audio, 6, 64, 32,
                     3, 64, 0);
       },
       "native q4 embedding requires int32 token"},
      {"int32 weights",
       [&](EmbeddingInputs& e) {
         mx::array w = mx::astype(e.table.wq, mx::int32, s);
         return call(e, &e.out, &e.token, &w, &e.table.sq, &e.table.bq, &e.audio, 6, 64, 32, 3,
                     64, 0);
       },
       "native q4 embedding requires uint32 packed weights"},
      {"half scales with float32 out",
       [&](EmbeddingInputs& e) {
         mx::array sc = mx::astype(e.table.sq, mx::float16, s);
         return call(e, &e.out, &e.token, &e.table.wq, &sc, &e.table.bq, &e.audio, 6, 64, 32, 3,
                     64, 0);
       },
       "native q4 embedding requires matching scales/biases/audio/out dtype"},
      {"bfloat16 everywhere",
       [&](EmbeddingInputs& e) {
         // All four arrays share one type, so the matching check passes and the check for
         // supported types is the one that refuses.
         mx::array o = mx::astype(e.out, mx::bfloat16, s), sc = mx::astype(e.table.sq, mx::bfloat16, s),
                   bi = mx::astype(e.table.bq, mx::bfloat16, s),
                   au = mx::astype(e.audio, mx::bfloat16, s);
         return call(e, &o, &e.token, &e.table.wq, &sc, &bi, &au, 6, 64, 32, 3, 64, 0);
       },
       "native q4 embedding supports float16 or float32 output"},
      {"transposed audio",
       [&](EmbeddingInputs& e) {
         // Reshaping to 64 x 3 and transposing back gives the expected 3 x 64 shape, so only the
         // strides are wrong.
         mx::array au = mx::transpose(mx::reshape(e.audio, {64, 3}, s), s);
         mx::eval(au);
         return call(e, &e.out, &e.token, &e.table.wq, &e.table.sq, &e.table.bq, &au, 6, 64, 32,
                     3, 64, 0);
       },
       "native q4 embedding requires row-contiguous arrays"},
      {"vocabulary larger than the table",
       [&](EmbeddingInputs& e) {
         // The table has 6 rows; a vocabulary of 7 needs more packed weights, scales and biases
         // than the arrays hold.
         return call(e, &e.out, &e.token, &e.table.wq, &e.table.sq, &e.table.bq, &e.audio, 7, 64,
                     32, 3, 64, 0);
       },
       "native q4 embedding array size mismatch"},
      {"lazy token",
       [&](EmbeddingInputs& e) {
         mx::array t = mx::add(e.token, e.token, s);
         return call(e, &e.out, &t, &e.table.wq, &e.table.sq, &e.table.bq, &e.audio, 6, 64, 32, 3,
                     64, 0);
       },
       "native q4 embedding requires evaluated buffers"},
  };
  for (const Row& row : rows) {
    EmbeddingInputs e;
    const auto before = e.out.id();
    EXPECT_EQ(row.call(e), 1) << row.what;
    EXPECT_EQ(mlx_kelvo_last_error(), row.message) << row.what;
    EXPECT_EQ(e.out.id(), before) << row.what;
  }
}

TEST(NativeEntry, MetalIsNeverAvailable) {
  // Starts as true so that the call has to write false for the test to pass.
  bool available = true;
  EXPECT_EQ(mlx_kelvo_metal_is_available(&available), 0);
  EXPECT_FALSE(available);
  EXPECT_EQ(mlx_kelvo_metal_is_available(nullptr), 1);
  EXPECT_EQ(mlx_kelvo_last_error(), "mlx_kelvo_metal_is_available received null output");
}

}  // namespace
}  // namespace kelvo_mlx_sys
