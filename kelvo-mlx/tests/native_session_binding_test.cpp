// NativeDecoderSession, the binding over the native decoder session: its own shape and
// parameter checks (code -1) against the native ones, the preparation of arrays (conversion to
// the session's type), and the draft model's layer-by-layer path against the MLX reference.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo_mlx/native_decoder_session.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/native_session_reference.h"
#include "native_binding_test_util.h"

namespace kelvo_mlx {
namespace {

namespace mx = mlx::core;
namespace sys = kelvo_mlx_sys;
using namespace binding_testing;

// Runs small one-layer sessions on the CPU and compares their hidden rows, scratch and key/value
// cache with reference results. This shape feeds the session config, the reference weights and the
// layer offsets, and many literals in the tests (64, 128, 192) follow from it, so they have to
// change together. Calls build on state kept in the session: a row is loaded into a hidden slot, a
// step reads it and writes the scratch or a slot, and key/value rows stay for later tokens.
// Results come back through copies or through a direct view of the session's buffers. Refusals are
// sorted by code into the binding's own and the native layer's.
sys::ReferenceLayerShape shape() {
  sys::ReferenceLayerShape s;
  s.n_heads = 4;
  s.n_kv_heads = 2;
  s.head_dim = 16;
  s.hidden_dim = 64;
  s.ffn_dim = 128;
  s.max_tokens = 4;
  return s;
}

// The leading 1 is the layer count, so a position has one K block and one V block in the cache.
NativeDecoderSessionConfig config(DType dtype) {
  const sys::ReferenceLayerShape s = shape();
  return {1, s.n_heads, s.n_kv_heads, s.head_dim, s.hidden_dim, s.ffn_dim, s.max_tokens, dtype};
}

// mx::contiguous puts the elements in row order before the raw pointer is read; a strided view's
// buffer need not be in that order.
std::vector<float> host(const Array& a) {
  mx::array f = mx::astype(a.raw(), mx::float32);
  f = mx::contiguous(f);
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

std::vector<float> random(size_t n, uint32_t seed) {
  return sys::reference_random(n, seed, -1.0f, 1.0f, true);
}

// A layer's weights as the binding takes them.
struct Layer : LayerWeights {
  explicit Layer(uint32_t seed) : LayerWeights(shape(), seed) {}

  // The result points into this Layer, which must outlive it. Tests copy it and swap a single
  // pointer to make one weight wrong.
  NativeLayerWeights weights() const {
    return {&attn_norm, &ffn_norm, &mult, &q, &k, &v, &o, &gate, &up, &down};
  }
};

NativeLayerParams layer_params(int32_t t) {
  const sys::ReferenceLayerShape s = shape();
  NativeLayerParams p;
  p.input_slot = 0;
  p.output_slot = 1;
  p.rope_base = 10000.0f;
  p.attn_scale = 1.0f / std::sqrt(16.0f);
  // Scratch ranges must not overlap within the attention half: q has 4 * 16 = 64 values at 64 to
  // 127, k has 2 * 16 = 32 at 128 to 159, and v has 32 at 160 to 191.
  p.q_offset = s.hidden_dim;
  p.k_offset = s.hidden_dim + 64;
  p.v_offset = s.hidden_dim + 64 + 32;
  // The feed-forward ranges start again at 64, over q, k and v: gate takes 64 to 191 and up takes
  // 192 to 319. The activation has the same offset as gate.
  p.gate_offset = s.hidden_dim;
  p.up_offset = s.hidden_dim + s.ffn_dim;
  p.act_offset = s.hidden_dim;
  // The cache is a ring of max_tokens slots, but the rotary position keeps counting. Token 4 with
  // capacity 4 gives write_idx 0, seq_len 4 and rope_offset 4, so it replaces the row of token 0.
  p.write_idx = t % s.max_tokens;
  p.seq_len = std::min(t + 1, s.max_tokens);
  p.rope_offset = t;
  p.n_heads = s.n_heads;
  p.n_kv_heads = s.n_kv_heads;
  p.head_dim = s.head_dim;
  return p;
}

// Takes the attention fields from the full layer's parameters, so the split path and the fused
// path run the same attention over the same scratch layout.
NativeAttentionParams attention_params(const NativeLayerParams& p) {
  NativeAttentionParams a;
  a.input_slot = p.input_slot;
  a.rope_base = p.rope_base;
  a.attn_scale = p.attn_scale;
  a.q_offset = p.q_offset;
  a.k_offset = p.k_offset;
  a.v_offset = p.v_offset;
  a.write_idx = p.write_idx;
  a.seq_len = p.seq_len;
  a.rope_offset = p.rope_offset;
  a.n_heads = p.n_heads;
  a.n_kv_heads = p.n_kv_heads;
  a.head_dim = p.head_dim;
  a.output_slot = 1;
  return a;
}

// Code -1 marks a refusal by the binding itself, and the context names the check that failed.
void expect_check(const MlxError& e, const char* context) {
  EXPECT_EQ(e.code, -1) << e.context;
  EXPECT_EQ(e.context, context);
}

// Code 1 marks a refusal by the native function: the context is that function's name and the
// message is in detail.
void expect_native(const MlxError& e, const char* function, const char* message) {
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.context, function);
  EXPECT_EQ(e.detail, message);
}

TEST(NativeSessionBinding, CreateRefusalCarriesTheNativeMessage) {
  // The same config creates sessions with Float16 and Float32 in the other tests, so the type
  // alone is what is refused.
  NativeDecoderSessionConfig bad = config(DType::BFloat16);
  auto s = NativeDecoderSession::create(bad, cpu());
  ASSERT_FALSE(s.ok());
  expect_native(s.error(), "mlx_kelvo_decoder_session_create",
                "invalid native decoder session config");
}

TEST(NativeSessionBinding, LoadHiddenShapesAndConversion) {
  auto s = std::move(NativeDecoderSession::create(config(DType::Float16), cpu())).value();
  const std::vector<float> x = random(64, 1);
  // A row, a plain vector and a 3-D array of 64 values all load; each replaces the same x in slot
  // 1.
  for (std::vector<int32_t> dims : {std::vector<int32_t>{1, 64}, {64}, {1, 1, 64}}) {
    ASSERT_TRUE(s.load_hidden(vec(x, dims), 1, cpu()).ok());  // float32, converted
  }
  // With a weight of ones the norm reduces to x times r, where r is 1 / sqrt(mean of x squared +
  // 1e-5). The returned 64 is the number of values written from scratch offset 0.
  auto written =
      s.rms_norm_hidden_to_scratch(vec(std::vector<float>(64, 1.0f), {64}), 1, 0, 1e-5f, cpu());
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, 64);
  auto copied = s.copy_scratch(0, 64, cpu());
  ASSERT_TRUE(copied.ok()) << copied.error().to_string() << ": " << copied.error().detail;
  const Array& out = *copied;
  EXPECT_EQ(out.shape(), (std::vector<int32_t>{1, 64}));
  EXPECT_EQ(*out.dtype(), DType::Float16);
  float ss = 0;
  for (float v : x) ss += v * v;
  const float r = 1.0f / std::sqrt(ss / 64 + 1e-5f);
  const std::vector<float> got = host(out);
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(got[i], x[i] * r, 4e-3f) << i;

