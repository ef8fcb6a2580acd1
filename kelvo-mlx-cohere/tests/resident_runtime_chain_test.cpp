// The resident runtime over the real engine on the tiny chain model: a transcription loads the
// model on the runtime thread, the idle unload frees it one second after the last activity, and
// the next transcription loads it again.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "kelvo_mlx_cohere/runtime/resident_runtime.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"
#include "test_dir.h"

namespace kelvo_mlx_cohere::runtime {
namespace {

using Steady = std::chrono::steady_clock;

TEST(ResidentRuntimeChainModel, IdleUnloadAfterOneSecondAndReloadOnTheNextRequest) {
  refined_test::TempDir dir;
  kelvo_testsupport::TinyRefinedModelOptions options;
  options.chain = true;
  auto info = kelvo_testsupport::write_tiny_refined_model(dir / "chain", options);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  auto runtime = CohereResidentRuntime::spawn(info->dir, info->weights_path, std::chrono::seconds(1));
  ASSERT_TRUE(runtime.ok()) << runtime.error().to_string();
  EXPECT_FALSE(runtime->is_loaded());

  std::vector<int16_t> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(8000 * std::sin(6.283185307 * 440.0 * i / 16000.0));

  const Steady::time_point asked = Steady::now();
  auto first = runtime->transcribe_pcm16(samples, 16000, true, 64);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->value_or("<none>"), info->expected_text);
  EXPECT_TRUE(runtime->is_loaded());

  // The unload comes no earlier than a second after the request; the bound above is only a
  // guard against a runtime that never unloads.
  const Steady::time_point deadline = Steady::now() + std::chrono::seconds(30);
  while (runtime->is_loaded() && Steady::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(runtime->is_loaded()) << "the model was never unloaded";
  EXPECT_GE(Steady::now() - asked, std::chrono::seconds(1));

  auto second = runtime->transcribe_pcm16(samples, 16000, true, 64);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(second->value_or("<none>"), info->expected_text);
  EXPECT_TRUE(runtime->is_loaded());
}

}  // namespace
}  // namespace kelvo_mlx_cohere::runtime
