// Loading in each weight-mapping mode, one process per mode (the mode is read once per process):
// CTest starts this binary with KELVO_TEST_RUNTIME_CASE naming the case (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "kelvo/info.h"
#include "mlx_voxtral_realtime/darsk_backend/aligned_copy.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"
#include "test_dir.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

namespace fs = std::filesystem;

bool is_case(const char* name) {
  const char* v = std::getenv("KELVO_TEST_RUNTIME_CASE");
  return v != nullptr && std::string(v) == name;
}

#define REQUIRE_CASE(name) \
  if (!is_case(name)) GTEST_SKIP() << "runs only as the CTest entry of case " name

struct Loaded {
  draft_test::TempDir dir;
  kelvo_testsupport::TinyDraftModelInfo info;
};

// A tiny model whose weights file is misaligned, so only an aligned copy can be mapped.
std::unique_ptr<Loaded> tiny_model() {
  auto out = std::make_unique<Loaded>();
  kelvo_testsupport::TinyDraftModelOptions options;
  options.misaligned = true;
  auto info = kelvo_testsupport::write_tiny_draft_model(out->dir.path(), options);
  EXPECT_TRUE(info.ok());
  out->info = *info;
  return out;
}

MlxRealtimeRuntime runtime_for(const Loaded& m) {
  auto summary = config::read_model_config_summary(m.dir / "config.json");
  EXPECT_TRUE(summary.ok());
  return MlxRealtimeRuntime(m.info.weights_path, m.dir / "tekken.json", *summary);
}

// The same projection from the mapped and the in-memory weights.
void expect_projection_works(MlxRealtimeRuntime& runtime) {
  auto w = runtime.load_quantized_linear("encoder.transformer_layers.3.feed_forward_w1");
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  auto x = kelvo_mlx::Array::from_f32_slice(std::vector<float>(2 * w->in_dim, 0.5f), {2, w->in_dim});
  auto y = w->project(*x, draft_stream());
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(y->shape(), (std::vector<int32_t>{2, w->out_dim}));
  EXPECT_TRUE(y->to_vec_f32().ok());
}

TEST(RuntimeProcess, disabled) {
  REQUIRE_CASE("disabled");
  ASSERT_EQ(switches::mmap_weights_mode(), switches::MmapWeightsMode::Disabled);
  auto m = tiny_model();
  // Even an existing aligned copy is not used.
  ASSERT_TRUE(ensure_mmap_aligned_safetensors_path(m->info.weights_path).ok());
  auto runtime = runtime_for(*m);
  ASSERT_TRUE(runtime.load().ok());
  EXPECT_FALSE(runtime.mmap_weights.has_value());
  EXPECT_FALSE(runtime.mmap_weights_path.has_value());
  expect_projection_works(runtime);
}

TEST(RuntimeProcess, auto_existing) {
  REQUIRE_CASE("auto_existing");
  ASSERT_EQ(switches::mmap_weights_mode(), switches::MmapWeightsMode::AutoExisting);
  auto m = tiny_model();
  std::vector<kelvo::InfoEvent> events;
  kelvo::set_info_hook([&](const kelvo::InfoEvent& e) { events.push_back(e); });
  auto runtime = runtime_for(*m);
  ASSERT_TRUE(runtime.load().ok());
  EXPECT_FALSE(runtime.mmap_weights.has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "darsk mmap weights auto mode found no valid aligned source or sidecar; using ArrayMap weights");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].first, "weights_path");
  EXPECT_NE(events[0].fields[0].second.find("consolidated.safetensors"), std::string::npos);
  expect_projection_works(runtime);

  // With an aligned copy in place, a new runtime maps it and says nothing.
  auto copy = ensure_mmap_aligned_safetensors_path(m->info.weights_path);
  ASSERT_TRUE(copy.ok());
  events.clear();  // the copy's own creating and installed events
  auto mapped = runtime_for(*m);
  ASSERT_TRUE(mapped.load().ok());
  EXPECT_TRUE(mapped.mmap_weights.has_value());
  EXPECT_EQ(mapped.mmap_weights_path, *copy);
  EXPECT_TRUE(events.empty());
  expect_projection_works(mapped);
  kelvo::set_info_hook({});
}

TEST(RuntimeProcess, force_create) {
  REQUIRE_CASE("force_create");
  ASSERT_EQ(switches::mmap_weights_mode(), switches::MmapWeightsMode::ForceCreate);
  auto m = tiny_model();
  auto runtime = runtime_for(*m);
  ASSERT_TRUE(runtime.load().ok());
  ASSERT_TRUE(runtime.mmap_weights.has_value());
  EXPECT_EQ(runtime.mmap_weights_path, m->dir / "consolidated.aligned.safetensors");
  EXPECT_TRUE(fs::exists(m->dir / "consolidated.aligned.safetensors"));
  expect_projection_works(runtime);
  // Reloading replaces the mapping and empties the weight caches.
  ASSERT_EQ(runtime.linear_weights.size(), 1u);
  ASSERT_TRUE(runtime.load().ok());
  EXPECT_TRUE(runtime.linear_weights.empty());
  expect_projection_works(runtime);

  // A sharded index is loaded shard by shard and never mapped.
  draft_test::TempDir sharded_dir;
  kelvo_testsupport::TinyDraftModelOptions options;
  options.shards = 2;
  auto sharded = kelvo_testsupport::write_tiny_draft_model(sharded_dir.path(), options);
  ASSERT_TRUE(sharded.ok());
  auto summary = config::read_model_config_summary(sharded_dir / "config.json");
  MlxRealtimeRuntime from_index(sharded->weights_path, std::nullopt, *summary);
  ASSERT_TRUE(from_index.load().ok());
  EXPECT_FALSE(from_index.mmap_weights.has_value());
  expect_projection_works(from_index);
}

// Frames [start, start + count) of a frame-major [frames, 128] stream, bin-major.
std::vector<float> bin_major(const std::vector<float>& mel, int start, int count) {
  std::vector<float> out(static_cast<size_t>(count) * 128);
  for (int t = 0; t < count; ++t)
    for (int b = 0; b < 128; ++b) out[static_cast<size_t>(b) * count + t] = mel[static_cast<size_t>(start + t) * 128 + b];
  return out;
}

std::vector<float> host(const kelvo_mlx::Array& a) { return *a.contiguous(false, draft_stream())->to_vec_f32(); }

TEST(RuntimeProcess, windowed) {
  REQUIRE_CASE("windowed");
  ASSERT_FALSE(switches::realtime_incremental_encoder_enabled());
  auto m = tiny_model();
  auto rt = runtime_for(*m);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-0.6f, 1.2f);
  std::vector<float> mel(104 * 128);
  for (float& v : mel) v = u(rng);

  // A first chunk of 5 frames completes no row; 3 more encode 8 frames and append row 0.
  const auto five = bin_major(mel, 0, 5);
  ASSERT_TRUE(rt.ingest_realtime_mel(MelChunk{five, 128, 5}).ok());
  EXPECT_TRUE(rt.decode.realtime_audio_embedding_shape.empty());
  EXPECT_FALSE(rt.weights_loaded());
  const auto three = bin_major(mel, 5, 3);
  ASSERT_TRUE(rt.ingest_realtime_mel(MelChunk{three, 128, 3}).ok());
  EXPECT_EQ(rt.decode.realtime_audio_embedding_shape, (std::vector<int32_t>{1, 64}));

  // Then 8-frame chunks: exactly the newest row each time, the window moving past frame 0 at
  // the thirteenth chunk.
  for (int k = 2; k <= 13; ++k) {
    const auto chunk = bin_major(mel, 8 * (k - 1), 8);
    ASSERT_TRUE(rt.ingest_realtime_mel(MelChunk{chunk, 128, 8}).ok());
    EXPECT_EQ(rt.decode.realtime_audio_embedding_shape[0], k);
  }
  EXPECT_EQ(rt.decode.realtime_mel_values.size(), mel.size());
  EXPECT_EQ(rt.decode.encoder_layers_ran, 32u);
  EXPECT_TRUE(rt.decode.encoder_kv_caches.empty());
  EXPECT_FALSE(rt.decode.conv1_tail.has_value());

  // The first twelve rows are the whole-input encoder's over the first 96 frames.
  auto whole = rt.encoder_audio_embeddings_arrays_from_mel_values(bin_major(mel, 0, 96), 128, 96, draft_stream());
  ASSERT_TRUE(whole.ok());
  auto rows = rt.materialize_realtime_audio_embeddings(draft_stream());
  ASSERT_TRUE(rows.ok() && rows->has_value());
  const auto got = host(**rows);
  const auto want = host(whole->audio_embeddings);
  ASSERT_EQ(got.size(), 13u * 64u);
  float worst = 0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  EXPECT_LT(worst, 1e-5f);

  // A chunk of other bins fails after counting and leaves the held frames alone.
  const std::vector<float> narrow(8 * 64, 0.0f);
  auto bad = rt.ingest_realtime_mel(MelChunk{narrow, 64, 8});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "realtime mel bin mismatch: got 64, expected 128");
  EXPECT_EQ(rt.decode.mel_frames, 112u);
  EXPECT_EQ(rt.decode.realtime_mel_values.size(), mel.size());
  const std::vector<float> wrong(10, 0.0f);
  EXPECT_EQ(rt.ingest_realtime_mel(MelChunk{wrong, 128, 8}).error().to_string(),
            "realtime mel chunk shape mismatch: bins=128, frames=8, values=10");

  // The re-encoding window is read at every use.
  for (auto [value, expected] : {std::pair<const char*, uint64_t>{"31", 96}, {"32", 32}, {"200", 200}}) {
    ::setenv("KELVO_DARSK_REALTIME_ENCODER_WINDOW_FRAMES", value, 1);
    EXPECT_EQ(switches::realtime_encoder_window_frames(), expected);
  }
}

// One array re-copied at every append, evaluated each time: the rows of the segmented buffer.
TEST(RuntimeProcess, concatenated) {
  REQUIRE_CASE("concatenated");
  ASSERT_FALSE(switches::segment_realtime_audio_embeddings_enabled());
  ASSERT_TRUE(switches::eval_realtime_audio_embeddings_each_append_enabled());
  auto m = tiny_model();
  auto rt = runtime_for(*m);
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> u(-0.6f, 1.2f);
  std::vector<float> mel(24 * 128);
  for (float& v : mel) v = u(rng);
  for (int k = 0; k < 3; ++k) {
    const auto chunk = bin_major(mel, 8 * k, 8);
    ASSERT_TRUE(rt.ingest_realtime_mel(MelChunk{chunk, 128, 8}).ok());
    EXPECT_TRUE(rt.decode.realtime_audio_embedding_segments.empty());
    ASSERT_TRUE(rt.decode.realtime_audio_embeddings.has_value());
    EXPECT_EQ(rt.decode.realtime_audio_embedding_shape, (std::vector<int32_t>{k + 1, 64}));
  }
  auto whole = rt.encoder_audio_embeddings_arrays_from_mel_values(bin_major(mel, 0, 24), 128, 24, draft_stream());
  ASSERT_TRUE(whole.ok());
  const auto got = host(*rt.decode.realtime_audio_embeddings);
  const auto want = host(whole->audio_embeddings);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f);

  // Rows of another width start the buffer again and drop the decoder's cache.
  rt.decode.decoder_cache.emplace();
  ASSERT_TRUE(rt.append_realtime_audio_embeddings(*kelvo_mlx::Array::zeros({2, 32}, kelvo_mlx::DType::Float32,
                                                                           draft_stream()),
                                                  draft_stream())
                  .ok());
  EXPECT_EQ(rt.decode.realtime_audio_embedding_shape, (std::vector<int32_t>{2, 32}));
  EXPECT_FALSE(rt.decode.decoder_cache.has_value());
  EXPECT_EQ(rt.decode.decoder_cache_last_event, "audio_embedding_dim_changed");
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