  auto longer = s.load_hidden(vec(random(65, 2), {65}), 1, cpu());
  ASSERT_FALSE(longer.ok());
  expect_check(longer.error(), "session load_hidden x shape");
  // The hidden slots are 0 and 1. Here the binding passes the slot on and the native function
  // refuses it, unlike the embedding load, where the binding tests it.
  auto slot2 = s.load_hidden(vec(x, {64}), 2, cpu());
  ASSERT_FALSE(slot2.ok());
  expect_native(slot2.error(), "mlx_kelvo_decoder_session_load_hidden",
                "invalid native decoder session hidden slot");
  auto norm = s.rms_norm_hidden_to_scratch(vec(random(96, 3), {32, 3}), 0, 0, 1e-5f, cpu());
  ASSERT_FALSE(norm.ok());
  expect_check(norm.error(), "session hidden rms_norm weight shape");
  // An empty copy is refused by the binding, while a range past the end is left to the native
  // function.
  auto copy = s.copy_scratch(0, 0, cpu());
  ASSERT_FALSE(copy.ok());
  expect_check(copy.error(), "session copy_scratch len");
  // Starting at 374, 11 values end at 385, one past 384 = 3 * 128.
  auto past = s.copy_scratch(3 * 128 - 10, 11, cpu());
  ASSERT_FALSE(past.ok());
  expect_native(past.error(), "mlx_kelvo_decoder_session_copy_scratch",
                "native decoder session copy scratch range exceeds buffer");
}

// KV rows copied out and back in by position: each position at its ring slot (position modulo
// the capacity), every layer's K then V, key/value head by head; the byte count and the range
// are checked.
TEST(NativeSessionBinding, KvRowsByPosition) {
  auto s = std::move(NativeDecoderSession::create(config(DType::Float16), cpu())).value();
  // One head's row is 32 bytes, so a position takes 2 blocks * 2 heads * 32 = 128 bytes.
  constexpr size_t kRow = 16 * 2, kPosition = 2 * 2 * kRow;  // K and V, 2 heads of 16 halves
  auto empty = s.read_kv_rows(0, 4);
  // Reading positions that were never written succeeds and gives zeros.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 4 * kPosition);
  EXPECT_TRUE(std::all_of(empty->begin(), empty->end(), [](std::byte b) { return b == std::byte{0}; }));

  // Positions 3, 4 and 5 take slots 3, 0 and 1; byte j of the rows holds j + 1.
  std::vector<std::byte> rows(3 * kPosition);
  // The value wraps at 256, so byte 255 holds 0. Rows are 32 bytes long, so neighbouring rows
  // start with different values: 1, 33, 65.
  for (size_t j = 0; j < rows.size(); ++j) rows[j] = std::byte(static_cast<uint8_t>(j + 1));
  ASSERT_TRUE(s.write_kv_rows(3, 3, rows).ok());
  auto back = s.read_kv_rows(3, 3);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == rows);
  // The round trip would also pass if reading and writing shared a wrong slot rule, so the cache
  // itself is inspected.
  sys::NativeSessionView view;
  ASSERT_TRUE(sys::native_session_view(s.handle(), &view));
  const auto* cache = static_cast<const std::byte*>(view.kv_cache);
  // In `rows`: block (K, V) b, head h, position i at ((b * 2 + h) * 3 + i) * kRow; in the cache
  // at block b, element (h * 4 + slot) * 16.
  for (size_t b = 0; b < 2; ++b) {
    for (size_t h = 0; h < 2; ++h) {
      for (size_t i = 0; i < 3; ++i) {
        const size_t slot = (3 + i) % 4;
        // For V (b = 1), head 1, position 4 (i = 1): the slot is 0, the cache offset is kv_block +
        // 4 * 32 bytes, and the offset in rows is (3 * 3 + 1) * 32 = 320. kv_block is counted in
        // bytes here.
        const std::byte* in_cache = cache + b * view.capacities.kv_block + (h * 4 + slot) * kRow;
        EXPECT_EQ(std::memcmp(in_cache, rows.data() + ((b * 2 + h) * 3 + i) * kRow, kRow), 0)
            << "block " << b << " head " << h << " position " << 3 + i;
      }
    }
  }
  // Position 2 maps to slot 2, the one slot the write of positions 3 to 5 passed over.
  auto slot2 = s.read_kv_rows(2, 1);
  ASSERT_TRUE(slot2.ok());
  EXPECT_TRUE(std::all_of(slot2->begin(), slot2->end(), [](std::byte b) { return b == std::byte{0}; }))
      << "a slot no written position maps to stays empty";

