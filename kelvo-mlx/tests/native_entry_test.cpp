// The binding wrappers of the stand-alone native entry points.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <mlx/mlx.h>

#include "kelvo_mlx/native_entry.h"

namespace kelvo_mlx {
namespace {

namespace mx = mlx::core;

// Holds the stand-alone attention and 4-bit embedding entry points against results MLX computes
// from the same arrays, then passes them inputs they must refuse. Inputs come from seeded keys, so
// they repeat from run to run, and results are cast to float32 host vectors before they are
// compared. A refusal by the binding is compared whole with MlxError::check, while a refusal by
// the native function is recognised by its function name, code and message. The tests share no
// state.
mx::array random_array(mx::Shape shape, uint64_t seed, mx::Dtype type = mx::float32) {
  auto a = mx::astype(mx::random::uniform(-1.0f, 1.0f, shape, mx::float32, mx::random::key(seed)),
                      type);
  mx::eval(a);
  return a;
}

// The cast lets one comparison serve every result type. MLX arrays are lazy, so eval must come
// before data(), and the returned vector is a copy that outlives f.
std::vector<float> values(const Array& a) {
  mx::array f = mx::astype(a.raw(), mx::float32);
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// Reference attention for one query position. The reshapes bring inputs of any rank to MLX's
// batch, heads, positions, dim layout; with 4 query heads and 2 key/value heads, two query heads
// share each key/value head. No mask is given, so the query sees all seq positions.
std::vector<float> sdpa(const mx::array& q, const mx::array& k, const mx::array& v, int heads,
                        int kv_heads, int dim, int seq, float scale) {
  auto o = mx::fast::scaled_dot_product_attention(
      mx::reshape(mx::astype(q, mx::float32), {1, heads, 1, dim}),
      mx::reshape(mx::astype(k, mx::float32), {1, kv_heads, seq, dim}),
      mx::reshape(mx::astype(v, mx::float32), {1, kv_heads, seq, dim}), scale);
  return values(Array(o));
}

TEST(NativeEntryBinding, AttentionPicksTheTypeFromAllThreeInputs) {
  const Stream stream = Stream::default_cpu();
  // A 3-D q is fine: only element counts matter.
  mx::array q = random_array({2, 2, 16}, 1), k = random_array({2, 6, 16}, 2),
            v = random_array({2, 6, 16}, 3);
  // The element counts fit exactly: q has 2 * 2 * 16 = 64 = 4 heads of 16, and k and v have 192 =
  // 2 heads * 6 positions * 16. The scale 0.25 is 1 / sqrt(16).
  const std::vector<float> want = sdpa(q, k, v, 4, 2, 16, 6, 0.25f);

  auto f32 = native_decoder_attention(Array(q), Array(k), Array(v), 4, 2, 16, 6, 0.25f, stream);
  ASSERT_TRUE(f32.ok());
  EXPECT_EQ(f32->raw().dtype(), mx::float32);
  EXPECT_EQ(f32->raw().shape(), (mx::Shape{1, 64}));
  const std::vector<float> got = values(*f32);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << i;

  mx::array qh = mx::astype(q, mx::float16), kh = mx::astype(k, mx::float16),
            vh = mx::astype(v, mx::float16);
  auto f16 = native_decoder_attention(Array(qh), Array(kh), Array(vh), 4, 2, 16, 6, 0.25f, stream);
  ASSERT_TRUE(f16.ok());
  EXPECT_EQ(f16->raw().dtype(), mx::float16);
  const std::vector<float> got16 = values(*f16);
  // The reference is still the float32 result, so this wider tolerance has to cover rounding the
  // inputs to half as well as the half output.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got16[i], want[i], 5e-3f) << i;

  // One float32 input sends all three through float32.
  auto mixed = native_decoder_attention(Array(qh), Array(k), Array(vh), 4, 2, 16, 6, 0.25f, stream);
  ASSERT_TRUE(mixed.ok());
  // The float32 input is k, the middle one, so a type chosen from q alone or v alone would come
  // out as float16 here.
  EXPECT_EQ(mixed->raw().dtype(), mx::float32);
}

TEST(NativeEntryBinding, AttentionRefusesEmptySizesAndReportsNativeRefusals) {
  const Stream stream = Stream::default_cpu();
  mx::array q = random_array({1, 64}, 1), k = random_array({2, 6, 16}, 2),
            v = random_array({2, 6, 16}, 3);
  auto none = native_decoder_attention(Array(q), Array(k), Array(v), 4, 2, 16, 0, 1.0f, stream);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), MlxError::check("native_decoder_attention dims"));
  // k holds 6 positions, not 7: the native function refuses.
  auto short_k = native_decoder_attention(Array(q), Array(k), Array(v), 4, 2, 16, 7, 1.0f, stream);
  ASSERT_FALSE(short_k.ok());
  // Seven positions would need 2 * 7 * 16 = 224 elements against the 192 in k. The _f32 name also
  // shows which native function the float32 inputs were sent to.
  EXPECT_EQ(short_k.error().context, "mlx_kelvo_decoder_attention_f32");
  EXPECT_EQ(short_k.error().code, 1);
  EXPECT_EQ(short_k.error().detail, "native decoder attention f32 array size mismatch");
}

// A 4-bit table of 5 tokens by 64 (group 32) with parameters of the given type.
QuantizedMatrix table(mx::Dtype param_type) {
  // mx::quantize returns the packed weights, the scales and the biases in that order. With groups
  // of 32 each 64-wide row has two scales and two biases; only these take param_type, the packed
  // weights stay as they are.
  auto parts = mx::quantize(random_array({5, 64}, 9), 32, 4);
  auto m = QuantizedMatrix::from_parts_q4_affine(Array(parts[0]),
                                                 Array(mx::astype(parts[1], param_type)),
                                                 Array(mx::astype(parts[2], param_type)), 32, 4);
  // ASSERT_TRUE cannot be used here, because it returns without a value and this function returns
  // a matrix.
  EXPECT_TRUE(m.ok());
  return std::move(*m);
}

// Widens the scales and biases first, so the reference is worked out in float32 for any parameter
// type. The group size and bit width must stay equal to those in table().
std::vector<float> dequantized_row(const QuantizedMatrix& m, int row) {
  auto d = mx::dequantize(m.weight().raw(), mx::astype(m.scales().raw(), mx::float32),
                          mx::astype(m.biases().raw(), mx::float32), 32, 4);
  return values(Array(mx::slice(d, {row, 0}, {row + 1, 64})));
}

TEST(NativeEntryBinding, EmbeddingFromTokenWithAudioRow) {
  const Stream stream = Stream::default_cpu();
  QuantizedMatrix m = table(mx::bfloat16);
  mx::array audio = random_array({3, 64}, 10);
  const std::vector<float> audio_v = values(Array(audio));
  // int64 token, converted; bfloat16 parameters give float32 output.
  auto row = q4_embedding_with_audio_from_token(m, Array(mx::array({2}, {1}, mx::int64)),
                                                Array(audio), 1, stream);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->raw().dtype(), mx::float32);
  EXPECT_EQ(row->raw().shape(), (mx::Shape{1, 64}));
  std::vector<float> want = dequantized_row(m, 2);
  const std::vector<float> got = values(*row);
  // Position 1 adds audio row 1, which starts at element 64 of the flattened table.
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(got[i], want[i] + audio_v[64 + i], 1e-6f) << i;

