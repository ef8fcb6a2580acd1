// The draft backend interface: the placeholder backend and construction.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/backend/draft_backend.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"

namespace libkelvo_core::backend {
namespace {

namespace fs = std::filesystem;

// Builds the burn backend from settings and checks that construction succeeds and the queries
// answer, while the transcription calls made here return one fixed error. The delay is checked at
// build time: an accepted value reaches the backend, a rejected one makes the build itself fail.
constexpr const char* kBurnMessage = "burn backend not implemented yet (WIP): planned for non-macOS platform path";

TEST(DraftBackendBurn, AnswersAndFailures) {
  EngineSettings settings = EngineSettings::defaults();
  auto built = build_draft_backend(settings, DraftModelArtifacts{}, DraftBackendKind::Burn);
  // Stops the test here on a failed build, since the lines below dereference the result.
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->transcription_delay_ms, 480u);
  // Refers into `built`, which must outlive it.
  DraftBackend& b = *built->backend;
  EXPECT_EQ(b.name(), "burn");
  EXPECT_EQ(b.left_pad_tokens(), 32u);
  EXPECT_EQ(b.right_pad_tokens(), 17u);
  EXPECT_EQ(b.prompt_prefix_len(), std::nullopt);
  EXPECT_EQ(b.debug_stats(), std::nullopt);
  EXPECT_EQ(b.realtime_engine_total_us(), std::nullopt);
  EXPECT_FALSE(b.wants_realtime_ingest());
  EXPECT_EQ(b.transcription_delay_ms(), 480u);
  b.reset_realtime_state();
  const std::vector<int16_t> samples(1280, 7);
  // Empty input with decoding on and 80 ms of samples with it off give the same error, so neither
  // the audio nor the flag matters.
  EXPECT_EQ(b.transcribe_pcm16({}, 16000, true, 10).error().to_string(), kBurnMessage);
  EXPECT_EQ(b.transcribe_pcm16(samples, 16000, false, 0).error().to_string(), kBurnMessage);
  DraftTranscribeOptions options;
  options.realtime = true;
  options.final_decode = true;
  EXPECT_EQ(b.transcribe_pcm16_with_options({}, 16000, true, 5, options).error().to_string(), kBurnMessage);

  settings.transcription_delay_ms = 2400;
  EXPECT_EQ(build_draft_backend(settings, {}, DraftBackendKind::Burn)->backend->transcription_delay_ms(), 2400u);
  settings.transcription_delay_ms = 1280;
  // 1280 is 16 × 80, so it passes the multiple rule but exceeds 1200; 2400 is accepted only as the
  // named exception.
  EXPECT_EQ(build_draft_backend(settings, {}, DraftBackendKind::Burn).error().to_string(),
            "invalid transcription delay ms=1280; expected multiples of 80 in [80..1200], or 2400");
}

}  // namespace
}  // namespace libkelvo_core::backend