  auto before = s.read_kv_rows(-1, 1);
  ASSERT_FALSE(before.ok());
  expect_check(before.error(), "session read_kv_rows range");
  // Five positions cannot fit in a ring of four, since positions 0 and 4 would share slot 0.
  auto beyond = s.read_kv_rows(0, 5);
  ASSERT_FALSE(beyond.ok());
  expect_check(beyond.error(), "session read_kv_rows range");
  // The buffer has the right size for five positions, so only the range can be at fault.
  auto longer = s.write_kv_rows(0, 5, std::vector<std::byte>(5 * kPosition));
  ASSERT_FALSE(longer.ok());
  expect_check(longer.error(), "session write_kv_rows range");
  auto short_rows = s.write_kv_rows(0, 1, std::vector<std::byte>(kPosition - 1));
  ASSERT_FALSE(short_rows.ok());
  expect_check(short_rows.error(), "session write_kv_rows bytes");
}

TEST(NativeSessionBinding, EmbeddingChecks) {
  auto s = std::move(NativeDecoderSession::create(config(DType::Float32), cpu())).value();
  const sys::ReferenceQ4Matrix table_ref = sys::make_reference_q4_matrix(6, 64, 32, 3, cpu().raw());
  const QuantizedMatrix table = matrix(table_ref);
  const Array audio = vec(random(2 * 64, 4), {2, 64});
  const Array narrow_audio = vec(random(2 * 32, 5), {2, 32});
  struct Row {
    const char* what;
    uint32_t token;
    const Array* audio;
    int32_t decode_pos, slot;
    const char* context;  // null: succeeds
  };
  // Both audio tables have two rows. Position 2 lies past them, so the 32-wide table is accepted
  // there, while at -1 and 0 the same table is refused for its width. The vocabulary has 6 tokens,
  // so 5 is the last valid one.
  const Row rows[] = {
      {"token 5 with an audio row", 5, &audio, 1, 0, nullptr},
      {"past the audio rows, other width accepted", 2, &narrow_audio, 2, 1, nullptr},
      {"slot 2", 1, &audio, 0, 2, "session q4 embedding shape"},
      {"token = vocabulary", 6, &audio, 0, 0, "session q4 embedding shape"},
      {"negative position still compares widths", 1, &narrow_audio, -1, 0,
       "session q4 embedding audio dim"},
      {"audio row of another width", 1, &narrow_audio, 0, 0, "session q4 embedding audio dim"},
  };
  for (const Row& row : rows) {
    auto r = s.load_q4_embedding_with_audio_row(table, row.token, *row.audio, row.decode_pos,
                                                row.slot, cpu());
    if (row.context == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.ok()) << row.what << ": " << r.error().to_string() << " " << r.error().detail;
    } else {
      ASSERT_FALSE(r.ok()) << row.what;
      expect_check(r.error(), row.context);
    }
  }
  auto flat_audio =
      s.load_q4_embedding_with_audio_row(table, 1, vec(random(64, 6), {64}), 0, 0, cpu());
  ASSERT_FALSE(flat_audio.ok());
  expect_check(flat_audio.error(), "session q4 embedding audio shape");
  auto bits8 = s.load_q4_embedding_with_audio_row(matrix(table_ref, 8), 1, audio, 0, 0, cpu());
  ASSERT_FALSE(bits8.ok());
  expect_check(bits8.error(), "session q4 embedding params");
}

