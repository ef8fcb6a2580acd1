// The word-tone engine behind the real resident runtime: readings, scripted errors and empty
// texts, and a tentative read that stops on its cancel flag.
#include "libkelvo_core/refined_chunk/testing/word_tone_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "kelvo_mlx_cohere/runtime/resident_runtime.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

namespace rt = kelvo_mlx_cohere::runtime;
using refined_chunk::testing::WordToneEngineScript;

// One runtime serves three identical requests, so the differing results come from the script's
// per-reading settings and not from the audio.
TEST(RefineLiveEngine, ReadsThroughTheResidentRuntime) {
  const WordToneRecording rec = make_recording({{3, 2}}, 16000);
  auto script = std::make_shared<WordToneEngineScript>(rec.reader());
  // Readings are numbered from 0: the first call below succeeds, reading 1 fails and reading 2
  // returns an empty text.
  script->fail_reading(1, "engine broke");
  script->empty_reading(2);
  auto runtime = rt::CohereResidentRuntime::spawn_with_engine(
      "m", "m/model.safetensors", std::chrono::seconds(60), WordToneEngineScript::factory(script),
      kelvo::Clock::real(), {});
  ASSERT_TRUE(runtime.ok()) << runtime.error().to_string();
  // A view, not a copy: `rec` has to outlive the three calls that read through it.
  const std::span<const int16_t> pcm(rec.pcm());
  auto first = runtime->transcribe_pcm16_with_options(pcm, 16000, true, 64, rt::TranscribeOptions{});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(*first, pseudo_word(0) + " " + pseudo_word(1) + " " + pseudo_word(2));
  auto second = runtime->transcribe_pcm16_with_options(pcm, 16000, true, 64, rt::TranscribeOptions{});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().to_string().find("engine broke"), std::string::npos);
  auto third = runtime->transcribe_pcm16_with_options(pcm, 16000, true, 64, rt::TranscribeOptions{});
  // An empty reading is a success with no text, distinct from the error before it.
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, "");
  // The failed reading counts too, and the error leaves the model loaded.
  EXPECT_EQ(script->readings(), 3u);
  EXPECT_TRUE(runtime->is_loaded());
}

TEST(RefineLiveEngine, TentativeReadStopsOnItsCancelFlag) {
  // 40 words of 240 ms and two silent 80 ms tokens make 9.76 s, padded to 10 s.
  const WordToneRecording rec = make_recording({{40, 2}}, 16000 * 10);
  auto script = std::make_shared<WordToneEngineScript>(rec.reader());
  script->set_latency(std::chrono::seconds(4));  // about 60 ms a token
  auto runtime = rt::CohereResidentRuntime::spawn_with_engine(
      "m", "m/model.safetensors", std::chrono::seconds(60), WordToneEngineScript::factory(script),
      kelvo::Clock::real(), {});
  ASSERT_TRUE(runtime.ok());
  // Taken before the submit and held until the reply is in; the release ends the test.
  ASSERT_TRUE(runtime->try_acquire_tentative_lease());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto submitted = runtime->submit_tentative(rec.pcm(), rt::TranscribeOptions{}, cancel);
  ASSERT_TRUE(submitted.ok()) << submitted.error().to_string();
  // Shorter than one token's time, so the flag is raised long before the 4 s reading could
  // complete.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel->store(true, std::memory_order_release);
  // Started after the flag is set, so only the time from cancel to reply is measured: 8 tokens of
  // about 60 ms are near 0.5 s.
  const auto started = std::chrono::steady_clock::now();
  auto reply = submitted->reply.recv();
  ASSERT_TRUE(reply.has_value());
  // A cancelled read answers with a successful reply marked as cancelled, not with an error.
  ASSERT_TRUE(reply->ok()) << reply->error().to_string();
  EXPECT_TRUE((*reply)->is_cancelled());
  // Within 8 tokens of generation, well before the whole latency.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  runtime->release_tentative_lease();
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing
