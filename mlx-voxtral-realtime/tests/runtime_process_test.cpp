// Loading in each weight-mapping mode, one process per mode (the mode is read once per process):
// CTest starts this binary with KELVO_TEST_RUNTIME_CASE naming the case (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
  std::vector<InfoEvent> events;
  set_info_event_hook([&](const InfoEvent& e) { events.push_back(e); });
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
  auto mapped = runtime_for(*m);
  ASSERT_TRUE(mapped.load().ok());
  EXPECT_TRUE(mapped.mmap_weights.has_value());
  EXPECT_EQ(mapped.mmap_weights_path, *copy);
  EXPECT_EQ(events.size(), 1u);
  expect_projection_works(mapped);
  set_info_event_hook({});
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

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
