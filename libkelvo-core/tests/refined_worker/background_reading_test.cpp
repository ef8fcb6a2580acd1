// Background chunk reading: a queued chunk is sent to the refined model whenever no stop is
// pending, the model reads it on the resident runtime's thread while the worker goes on with the
// draft, and the worker completes the readings in chunk order at the observations after they
// come back; a reading that comes back after the stop's decision is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_mlx_cohere/runtime/resident_runtime.h"
#include "libkelvo_core/refined_chunk/testing/word_tone_engine.h"
#include "live_session_harness.h"
#include "reread_test_support.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

namespace rt = kelvo_mlx_cohere::runtime;
using refined_chunk::testing::WordToneEngineScript;

// Chunks cut in pauses near 5, 12, 26, 40 and 45 s, a forced cut at 56.36 s, silence from 72 s.
WordToneRecording dictation() {
  return make_recording({{21, 12}, {25, 12}, {55, 12}, {54, 12}, {16, 14}, {108, 40}}, 75 * 16000);
}

// Waits (real time, bounded) for another thread's progress.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::shared_ptr<rt::CohereResidentRuntime> resident(std::shared_ptr<WordToneEngineScript> script) {
  auto runtime = rt::CohereResidentRuntime::spawn_with_engine("m", "m/model.safetensors", std::chrono::seconds(600),
                                                              WordToneEngineScript::factory(std::move(script)),
                                                              kelvo::Clock::real(), {});
  EXPECT_TRUE(runtime.ok()) << runtime.error().to_string();
  return runtime.ok() ? std::make_shared<rt::CohereResidentRuntime>(std::move(*runtime)) : nullptr;
}

std::vector<uint64_t> finalized_indices(const JsonSink& sink) {
  std::vector<uint64_t> out;
  for (const kelvo::Json& e : sink.of_type("chunk.finalized")) out.push_back(e["chunk_idx"]);
  return out;
}

