// The streaming audio encoder and the whole-input encoder on the tiny draft model: chunking,
// counters and windows, agreement with each other and with the plain-loop reference, a failed
// ingest that puts the stream back, the embeddings buffer, and use across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include <mlx/ops.h>

#include "encoder_reference.h"
#include "kelvo_mlx_sys/encoder_kernels.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/q4_affine_primitive.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"
#include "test_dir.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using kelvo_mlx::Array;
constexpr int kBins = 128;

// A mel stream, frame-major [frames, 128], values in the front end's range.
std::vector<float> mel_stream(int frames, uint32_t seed = 5) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.6f, 1.2f);
  std::vector<float> m(static_cast<size_t>(frames) * kBins);
  for (float& v : m) v = u(rng);
  return m;
}

// Frames [start, start + count) of a frame-major stream, bin-major as the front end gives them.
std::vector<float> bin_major(const std::vector<float>& mel, int start, int count) {
  std::vector<float> out(static_cast<size_t>(count) * kBins);
  for (int t = 0; t < count; ++t)
    for (int b = 0; b < kBins; ++b) out[static_cast<size_t>(b) * count + t] = mel[static_cast<size_t>(start + t) * kBins + b];
  return out;
}

std::vector<float> host_rows(const Array& a) {
  auto c = a.astype(kelvo_mlx::DType::Float32, draft_stream())->contiguous(false, draft_stream());
  return *c->to_vec_f32();
}

class EncoderFixture : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KELVO_MLX_ENCODER_SLIDING_WINDOW_TOKENS"); }
  void TearDown() override { ::unsetenv("KELVO_MLX_ENCODER_SLIDING_WINDOW_TOKENS"); }

  MlxRealtimeRuntime runtime(const kelvo_testsupport::TinyDraftModelOptions& options = {}) {
    auto info = kelvo_testsupport::write_tiny_draft_model(dir_.path() / std::to_string(models_++), options);
    EXPECT_TRUE(info.ok());
    auto summary = config::read_model_config_summary(info->dir / "config.json");
    EXPECT_TRUE(summary.ok());
    return MlxRealtimeRuntime(info->weights_path, std::nullopt, *summary);
  }

  // Feeds frames of `mel` in chunks of the given sizes (cycled); returns rows appended per call.
  static std::vector<uint64_t> feed(MlxRealtimeRuntime& rt, const std::vector<float>& mel, int frames,
                                    const std::vector<int>& sizes) {
    std::vector<uint64_t> rows;
    int at = 0;
    for (size_t i = 0; at < frames; ++i) {
      const int n = std::min(sizes[i % sizes.size()], frames - at);
      const uint64_t before = buffer_rows(rt);
      const auto values = bin_major(mel, at, n);
      auto st = rt.ingest_realtime_mel(MelChunk{values, kBins, static_cast<uint64_t>(n)});
      EXPECT_TRUE(st.ok()) << st.error().to_string();
      rows.push_back(buffer_rows(rt) - before);
      at += n;
    }
    return rows;
  }

  static uint64_t buffer_rows(const MlxRealtimeRuntime& rt) {
    const auto& shape = rt.decode.realtime_audio_embedding_shape;
    return shape.empty() ? 0 : static_cast<uint64_t>(shape[0]);
  }

  static std::vector<float> all_rows(MlxRealtimeRuntime& rt) {
    auto joined = rt.materialize_realtime_audio_embeddings(draft_stream());
    EXPECT_TRUE(joined.ok());
    return joined->has_value() ? host_rows(**joined) : std::vector<float>{};
  }

  static float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float d = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
  }

  // Every layer's window ends at the frames encoded so far and holds the newest of them.
  static void expect_windows(const MlxRealtimeRuntime& rt, uint64_t encoded, uint64_t window) {
    ASSERT_EQ(rt.decode.encoder_kv_caches.size(), 32u);
    for (const auto& c : rt.decode.encoder_kv_caches) {
      EXPECT_EQ(c.pos_offset + c.tokens, encoded);
      EXPECT_EQ(c.tokens, std::min(encoded, window));
      ASSERT_TRUE(c.k.has_value());
      EXPECT_EQ(c.k->shape()[2], static_cast<int32_t>(c.tokens));
    }
  }

  draft_test::TempDir dir_;
  int models_ = 0;
};