// The parameter is the session's type; the fixture itself holds no state.
class NativeSessionBindingLayer : public ::testing::TestWithParam<DType> {};

// The draft model's layer-by-layer path for a layer without a multiplier (attention block, FFN
// norm into the scratch, copy out, feed-forward block) and for a layer with one (fused layer),
// against the reference, and the greedy head.
TEST_P(NativeSessionBindingLayer, LayerByLayerPathMatchesReference) {
  // Held to the MLX oracle at float32's tolerance: the float32 products.
  const kelvo_mlx_sys::ActivationsScope float32_products(true);
  const bool f16 = GetParam() == DType::Float16;
  // Each path has its own session, and below its own reference, because the key/value rows of
  // earlier tokens feed the later ones.
  auto s = std::move(NativeDecoderSession::create(config(GetParam()), cpu())).value();
  auto fused = std::move(NativeDecoderSession::create(config(GetParam()), cpu())).value();
  const Layer l(77);
  sys::ReferenceLayerParams rp;
  rp.rope_base = 10000.0f;
  rp.attn_scale = 0.25f;
  rp.round_to_half = f16;
  sys::ReferenceDecoderLayer ref(shape(), l.ref, rp, cpu().raw());
  sys::ReferenceDecoderLayer ref_fused(shape(), l.ref, rp, cpu().raw());
  const float tol = f16 ? 4e-3f : 1e-4f;
  // Five tokens over a capacity of four make the last one wrap to slot 0, so overwriting the
  // oldest row is covered too. Tokens must run in order, because each attends to the rows stored
  // before it.
  for (int32_t t = 0; t < 5; ++t) {
    const std::vector<float> x = random(64, 100 + t);
    const NativeLayerParams p = layer_params(t);
    ASSERT_TRUE(s.load_hidden(vec(x, {1, 64}), 0, cpu()).ok());
    // Reads the input from slot 0 and leaves the attention result, residual included, in slot 1,
    // where the norm below picks it up.
    auto widths = s.attention_layer_fused_to_hidden(l.attn_norm, l.q, l.k, l.v, l.o,
                                                    attention_params(p), cpu());
    ASSERT_TRUE(widths.ok()) << widths.error().detail;
    EXPECT_EQ(*widths, (NativeQkvWidths{64, 32, 32}));
    auto n = s.rms_norm_hidden_to_scratch(l.ffn_norm, 1, 0, 1e-5f, cpu());
    ASSERT_TRUE(n.ok());
    // The feed-forward block takes its input as an array, so the normed row is copied out of the
    // scratch first.
    auto xn = s.copy_scratch(0, *n, cpu());
    ASSERT_TRUE(xn.ok());
    // The values 64, 64 + 128 and 64 equal the gate, up and act offsets in layer_params. The
    // result ends in slot 1, the slot compared below.
    auto h = s.ffn_gate_up_down_residual_to_hidden(*xn, l.gate, l.up, l.down, 64, 64 + 128, 64, 0,
                                                   1, 1, cpu());
    ASSERT_TRUE(h.ok()) << h.error().detail;
    EXPECT_EQ(*h, 64);
    // The reference is split in the same way: h1 is normed as the feed-forward input and is also
    // passed unnormed for the residual. The multiplier is not used here; only the fused path
    // receives it.
    const std::vector<float> h1 = ref.attention_half(x, t);
    const std::vector<float> want = ref.ffn_from_input(ref.rms_norm(h1, l.ref.ffn_norm), h1);

    ASSERT_TRUE(fused.load_hidden(vec(x, {64}), 0, cpu()).ok());
    auto fw = fused.layer_fused_to_hidden(l.weights(), p, cpu());
    ASSERT_TRUE(fw.ok()) << fw.error().detail;
    EXPECT_EQ(*fw, (NativeQkvWidths{64, 32, 32}));
    const std::vector<float> want_fused = ref_fused.step(x, t);

    sys::NativeSessionView v, vf;
    ASSERT_TRUE(sys::native_session_view(s.handle(), &v));
    ASSERT_TRUE(sys::native_session_view(fused.handle(), &vf));
    // The slots lie back to back with 64 elements each, so slot 1 starts 64 elements in: byte 256
    // for float32 and byte 128 for float16. The pointer type must therefore match the session's
    // type.
    const auto slot1 = [&](const sys::NativeSessionView& view) {
      if (!f16) {
        const float* p = static_cast<const float*>(view.hidden) + 64;
        return std::vector<float>(p, p + 64);
      }
      const uint16_t* p = static_cast<const uint16_t*>(view.hidden) + 64;
      const mx::array bits(p, mx::Shape{64}, mx::uint16);
      // mx::view keeps the bits and reads them as halves; astype would convert the integers to
      // numbers instead.
      return host(Array(mx::view(bits, mx::float16)));
    };
    const std::vector<float> got = slot1(v), got_fused = slot1(vf);
    for (int i = 0; i < 64; ++i) {
      // The tolerance is absolute plus relative: for a float32 value of 2 it is 1e-4 + 2e-4 =
      // 3e-4.
      EXPECT_NEAR(got[i], want[i], tol + tol * std::fabs(want[i])) << "token " << t << " " << i;
      EXPECT_NEAR(got_fused[i], want_fused[i], tol + tol * std::fabs(want_fused[i]))
          << "fused token " << t << " " << i;
    }
  }
  // Greedy head: the scaffold equals norm + argmax, and the token is MLX's.
  const sys::ReferenceQ4Matrix head_ref = sys::make_reference_q4_matrix(40, 64, 32, 9, cpu().raw());
  const QuantizedMatrix head = matrix(head_ref);
  // Works on the last token's output, still in slot 1 of the fused session. The norm below reads
  // that slot again, so the scaffold must leave it unchanged.
  auto greedy = fused.logits_argmax_scaffold(1, l.ffn_norm, head, cpu(), 1e-5f);
  ASSERT_TRUE(greedy.ok()) << greedy.error().detail;
  auto n = fused.rms_norm_hidden_to_scratch(l.ffn_norm, 1, 0, 1e-5f, cpu());
  ASSERT_TRUE(n.ok());
  auto again = fused.q4_argmax_scratch(head, *n, 0, cpu());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->token_id, greedy->token_id);
  // Compared exactly, because both routes must do the same arithmetic on the same row.
  EXPECT_EQ(again->value, greedy->value);
  // The head has 64 columns, so an input length of 32 cannot fit.
  auto wrong = fused.q4_argmax_scratch(head, 32, 0, cpu());
  ASSERT_FALSE(wrong.ok());
  expect_check(wrong.error(), "session q4_argmax in_dim");
}

INSTANTIATE_TEST_SUITE_P(NativeSessionBinding, NativeSessionBindingLayer,
                         ::testing::Values(DType::Float32, DType::Float16), [](const auto& info) {
                           // GoogleTest needs suffixes that are unique and made of letters, digits
                           // or underscores.
                           return info.param == DType::Float16 ? "f16" : "f32";
                         });

TEST(NativeSessionBinding, LayerChecks) {
  auto s = std::move(NativeDecoderSession::create(config(DType::Float16), cpu())).value();
  const Layer l(5);
  // Each of these is a well-formed matrix that is wrong only for its place: v should have 2 * 16 =
  // 32 rows and has 64, k has groups of 64 where the others have 32, and o should have 64 rows and
  // has 32.
  const sys::ReferenceQ4Matrix v_other = sys::make_reference_q4_matrix(64, 64, 32, 6, cpu().raw());
  const sys::ReferenceQ4Matrix k_group64 =
      sys::make_reference_q4_matrix(32, 64, 64, 7, cpu().raw());
  const sys::ReferenceQ4Matrix o_narrow = sys::make_reference_q4_matrix(32, 64, 32, 8, cpu().raw());
  const QuantizedMatrix v_wrong = matrix(v_other), k_wrong = matrix(k_group64),
                        o_wrong = matrix(o_narrow), gate8 = matrix(l.ref.gate, 8);
  const Array short_vec = vec(random(63, 9), {63});

  NativeLayerParams p = layer_params(0);
  // Each case starts again from good weights or parameters, so one fault at a time is tested.
  NativeLayerWeights w = l.weights();
  w.v = &v_wrong;
  auto r = s.layer_fused_to_hidden(w, p, cpu());
  ASSERT_FALSE(r.ok());
  expect_check(r.error(), "session layer fused shape");
  w = l.weights();
  w.ffn_multiplier = &short_vec;
  r = s.layer_fused_to_hidden(w, p, cpu());
  ASSERT_FALSE(r.ok());
  expect_check(r.error(), "session layer fused vector shape");
  // The capacity is 4, so valid write slots are 0 to 3.
  p.write_idx = 4;
  r = s.layer_fused_to_hidden(l.weights(), p, cpu());
  ASSERT_FALSE(r.ok());
  expect_check(r.error(), "session layer fused params");
  p = layer_params(0);
  // Four heads of 15 make 60, which no longer fits the 64-row q matrix, yet the error names the
  // parameters and not the shape.
  p.head_dim = 15;
  r = s.layer_fused_to_hidden(l.weights(), p, cpu());
  ASSERT_FALSE(r.ok());
  expect_check(r.error(), "session layer fused params");
  // Slots and offsets are the native step's to test.
  p = layer_params(0);
  p.output_slot = 2;
  r = s.layer_fused_to_hidden(l.weights(), p, cpu());
  ASSERT_FALSE(r.ok());
  expect_native(r.error(), "mlx_kelvo_decoder_session_layer_fused",
                "invalid native decoder session layer fused dimensions");

  const NativeAttentionParams a = attention_params(layer_params(0));
  // The shape of k is right here, so the differing group size is reported under params; the narrow
  // o below is reported under shape.
  auto att = s.attention_layer_fused_to_hidden(l.attn_norm, l.q, k_wrong, l.v, l.o, a, cpu());
  ASSERT_FALSE(att.ok());
  expect_check(att.error(), "session attention layer fused params");
  att = s.attention_layer_fused_to_hidden(l.attn_norm, l.q, l.k, l.v, o_wrong, a, cpu());
  ASSERT_FALSE(att.ok());
  expect_check(att.error(), "session attention layer fused shape");
  att = s.attention_layer_fused_to_hidden(short_vec, l.q, l.k, l.v, l.o, a, cpu());
  ASSERT_FALSE(att.ok());
  expect_check(att.error(), "session attention layer fused weight shape");

  const Array x = vec(random(64, 10), {1, 64});
  auto ffn =
      s.ffn_gate_up_down_residual_to_hidden(x, gate8, l.up, l.down, 64, 192, 64, 0, 0, 1, cpu());
  ASSERT_FALSE(ffn.ok());
  expect_check(ffn.error(), "session ffn fused params");
  // gate maps 64 values to 128, whereas down has to map 128 back to 64, so gate cannot stand in
  // its place.
  ffn = s.ffn_gate_up_down_residual_to_hidden(x, l.gate, l.up, l.gate, 64, 192, 64, 0, 0, 1, cpu());
  ASSERT_FALSE(ffn.ok());
  expect_check(ffn.error(), "session ffn fused shape");
  // A float32 x is converted for the float16 session.
  ffn = s.ffn_gate_up_down_residual_to_hidden(x, l.gate, l.up, l.down, 64, 192, 64, 0, 0, 1, cpu());
  EXPECT_TRUE(ffn.ok()) << ffn.error().detail;
}

}  // namespace
}  // namespace kelvo_mlx
