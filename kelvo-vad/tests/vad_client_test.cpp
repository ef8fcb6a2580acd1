// The "silero-vad" worker thread through its client: replies, start-up failure, shutdown, and
// a thread that dies mid-command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <stdexcept>

#include "kelvo/clock.h"
#include "kelvo_vad/vad_client.h"
#include "test_support.h"

namespace kelvo_vad {
namespace {

using kelvo::Error;
using kelvo::Result;

// A detector double: reports its destruction, and can be told to throw on a command.
class FakeDetector final : public VoiceDetector {
 public:
  struct Probe {
    kelvo::Doorbell destroyed;
    std::atomic<bool> throw_on_ingest{false};
    std::atomic<bool> throw_on_finish{false};
    std::atomic<bool> throw_on_reset{false};
  };
  explicit FakeDetector(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  ~FakeDetector() override { probe_->destroyed.ring(); }

  Result<std::vector<VoiceEvidence>> ingest_pcm16(std::span<const int16_t> samples) override {
    if (probe_->throw_on_ingest) throw std::runtime_error("boom");
    std::vector<VoiceEvidence> out;
    for (size_t i = 0; i < samples.size(); ++i) out.push_back({cursor_, cursor_ + 1, 0.0f, false});
    cursor_ += samples.size();
    return out;
  }
  Result<std::vector<VoiceEvidence>> finish() override {
    if (probe_->throw_on_finish) throw std::runtime_error("boom");
    return std::vector<VoiceEvidence>{};
  }
  kelvo::Status reset() override {
    if (probe_->throw_on_reset) throw std::runtime_error("boom");
    cursor_ = 0;
    return kelvo::ok_status();
  }

 private:
  std::shared_ptr<Probe> probe_;
  uint64_t cursor_ = 0;
};

VoiceDetectorFactory fake_factory(std::shared_ptr<FakeDetector::Probe> probe) {
  return [probe]() -> Result<std::unique_ptr<VoiceDetector>> {
    return std::unique_ptr<VoiceDetector>(std::make_unique<FakeDetector>(probe));
  };
}

// Waits for a doorbell; a worker that never ends fails the test instead of hanging it.
bool rang(kelvo::Doorbell& bell) {
  return bell.wait_for(*kelvo::Clock::real(), std::chrono::seconds(30));
}

TEST(VadClient, RealDetectorAnswersInOrderAndKeepsItsState) {
  auto client = VadClient::create();
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  const std::vector<int16_t> audio = testing::read_fixture_wav("two_utterances.wav");
  auto first = client->ingest(std::span(audio).first(1000));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  auto second = client->ingest(std::span(audio).subspan(1000, 100));
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].start_sample, 512u);  // the count continues across calls
  auto last = client->finish();
  ASSERT_TRUE(last.ok());
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].end_sample, 1100u);
  auto again = client->finish();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  // The detector's refusal passes through unchanged and the thread stays usable.
  auto refused = client->ingest(std::span(audio).first(10));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "reset VAD before ingesting after finish");
  ASSERT_TRUE(client->reset().ok());
  auto restarted = client->ingest(std::span(audio).first(512));
  ASSERT_TRUE(restarted.ok());
  ASSERT_EQ(restarted->size(), 1u);
  EXPECT_EQ((*restarted)[0].start_sample, 0u);
}

TEST(VadClient, StartupFailureReturnsTheDetectorErrorAndEndsTheThread) {
  auto factory_ran = std::make_shared<kelvo::Doorbell>();
  auto client = VadClient::create_with([factory_ran]() -> Result<std::unique_ptr<VoiceDetector>> {
    // The detector's own construction error, from weights that lack a tensor.
    kelvo::Json header = kelvo::Json::object();
    const std::vector<uint8_t> blob = testing::make_safetensors(header, {});
    auto vad = SileroVad::new_with_weights(blob);
    factory_ran->ring();
    if (!vad.ok()) return std::move(vad).error();
    return Error::msg("unexpected success");
  });
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().to_string(), "missing tensor stft_conv.weight");
  EXPECT_TRUE(rang(*factory_ran));
}

TEST(VadClient, StartupExceptionIsStoppedDuringStartup) {
  auto client = VadClient::create_with([]() -> Result<std::unique_ptr<VoiceDetector>> {
    throw std::runtime_error("factory exploded");
  });
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().to_string(),
            "VAD worker stopped during startup: receiving on a closed channel");
}

TEST(VadClient, DroppingTheClientEndsTheThread) {
  auto probe = std::make_shared<FakeDetector::Probe>();
  {
    auto client = VadClient::create_with(fake_factory(probe));
    ASSERT_TRUE(client.ok());
    auto r = client->ingest(std::vector<int16_t>(3, 1));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 3u);
  }
  EXPECT_TRUE(rang(probe->destroyed));
  // A new client has a new thread and a fresh detector.
  auto probe2 = std::make_shared<FakeDetector::Probe>();
  auto client = VadClient::create_with(fake_factory(probe2));
  ASSERT_TRUE(client.ok());
  auto r = client->ingest(std::vector<int16_t>(2, 1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].start_sample, 0u);
}

// A thread that dies inside a command: the caller gets "stopped during", later calls
// "stopped before", and the process goes on.
struct DeathCase {
  const char* op;
  std::atomic<bool> FakeDetector::Probe::*flag;
};

TEST(VadClient, ExceptionInTheThreadBecomesStoppedErrors) {
  const std::vector<DeathCase> cases = {{"ingest", &FakeDetector::Probe::throw_on_ingest},
                                        {"finish", &FakeDetector::Probe::throw_on_finish},
                                        {"reset", &FakeDetector::Probe::throw_on_reset}};
  for (const DeathCase& c : cases) {
    auto probe = std::make_shared<FakeDetector::Probe>();
    auto client = VadClient::create_with(fake_factory(probe));
    ASSERT_TRUE(client.ok());
    (*probe).*(c.flag) = true;
    auto call = [&]() -> Error {
      const std::string op = c.op;
      if (op == "ingest") return client->ingest(std::vector<int16_t>(4, 0)).error();
      if (op == "finish") return client->finish().error();
      return client->reset().error();
    };
    EXPECT_EQ(call().to_string(),
              std::string("VAD worker stopped during ") + c.op + ": receiving on a closed channel");
    EXPECT_TRUE(rang(probe->destroyed)) << c.op;
    // The thread has ended; its receiver is gone once the detector is freed.
    EXPECT_EQ(call().to_string(),
              std::string("VAD worker stopped before ") + c.op + ": sending on a closed channel");
  }
}

}  // namespace
}  // namespace kelvo_vad