using AudioEncoder = EncoderFixture;
using WholeEncoder = EncoderFixture;
using Int16DraftEncoder = EncoderFixture;

TEST_F(AudioEncoder, SteadyAndUnevenChunks) {
  const auto mel = mel_stream(32);
  auto rt = runtime();
  // Steady 8-frame chunks: one row per chunk from the first on.
  EXPECT_EQ(feed(rt, mel, 32, {8}), std::vector<uint64_t>(4, 1));
  EXPECT_EQ(rt.decode.ingest_calls, 4u);
  EXPECT_EQ(rt.decode.mel_chunks, 4u);
  EXPECT_EQ(rt.decode.mel_frames, 32u);
  EXPECT_EQ(rt.decode.mel_values, 32u * kBins);
  EXPECT_EQ(rt.decode.encoder_layers_ran, 32u);
  EXPECT_EQ(rt.decode.realtime_audio_embedding_pending_tokens, 4u);
  expect_windows(rt, 16, 240);
  const auto steady = all_rows(rt);

  // 7 then 9: no row, then two.
  auto odd = runtime();
  EXPECT_EQ(feed(odd, mel, 16, {7, 9}), (std::vector<uint64_t>{0, 2}));
  EXPECT_LT(max_diff(all_rows(odd), std::vector<float>(steady.begin(), steady.begin() + 2 * 64)), 1e-5f);

  // An irregular split gives the same rows.
  auto split = runtime();
  feed(split, mel, 32, {3, 1, 6, 2, 5});
  EXPECT_LT(max_diff(all_rows(split), steady), 1e-5f);
  expect_windows(split, 16, 240);
  EXPECT_EQ(split.decode.conv2_total_conv1_frames, 32u);
}

TEST_F(AudioEncoder, SingleFrameChunks) {
  const auto mel = mel_stream(16);
  auto whole = runtime();
  feed(whole, mel, 16, {16});
  auto single = runtime();
  feed(single, mel, 16, {1});
  EXPECT_LT(max_diff(all_rows(single), all_rows(whole)), 1e-5f);
  expect_windows(single, 8, 240);

  // A single frame after an even count yields no stem frame and records no time.
  single.decode.encoder_last_us = 424242;
  const auto one = mel_stream(1, 99);
  ASSERT_TRUE(single.ingest_realtime_mel(MelChunk{one, kBins, 1}).ok());
  EXPECT_EQ(single.decode.encoder_last_us, 424242u);
  EXPECT_EQ(single.decode.conv2_total_conv1_frames, 17u);
  expect_windows(single, 8, 240);
}

TEST_F(AudioEncoder, CountersAndRefusals) {
  auto rt = runtime();
  const std::vector<float> none;
  ASSERT_TRUE(rt.ingest_realtime_mel(MelChunk{none, kBins, 0}).ok());
  EXPECT_EQ(rt.decode.ingest_calls, 1u);
  EXPECT_EQ(rt.decode.mel_chunks, 0u);

  const auto mel = mel_stream(8);
  feed(rt, mel, 8, {8});
  // A different bin count fails after it was counted.
  const std::vector<float> narrow(8 * 64, 0.1f);
  auto bad = rt.ingest_realtime_mel(MelChunk{narrow, 64, 8});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "realtime mel bin mismatch: got 64, expected 128");
  EXPECT_EQ(rt.decode.mel_chunks, 2u);
  EXPECT_EQ(rt.decode.mel_frames, 16u);
  // A value count that does not match.
  const std::vector<float> short_values(100, 0.0f);
  EXPECT_EQ(rt.ingest_realtime_mel(MelChunk{short_values, kBins, 8}).error().to_string(),
            "streaming encoder mel value count mismatch: got 100, expected 1024");
  EXPECT_EQ(buffer_rows(rt), 1u);

  // Without n_layers the counters grow and nothing is encoded.
  auto bare = runtime();
  bare.config.model_config->n_layers.reset();
  feed(bare, mel, 8, {8});
  EXPECT_EQ(bare.decode.mel_frames, 8u);
  EXPECT_EQ(bare.decode.mel_bins, 128u);
  EXPECT_EQ(buffer_rows(bare), 0u);
  EXPECT_FALSE(bare.weights_loaded());
}

TEST_F(AudioEncoder, HeadAndWindowRules) {
  auto rt = runtime();
  rt.config.model_config->n_heads.reset();
  EXPECT_EQ(*rt.encoder_attention_dims(1280, 1280, 1280), std::make_tuple(32, 32, 40));
  rt.config.model_config->n_heads = 20;
  EXPECT_EQ(*rt.encoder_attention_dims(1280, 1280, 1280), std::make_tuple(20, 20, 64));
  rt.config.model_config->n_heads = 32;
  EXPECT_EQ(*rt.encoder_attention_dims(2048, 2048, 2048), std::make_tuple(32, 32, 64));
  EXPECT_EQ(rt.encoder_attention_dims(7, 7, 5).error().to_string(),
            "invalid encoder attention dims: q_dim=7, k_dim=7, v_dim=5, n_heads=1, head_dim=7");

  struct Case {
    const char* value;
    uint64_t expected;
  };
  rt.config.model_config->encoder_sliding_window = 100;
  for (const Case& c : {Case{"0", 1}, Case{"+300", 300}, Case{" 12 ", 12}, Case{"abc", 100}, Case{"", 100}}) {
    ::setenv("KELVO_MLX_ENCODER_SLIDING_WINDOW_TOKENS", c.value, 1);
    EXPECT_EQ(rt.encoder_sliding_window(), c.expected) << c.value;
  }
  ::unsetenv("KELVO_MLX_ENCODER_SLIDING_WINDOW_TOKENS");
  rt.config.model_config->encoder_sliding_window = 750;
  EXPECT_EQ(rt.encoder_sliding_window(), 240u);

  // Masks from absolute positions: each query sees itself and window - 1 before it.
  auto mask = build_causal_sliding_mask_with_positions(2, 4, 10, 8, 2);
  ASSERT_TRUE(mask.ok());
  const auto m = *mask->to_vec_f32();
  const float inf = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(m, (std::vector<float>{inf, 0, 0, inf, inf, inf, 0, 0}));
  auto saturating = build_causal_sliding_mask_with_positions(1, 1, UINT64_MAX, UINT64_MAX, 0);
  EXPECT_EQ(*saturating->to_vec_f32(), std::vector<float>{0});
}

TEST_F(AudioEncoder, StreamingEqualsWholeInputWithinTheWindow) {
  const auto mel = mel_stream(96, 8);
  auto rt = runtime();
  feed(rt, mel, 96, {8, 16, 3, 13});
  const auto streamed = all_rows(rt);
  auto whole = rt.encoder_audio_embeddings_arrays_from_mel_values(bin_major(mel, 0, 96), kBins, 96, draft_stream());
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_EQ(whole->hidden_shape, (std::vector<int32_t>{48, 64}));
  EXPECT_EQ(whole->grouped_hidden.shape(), (std::vector<int32_t>{12, 256}));
  // Both paths run the same kernels in the same order wherever the window reaches the start.
  const auto whole_rows = host_rows(whole->audio_embeddings);
  ASSERT_EQ(whole_rows.size(), streamed.size());
  EXPECT_EQ(std::memcmp(whole_rows.data(), streamed.data(), streamed.size() * sizeof(float)), 0);

  // And both equal the reference.
  draft_test::ReferenceEncoder reference(rt);
  const auto ref = reference.encode(mel, 96, kBins, 0, 1e6f, kelvo_testsupport::kTinyDecoderHeads);
  std::vector<float> flat;
  for (const auto& row : ref) flat.insert(flat.end(), row.begin(), row.end());
  EXPECT_LT(max_diff(streamed, flat), 1e-4f);
}