TEST(RefineBackground, ReadsWhenAChunkIsQueuedUnlessAStopIsPending) {
  struct Row {
    std::string name;
    std::function<void(ScriptedSignals&)> set;
    bool read;
  };
  const std::vector<Row> rows = {
      {"in a pause with the draft idle", [](ScriptedSignals&) {}, true},
      {"while the user speaks", [](ScriptedSignals& s) { s.pause = false; }, true},
      // The worker is behind the voice: the draft comes first.
      {"a draft job waiting", [](ScriptedSignals& s) { s.depth = 3; }, false},
      {"control messages waiting",
       [](ScriptedSignals& s) {
         s.busy = true;
         s.receiver_empty = false;
       },
       true},
      {"a stop pending", [](ScriptedSignals& s) { s.stop = true; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerDriver d(dictation());
    d.after_observe = false;
    d.begin();
    while (d.worker().chunks().queued().empty() && d.step()) {
    }
    ASSERT_EQ(d.worker().chunks().queued().size(), 1u);
    row.set(d.signals);
    d.worker().try_background_decode(d.line, d.signals, d.sink());
    EXPECT_EQ(d.model().calls().size(), row.read ? 1u : 0u);
    EXPECT_EQ(d.worker().chunks().finalized().size(), row.read ? 1u : 0u);
    EXPECT_EQ(d.worker().chunks().queued().size(), row.read ? 0u : 1u);
    EXPECT_EQ(d.worker().worker_telemetry().background_busy_skips, 0u);
  }
}

TEST(RefineBackground, SuspectRuntimeDefersTheReading) {
  WorkerDriver d(dictation());
  auto reread = std::make_shared<FakeRereadRuntime>(std::make_shared<SteppingClock>(), d.rec().reader());
  d.worker().enable_reread(reread);
  d.after_observe = false;
  d.begin();
  while (d.worker().chunks().queued().empty() && d.step()) {
  }
  reread->mark_suspect();
  d.worker().try_background_decode(d.line, d.signals, d.sink());
  EXPECT_TRUE(d.model().calls().empty());
  EXPECT_EQ(d.worker().chunks().queued().size(), 1u);
  EXPECT_EQ(d.worker().worker_telemetry().background_busy_skips, 1u);
  EXPECT_FALSE(d.worker().failure().has_value());
}

TEST(RefineBackground, ReadingsCompleteInOrderOffTheWorkerThread) {
  const WordToneRecording rec = dictation();
  auto script = std::make_shared<WordToneEngineScript>(rec.reader());
  script->close_gate();
  auto runtime = resident(script);
  ASSERT_TRUE(runtime);
  WorkerDriver d(rec, WorkerDriver::default_config(), nullptr, {}, runtime);
  d.begin();
  while (!d.worker().background_reading() && d.step()) {
  }
  ASSERT_TRUE(d.worker().background_reading().has_value());
  EXPECT_EQ(d.worker().background_reading()->prepared.job.chunk_idx, 0u);
  ASSERT_TRUE(eventually([&] { return script->readings() == 1; }));

  // The model holds its reading; the worker goes on with the draft's appends up to the next cut,
  // completes nothing and sends no second chunk.
  while (d.worker().chunks().queued().empty() && d.step()) {
  }
  ASSERT_EQ(d.worker().chunks().queued().size(), 1u);
  EXPECT_TRUE(d.worker().chunks().finalized().empty());
  EXPECT_TRUE(d.sink().of_type("chunk.finalized").empty());
  EXPECT_EQ(script->readings(), 1u);

  // Answered, the reading completes at an observation after it came back.
  script->open_gate();
  ASSERT_TRUE(eventually([&] { return script->reading_times().size() == 1; }));
  while (d.worker().chunks().finalized().empty() && d.step()) {
  }
  ASSERT_FALSE(d.worker().chunks().finalized().empty());
  EXPECT_EQ(d.worker().chunks().finalized()[0].job.chunk_idx, 0u);
  d.play_all();
  ASSERT_TRUE(eventually([&] {
    d.worker().try_background_decode(d.line, d.signals, d.sink());
    return !d.worker().background_reading() && d.worker().chunks().queued().empty();
  }));

  ASSERT_GE(d.worker().chunks().finalized().size(), 2u);
  // The stop reads the rest through the same runtime.
  const auto lines = waterfall_lines([&] {
    auto text = d.worker().assemble_stop_with_tail_trim(WorkerDriver::kRecording, true, "", 0, TailTrimMode::Off,
                                                        d.sink());
    ASSERT_TRUE(text.ok()) << text.error().to_string();
  });
  const size_t chunks = d.worker().chunks().finalized().size();
  ASSERT_GE(chunks, 3u);
  std::vector<uint64_t> in_order(chunks);
  for (size_t i = 0; i < chunks; ++i) in_order[i] = i;
  EXPECT_EQ(finalized_indices(d.sink()), in_order);
  // Each chunk read once, every reading on the runtime's one thread, none on the worker's.
  const std::vector<std::thread::id> threads = script->reading_threads();
  EXPECT_EQ(threads.size(), chunks);
  for (const std::thread::id& t : threads) {
    EXPECT_NE(t, std::this_thread::get_id());
    EXPECT_EQ(t, threads.front());
  }
  EXPECT_TRUE(d.model().calls().empty());
  EXPECT_FALSE(d.worker().failure().has_value());
}

TEST(RefineBackground, ReadingAnsweredAfterTheStopDecisionIsDropped) {
  const WordToneRecording rec = dictation();
  auto script = std::make_shared<WordToneEngineScript>(rec.reader());
  script->close_gate();
  auto runtime = resident(script);
  ASSERT_TRUE(runtime);
  WorkerDriver d(rec, WorkerDriver::default_config(), nullptr, {}, runtime);
  d.worker().enable_reread(std::make_shared<ScriptedSpeedRuntime>(*runtime, 0.01));
  d.after_observe = false;
  d.begin();
  while (!d.worker().background_reading() && d.step()) {
    d.worker().try_background_decode(d.line, d.signals, d.sink());
  }
  ASSERT_TRUE(d.worker().background_reading().has_value());
  ASSERT_TRUE(eventually([&] { return script->readings() == 1; }));

  const session::StopReadingPlan plan =
      d.worker().plan_stop_reading(WorkerDriver::kRecording, 2000, d.line, d.sink());
  EXPECT_FALSE(plan.read_rest);
  EXPECT_EQ(plan.why, "predicted_over_bound");
  ASSERT_TRUE(plan.predicted_ms.has_value());
  EXPECT_GT(*plan.predicted_ms, 2000u);
  EXPECT_FALSE(d.worker().background_reading().has_value());

  // The model finishes the dropped reading; later observations read and complete nothing.
  const size_t events = d.sink().events().size();
  script->open_gate();
  ASSERT_TRUE(eventually([&] { return script->reading_times().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return !runtime->resident_busy(); }));
  while (d.step()) d.worker().try_background_decode(d.line, d.signals, d.sink());
  EXPECT_EQ(d.sink().events().size(), events);
  EXPECT_TRUE(d.worker().chunks().finalized().empty());
  EXPECT_EQ(script->readings(), 1u);
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing
