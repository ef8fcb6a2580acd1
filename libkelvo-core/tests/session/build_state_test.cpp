// The session's start-up on the tiny draft model.
#include "libkelvo_core/session/build_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"

namespace libkelvo_core {
namespace {

namespace fs = std::filesystem;

// Each test gets a freshly written tiny draft model on disk, so a test may damage the model's
// files without affecting the next one.
class BuildState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the same path, so TearDown has to remove the whole tree.
    root_ = fs::temp_directory_path() / ("build-state-" + std::to_string(::getpid()));
    model_ = root_ / "model-4bit";
    ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(model_, {}).ok());
  }
  void TearDown() override { fs::remove_all(root_); }

  EngineSettings settings_for(const fs::path& dir) {
    EngineSettings s = EngineSettings::defaults();
    s.model_dir = dir;
    return s;
  }

  fs::path root_, model_;
};

TEST_F(BuildState, FillsTheStateFromTheDraftModel) {
  // With the trailing slash the path's filename() is empty, yet the variant must still come out as
  // "4bit" and the directory must be kept exactly as given.
  EngineSettings settings = settings_for(model_.string() + "/");
  settings.transcription_delay_ms = 960;
  settings.refine_min_ram_gib = 0;
  settings.refine_model_dir = root_ / "no-refined-model";
  auto state = build_state(settings);
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  const ServeConfig& c = state->config;
  EXPECT_EQ(c.backend_name, "darsk");
  EXPECT_EQ(state->backend_name, "darsk");
  EXPECT_EQ(c.model_variant, "4bit");
  EXPECT_EQ(c.transcription_delay_ms, 960u);
  EXPECT_EQ(c.left_pad_tokens, 32u);
  EXPECT_EQ(c.right_pad_tokens, 17u);
  EXPECT_TRUE(c.wants_realtime_ingest);
  EXPECT_EQ(c.settings.model_dir, settings.model_dir);
  EXPECT_FALSE(c.settings.model_dir_from_env);
  EXPECT_EQ(c.artifacts.inference_readiness, "artifacts_ready");
  EXPECT_TRUE(c.artifacts.consolidated_weights_found);
  EXPECT_TRUE(c.artifacts.setup_issues.empty());
  // Without a refined model the session runs on the draft model alone.
  EXPECT_FALSE(c.refined.available);
  EXPECT_EQ(c.refined.status, "model_artifact_missing");
  EXPECT_FALSE(c.refined.head_speech_on);
  EXPECT_FALSE(state->refined_runtime.has_value());
  // Called here with no refined runtime present; the draft backend must still be usable
  // afterwards.
  state->prewarm_refined_at_startup();
  ASSERT_TRUE(state->draft_backend);
  std::lock_guard lock(state->draft_backend->mu);
  // The prefix is 45 tokens: 32 of left padding, 960 ms / 80 ms = 12 for the delay, and one more.
  EXPECT_EQ(state->draft_backend->backend->prompt_prefix_len(), 32u + 12u + 1u);
}

// Each session gets a calibration status of its own, "idle" and empty, and every copy of its
// state (the decode worker's among them) holds that same status.
TEST_F(BuildState, CreatesOneIdleCalibrationStatusPerSession) {
  EngineSettings settings = settings_for(model_);
  settings.refine_model_dir = root_ / "no-refined-model";
  auto first = build_state(settings);
  auto second = build_state(settings);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first->calibration && second->calibration);
  // Compares the pointers, not the contents: two idle statuses look alike but must be separate
  // objects.
  EXPECT_NE(first->calibration, second->calibration);
  {
    std::lock_guard lock(first->calibration->mu);
    EXPECT_EQ(first->calibration->status.state, "idle");
    EXPECT_FALSE(first->calibration->status.last_result.has_value());
    EXPECT_FALSE(first->calibration->status.error.has_value());
  }
  const AppState worker_copy = *first;
  EXPECT_EQ(worker_copy.calibration, first->calibration);
}

TEST_F(BuildState, ReturnsTheFirstError) {
  // A directory named by the environment is checked before anything is built.
  EngineSettings settings = settings_for(root_ / "missing");
  // Set by hand because settings_for leaves this flag at its default.
  settings.model_dir_from_env = true;
  auto missing = build_state(settings);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(
      missing.error().to_string().find("model directory does not exist: " + (root_ / "missing").string()),
      std::string::npos)
      << missing.error().to_string();
  // Starting from fresh settings also drops the environment flag set above. The delay of 100 ms is
  // then refused, not being a multiple of 80.
  settings = settings_for(model_);
  settings.transcription_delay_ms = 100;
  EXPECT_EQ(build_state(settings).error().to_string(),
            "invalid transcription delay ms=100; expected multiples of 80 in [80..1200], or 2400");
  // A directory in place of the tokenizer file leaves the name existing but unreadable as a file.
  fs::remove(model_ / "tekken.json");
  fs::create_directory(model_ / "tekken.json");
  // Clears the invalid 100 ms, which would otherwise make the build fail before the tokenizer
  // could be the cause.
  settings.transcription_delay_ms.reset();
  EXPECT_FALSE(build_state(settings).ok());
}

}  // namespace
}  // namespace libkelvo_core