TEST_F(AudioEncoder, StreamingEqualsTheReferenceBeyondASmallWindow) {
  ::setenv("KELVO_MLX_ENCODER_SLIDING_WINDOW_TOKENS", "6", 1);
  const auto mel = mel_stream(80, 21);
  auto rt = runtime();
  const uint64_t attention_before = kelvo_mlx_sys::encoder_attention_eval_count();
  const uint64_t gate_up_swiglu_before = kelvo_mlx_sys::q4_gate_up_swiglu_eval_count();
  const uint64_t norm_before = kelvo_mlx_sys::residual_rms_norm_eval_count();
  feed(rt, mel, 80, {8, 5, 11});
  expect_windows(rt, 40, 6);
  // Every layer of every call ran its stages on the native kernels (three norms per layer; the
  // 4-bit gate and up with their SwiGLU as one node).
  const uint64_t layer_calls = 10 * kEncoderLayers;
  EXPECT_EQ(kelvo_mlx_sys::encoder_attention_eval_count() - attention_before, layer_calls);
  EXPECT_EQ(kelvo_mlx_sys::q4_gate_up_swiglu_eval_count() - gate_up_swiglu_before, layer_calls);
  EXPECT_EQ(kelvo_mlx_sys::residual_rms_norm_eval_count() - norm_before, 3 * layer_calls);
  draft_test::ReferenceEncoder reference(rt);
  const auto ref = reference.encode(mel, 80, kBins, 6, 1e6f, kelvo_testsupport::kTinyDecoderHeads);
  std::vector<float> flat;
  for (const auto& row : ref) flat.insert(flat.end(), row.begin(), row.end());
  const auto streamed = all_rows(rt);
  EXPECT_LT(max_diff(streamed, flat), 1e-4f);
  // Calls of more new rows than the window keep only the newest of them.
  auto wide = runtime();
  feed(wide, mel, 80, {8, 30});
  expect_windows(wide, 40, 6);
  EXPECT_LT(max_diff(all_rows(wide), flat), 1e-4f);
  // The whole-input encoder attends over everything, so it differs here.
  auto whole = rt.encoder_audio_embeddings_arrays_from_mel_values(bin_major(mel, 0, 80), kBins, 80, draft_stream());
  EXPECT_GT(max_diff(host_rows(whole->audio_embeddings), streamed), 1e-4f);
}

TEST_F(AudioEncoder, FailedIngestRestoresTheStream) {
  const auto mel = mel_stream(40, 13);
  auto good = runtime();
  feed(good, mel, 40, {8, 13, 19});
  const auto expected = all_rows(good);

  auto rt = runtime();
  feed(rt, mel, 21, {8, 13});
  ASSERT_TRUE(rt.load().ok());
  const auto before_tokens = rt.decode.encoder_kv_caches[0].tokens;
  const auto before_rows = rt.decode.realtime_audio_embedding_shape;
  const auto before_total = rt.decode.conv2_total_conv1_frames;
  const auto before_ds = rt.decode.encoder_ds_buf_frames;

  // The same weights with layer 16's query bias malformed.
  const auto healthy = *rt.weights;
  auto raw = healthy.raw();
  const std::string bias = "encoder.transformer_layers.16.attention.wq.bias";
  raw.insert_or_assign(bias, mlx::core::reshape(raw.at(bias), {1, -1}));
  rt.weights = kelvo_mlx::ArrayMap(raw);
  const auto tail = bin_major(mel, 21, 19);
  auto failed = rt.ingest_realtime_mel(MelChunk{tail, kBins, 19});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "bias tensor shape mismatch for " + bias + ": [1, 64]");
  EXPECT_EQ(rt.decode.mel_frames, 40u);  // the counters keep the chunk
  EXPECT_EQ(rt.decode.encoder_kv_caches[0].tokens, before_tokens);
  EXPECT_EQ(rt.decode.encoder_kv_caches[31].tokens, before_tokens);
  EXPECT_EQ(rt.decode.realtime_audio_embedding_shape, before_rows);
  EXPECT_EQ(rt.decode.conv2_total_conv1_frames, before_total);
  EXPECT_EQ(rt.decode.encoder_ds_buf_frames, before_ds);

  // Fed again with healthy weights, the stream continues as if nothing had failed.
  rt.weights = healthy;
  ASSERT_TRUE(rt.ingest_realtime_mel(MelChunk{tail, kBins, 19}).ok());
  EXPECT_LT(max_diff(all_rows(rt), expected), 1e-6f);

  // A model written with the malformed bias fails its first chunk and keeps nothing of it.
  kelvo_testsupport::TinyDraftModelOptions options;
  options.malformed_encoder_bias_layer = 16;
  auto broken = runtime(options);
  const auto first = bin_major(mel, 0, 8);
  EXPECT_FALSE(broken.ingest_realtime_mel(MelChunk{first, kBins, 8}).ok());
  EXPECT_EQ(broken.decode.mel_bins, 0u);
  EXPECT_FALSE(broken.decode.conv1_tail.has_value());
  EXPECT_EQ(broken.decode.conv2_total_conv1_frames, 0u);
  EXPECT_TRUE(broken.decode.encoder_kv_caches.empty());
  EXPECT_EQ(broken.decode.mel_chunks, 1u);
}

TEST_F(AudioEncoder, EmbeddingsBufferWidthChange) {
  auto rt = runtime();
  const auto& s = draft_stream();
  ASSERT_TRUE(rt.append_realtime_audio_embeddings(*Array::zeros({3, 64}, kelvo_mlx::DType::Float32, s), s).ok());
  ASSERT_TRUE(rt.append_realtime_audio_embeddings(*Array::zeros({2, 64}, kelvo_mlx::DType::Float32, s), s).ok());
  ASSERT_TRUE(rt.append_realtime_audio_embeddings(*Array::zeros({0, 64}, kelvo_mlx::DType::Float32, s), s).ok());
  EXPECT_EQ(rt.decode.realtime_audio_embedding_shape, (std::vector<int32_t>{5, 64}));
  ASSERT_TRUE(rt.materialize_realtime_audio_embeddings(s).ok());
  ASSERT_TRUE(rt.append_realtime_audio_embeddings(*Array::zeros({1, 64}, kelvo_mlx::DType::Float32, s), s).ok());
  // Rows = materialised + pending.
  EXPECT_EQ(rt.decode.realtime_audio_embeddings->shape()[0] + rt.decode.realtime_audio_embedding_pending_tokens, 6u);
  EXPECT_EQ(rt.decode.realtime_audio_embedding_shape, (std::vector<int32_t>{6, 64}));

  rt.decode.decoder_cache.emplace();
  ASSERT_TRUE(rt.append_realtime_audio_embeddings(*Array::zeros({2, 32}, kelvo_mlx::DType::Float32, s), s).ok());
  EXPECT_EQ(rt.decode.realtime_audio_embedding_shape, (std::vector<int32_t>{2, 32}));
  EXPECT_FALSE(rt.decode.realtime_audio_embeddings.has_value());
  EXPECT_EQ(rt.decode.realtime_audio_embedding_pending_tokens, 2u);
  EXPECT_FALSE(rt.decode.decoder_cache.has_value());
  EXPECT_EQ(rt.decode.decoder_cache_last_event, "audio_embedding_dim_changed");
  EXPECT_EQ(rt.decode.decoder_cache_resets, 1u);
}

// The decoder's rows in its session type, converted as they arrive: every call must equal the
// whole buffer converted at once, across materialised and pending parts, the block's growth and
// a change of width, and an array handed out earlier must keep its values.
TEST_F(AudioEncoder, SessionTypedRowsEqualTheWholeBufferConverted) {
  const auto& s = draft_stream();
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  const auto random_rows = [&](int n, int width) {
    std::vector<float> v(static_cast<size_t>(n) * width);
    for (float& x : v) x = normal(rng);
    return std::move(Array::from_f32_slice(v, {n, width})).value();
  };
  for (const kelvo_mlx::DType type : {kelvo_mlx::DType::Float16, kelvo_mlx::DType::Float32}) {
    SCOPED_TRACE(type == kelvo_mlx::DType::Float16 ? "float16" : "float32");
    auto rt = runtime();
    std::vector<Array> appended;
    const auto whole_converted = [&] {
      std::vector<const Array*> parts;
      for (const Array& a : appended) parts.push_back(&a);
      return host_rows(*Array::concatenate(parts, 0, s)->astype(type, s));
    };
    std::optional<Array> early;
    std::vector<float> early_values;
    // 3 + 120 + 1 rows, then past the first block (256 rows) and past its double.
    const std::vector<int> sizes = {3, 120, 1, 200, 7, 300};
    for (size_t i = 0; i < sizes.size(); ++i) {
      appended.push_back(random_rows(sizes[i], 64));
      ASSERT_TRUE(rt.append_realtime_audio_embeddings(*appended.back().try_clone(), s).ok());
      if (i == 2) {
        ASSERT_TRUE(rt.materialize_realtime_audio_embeddings(s).ok());  // joined + pending
      }
      if (i == 4) continue;  // two appends before the next call
      auto typed = rt.realtime_audio_embeddings_as(type, s);
      ASSERT_TRUE(typed.ok()) << typed.error().to_string();
      EXPECT_EQ(*typed->dtype(), type);
      EXPECT_EQ(host_rows(*typed), whole_converted()) << "after append " << i;
      if (i == 1) {
        early_values = host_rows(*typed);
        early = std::move(typed).value();
      }
    }
    EXPECT_EQ(host_rows(*early), early_values);

    // Rows of another width start again.
    appended.clear();
    appended.push_back(random_rows(5, 32));
    ASSERT_TRUE(rt.append_realtime_audio_embeddings(*appended.back().try_clone(), s).ok());
    auto typed = rt.realtime_audio_embeddings_as(type, s);
    ASSERT_TRUE(typed.ok());
    EXPECT_EQ(typed->shape(), (std::vector<int32_t>{5, 32}));
    EXPECT_EQ(host_rows(*typed), whole_converted());
  }
  auto empty = runtime();
  EXPECT_FALSE(empty.realtime_audio_embeddings_as(kelvo_mlx::DType::Float16, s).ok());
}

TEST_F(AudioEncoder, BuiltOnOneThreadFedOnAnotherResetOnAThird) {
  const auto mel = mel_stream(32, 17);
  auto reference_rt = runtime();
  feed(reference_rt, mel, 32, {8});
  const auto expected = all_rows(reference_rt);

  std::optional<MlxRealtimeRuntime> rt;
  std::thread([&] {
    rt.emplace(runtime());
    ASSERT_TRUE(rt->load().ok());
  }).join();
  std::thread([&] { feed(*rt, mel, 32, {8}); }).join();
  EXPECT_LT(max_diff(all_rows(*rt), expected), 1e-6f);
  std::thread([&] { rt->reset_realtime_state(); }).join();
  EXPECT_EQ(rt->decode.ingest_calls, 0u);
  EXPECT_TRUE(rt->decode.encoder_kv_caches.empty());
  EXPECT_TRUE(rt->weights_loaded());
  feed(*rt, mel, 32, {8});
  EXPECT_LT(max_diff(all_rows(*rt), expected), 1e-6f);
}

// Streaming equals whole: wherever the window reaches back to the start, the whole-input encoder
// (one attention step over every frame, split into jobs of blocks of rows) gives the streamed
// rows' bits.
TEST_F(WholeEncoder, EqualsTheStreamedRowsBitForBitWithinTheWindow) {
  const auto mel = mel_stream(400, 12);  // 200 stem frames, inside the default window of 240
  auto rt = runtime();
  feed(rt, mel, 400, {8, 16, 3, 13, 120});
  const auto streamed = all_rows(rt);
  auto whole = rt.encoder_audio_embeddings_arrays_from_mel_values(bin_major(mel, 0, 400), kBins, 400, draft_stream());
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  ASSERT_EQ(whole->audio_embeddings.shape(), (std::vector<int32_t>{50, 64}));
  EXPECT_EQ(max_diff(host_rows(whole->audio_embeddings), streamed), 0.0f);
}

// Beyond the streaming window the whole input attends over everything, on the native attention
// (one node per layer, no score matrix), and agrees with the double-precision reference.
TEST_F(WholeEncoder, AttendsOverTheWholeInputAsTheReferenceDoes) {
  const auto mel = mel_stream(640, 13);  // 320 stem frames, past the window of 240
  auto rt = runtime();
  const uint64_t attention_before = kelvo_mlx_sys::encoder_attention_eval_count();
  auto whole = rt.encoder_audio_embeddings_arrays_from_mel_values(bin_major(mel, 0, 640), kBins, 640, draft_stream());
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  const auto rows = host_rows(whole->audio_embeddings);
  EXPECT_EQ(kelvo_mlx_sys::encoder_attention_eval_count() - attention_before, kEncoderLayers);
  draft_test::ReferenceEncoder reference(rt);
  const auto ref = reference.encode(mel, 640, kBins, 0, 1e6f, kelvo_testsupport::kTinyDecoderHeads);
  std::vector<float> flat;
  for (const auto& row : ref) flat.insert(flat.end(), row.begin(), row.end());
  EXPECT_LT(max_diff(rows, flat), 1e-4f);
  // The streaming encoder's window makes its late rows differ.
  feed(rt, mel, 640, {64});
  EXPECT_GT(max_diff(all_rows(rt), rows), 1e-4f);
}

TEST_F(WholeEncoder, RowCountsAndRefusals) {
  auto rt = runtime();
  const auto& s = draft_stream();
  const auto mel = mel_stream(31);
  auto eight = rt.encoder_audio_embeddings_arrays_from_mel_values(bin_major(mel, 0, 8), kBins, 8, s);
  ASSERT_TRUE(eight.ok()) << eight.error().to_string();
  EXPECT_EQ(eight->audio_embeddings.shape(), (std::vector<int32_t>{1, 64}));
  EXPECT_EQ(eight->layers_ran, 32u);
  auto odd = rt.encoder_audio_embeddings_arrays_from_mel_values(bin_major(mel, 0, 31), kBins, 31, s);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->hidden_shape, (std::vector<int32_t>{15, 64}));
  EXPECT_EQ(odd->audio_embeddings.shape(), (std::vector<int32_t>{3, 64}));
  for (int f : {1, 7}) {
    EXPECT_EQ(rt.encoder_audio_embeddings_arrays_from_mel_values(bin_major(mel, 0, f), kBins, f, s).error().to_string(),
              "encoder audio embedding probe produced zero audio tokens");
  }
  const std::vector<float> none;
  EXPECT_EQ(rt.encoder_audio_embeddings_arrays_from_mel_values(none, kBins, 0, s).error().to_string(),
            "encoder conv probe requires non-empty mel input");
  EXPECT_EQ(rt.encoder_audio_embeddings_arrays_from_mel_values(std::vector<float>(10), kBins, 8, s).error().to_string(),
            "encoder mel value count mismatch: got 10, expected 1024");
}

// The encoder's rows with int16 activations in its 4-bit products against float32 ones and the
// double-precision reference (relative to the largest row value), whole input and streamed.
TEST_F(Int16DraftEncoder, RowsAgainstFloat32AndTheReference) {
  const auto mel = mel_stream(640, 13);
  auto rt = runtime();
  draft_test::ReferenceEncoder reference(rt);
  const auto ref = reference.encode(mel, 640, kBins, 0, 1e6f, kelvo_testsupport::kTinyDecoderHeads);
  std::vector<float> flat;
  for (const auto& row : ref) flat.insert(flat.end(), row.begin(), row.end());
  float largest = 0;
  for (float v : flat) largest = std::max(largest, std::fabs(v));
  const bool was = kelvo_mlx_sys::float_activations();
  std::vector<float> rows[2];
  for (const bool f32 : {false, true}) {
    kelvo_mlx_sys::set_float_activations(f32);
    auto whole = rt.encoder_audio_embeddings_arrays_from_mel_values(bin_major(mel, 0, 640), kBins, 640, draft_stream());
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    rows[f32] = host_rows(whole->audio_embeddings);
  }
  kelvo_mlx_sys::set_float_activations(was);
  const float i16_ref = max_diff(rows[0], flat), f32_ref = max_diff(rows[1], flat), between = max_diff(rows[0], rows[1]);
  std::printf("draft encoder rows (largest %.3g): int16-f64 %.2e  f32-f64 %.2e  int16-f32 %.2e (of the largest)\n",
              largest, i16_ref / largest, f32_ref / largest, between / largest);
  EXPECT_LT(between, 1e-4f * largest);
  EXPECT_LT(i16_ref, 1e-4f * largest);
  EXPECT_LT(i16_ref, 1e-4f);  // the reference's own budget for the draft encoder
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