  // Token -1: zeros. decode_pos == audio rows: an audio table of any width, no audio added.
  auto zeros = q4_embedding_with_audio_from_token(m, Array(mx::array(-1)), Array(audio), 0,
                                                  stream);
  ASSERT_TRUE(zeros.ok());
  // The audio table has a row for position 0, so exact zeros also show that the audio is left out
  // for token -1.
  EXPECT_EQ(values(*zeros), std::vector<float>(64, 0.0f));
  auto plain = q4_embedding_with_audio_from_token(m, Array(mx::array({4}, {1}, mx::int32)),
                                                  Array(random_array({3, 7}, 11)), 3, stream);
  ASSERT_TRUE(plain.ok());
  want = dequantized_row(m, 4);
  const std::vector<float> got_plain = values(*plain);
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(got_plain[i], want[i], 1e-6f) << i;

  QuantizedMatrix mh = table(mx::float16);
  auto half = q4_embedding_with_audio_from_token(mh, Array(mx::array({4}, {1}, mx::int32)),
                                                 Array(audio), 0, stream);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half->raw().dtype(), mx::float16);
}

TEST(NativeEntryBinding, EmbeddingShapeChecks) {
  const Stream stream = Stream::default_cpu();
  QuantizedMatrix m = table(mx::float32);
  mx::array audio = random_array({3, 64}, 10);
  auto empty_token = q4_embedding_with_audio_from_token(
      m, Array(mx::zeros({0}, mx::int32)), Array(audio), 0, stream);
  ASSERT_FALSE(empty_token.ok());
  EXPECT_EQ(empty_token.error(), MlxError::check("q4_embedding_from_token token shape"));
  // Position 2 is the last of the three audio rows, so the row would be added and its width of 7
  // matters; the same shape passes at position 3 in the test above.
  auto narrow = q4_embedding_with_audio_from_token(m, Array(mx::array(1)),
                                                   Array(random_array({3, 7}, 11)), 2, stream);
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error(), MlxError::check("q4_embedding_from_token audio dim"));
  auto flat_audio = q4_embedding_with_audio_from_token(m, Array(mx::array(1)),
                                                       Array(random_array({64}, 12)), 0, stream);
  ASSERT_FALSE(flat_audio.ok());
  EXPECT_EQ(flat_audio.error(), MlxError::check("q4_embedding_from_token audio shape"));
  // Flattening turns the {5, 2} scales into {10}: the element count is unchanged and only the rank
  // is wrong.
  QuantizedMatrix flat = QuantizedMatrix::unchecked_for_tests(
      Array(m.weight().raw()), Array(mx::reshape(m.scales().raw(), {-1})),
      Array(m.biases().raw()), 32, 4);
  auto flat_scales =
      q4_embedding_with_audio_from_token(flat, Array(mx::array(1)), Array(audio), 0, stream);
  ASSERT_FALSE(flat_scales.ok());
  EXPECT_EQ(flat_scales.error(), MlxError::check("q4_embedding_from_token scales shape"));
  QuantizedMatrix bits8 = QuantizedMatrix::unchecked_for_tests(
      Array(m.weight().raw()), Array(m.scales().raw()), Array(m.biases().raw()), 32, 8);
  auto bad_bits =
      q4_embedding_with_audio_from_token(bits8, Array(mx::array(1)), Array(audio), 0, stream);
  ASSERT_FALSE(bad_bits.ok());
  EXPECT_EQ(bad_bits.error(), MlxError::check("q4_embedding_from_token params"));
  // 0x80000000 is one more than the largest int32_t, so as a signed position it would turn
  // negative.
  auto far = q4_embedding_with_audio_from_token(m, Array(mx::array(1)), Array(audio),
                                                0x80000000u, stream);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error(), MlxError::check("q4_embedding_from_token params"));
}

}  // namespace
}  // namespace kelvo_mlx
