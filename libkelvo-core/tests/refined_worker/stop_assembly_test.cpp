// The worker layer of a stop: the checks in their order and which of them write the
// "stop_assembly" line, the line itself, the telemetry fold and the events after success.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "worker_test_support.h"

namespace libkelvo_core::refined_worker {
namespace {

using testing::JsonSink;
using testing::WorkerDriver;
namespace sc = session::refined_control;

using testing::waterfall_lines;

// Eleven words in two runs with a pause between them, in 64000 samples, which is 4 s at 16 kHz.
// The pause is too short to split the text, so a successful stop completes a single chunk, index
// 0.
WorkerDriver two_runs() { return WorkerDriver(testing::make_recording({{6, 10}, {5, 10}}, 64000)); }

// Each row puts a played recording into one failing state, stops it, and compares the error with
// the reason of the check that should answer first. Two rows set up two failures at once, and
// these pin the order: disabled comes before the health guard, and the health guard before a
// recorded failure.
TEST(RefineStopWorker, ChecksInOrder) {
  struct Row {
    std::string name;
    // Edits the worker directly, or changes the health flag and recording id that the stop is then
    // called with.
    std::function<void(WorkerDriver&, bool& healthy, uint64_t& id)> arrange;
    std::string want;
    // True when the stop must write its line. The same flag gives the expected stop_failures
    // count, because a stop that writes no line is not counted either.
    bool line;
    // Rows that leave this out run with the default config; only the disabled rows replace it.
    std::function<RefinedChunkConfig()> config = WorkerDriver::default_config;
  };
  // Returns a closure because Row::config is called later, once per row. The status is captured by
  // value since the parameter is gone by then.
  auto disabled = [](std::optional<std::string> status) {
    return [status] {
      RefinedChunkConfig c = WorkerDriver::default_config();
      c.enabled = false;
      // With no status the stop answers "feature_disabled"; with one, the status itself becomes
      // the error text.
      c.status = status;
      return c;
    };
  };
  const std::vector<Row> rows = {
      {"another recording's stop", [](WorkerDriver&, bool&, uint64_t& id) { id = 8; },
       "chunk recording state missing", false},
      {"disabled without a reason", [](WorkerDriver&, bool& healthy, uint64_t&) { healthy = false; },
       "feature_disabled", true, disabled(std::nullopt)},
      {"disabled with its reason", [](WorkerDriver&, bool&, uint64_t&) {}, "kill_switch_off", true,
       disabled("kill_switch_off")},
      {"never begun", [](WorkerDriver& d, bool&, uint64_t&) { d.worker().reset(WorkerDriver::kRecording); },
       "chunk recording state missing", true},
      {"health guard before the failure",
       [](WorkerDriver& d, bool& healthy, uint64_t&) {
         // Both the health flag and a recorded failure are in place here, so getting
         // "health_guard_lockout" back shows that the flag is tested first.
         healthy = false;
         d.worker().fail(WorkerDriver::kRecording, "chunk_decode_error:x", nullptr, d.sink());
       },
       "health_guard_lockout", true},
      {"failure",
       [](WorkerDriver& d, bool&, uint64_t&) {
         d.worker().fail(WorkerDriver::kRecording, "chunk_decode_error:x", nullptr, d.sink());
       },
       "chunk_decode_error:x", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new worker for each row keeps the telemetry at zero, so stop_failures can be compared with
    // exactly 0 or 1.
    WorkerDriver d(testing::make_recording({{6, 10}}, 32000), row.config());
    d.after_observe = false;
    d.begin();
    d.play_all();
    bool healthy = true;
    uint64_t id = WorkerDriver::kRecording;
    // Has to follow begin and play_all: the reset row must wipe a recording that had begun, and
    // the failure rows must hit one in progress.
    row.arrange(d, healthy, id);
    // Placeholder error: if the closure never assigned a result, the comparison below would fail
    // showing "not run".
    kelvo::Result<std::string> out = kelvo::Error::msg("not run");
    const auto lines = waterfall_lines([&] {
      out = d.worker().assemble_stop_with_tail_trim(id, healthy, "", 0, TailTrimMode::Off, d.sink());
    });
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), row.want);
    ASSERT_EQ(lines.size(), row.line ? 1u : 0u);
    EXPECT_EQ(d.worker().worker_telemetry().stop_failures, row.line ? 1u : 0u);
    // Every row is refused before any audio reaches the model.
    EXPECT_TRUE(d.model().calls().empty());
    if (!row.line) continue;
    // Parsing and dumping the literal removes its line breaks and spaces, so the whole line is
    // compared and an extra or missing field fails the test.
    EXPECT_EQ(lines[0].dump(),
              kelvo::Json::parse(R"({"schemaVersion":1,"kind":"stop_assembly","sessionUuid":null,
        "recordingId":)" + std::to_string(id) +
                                 R"(,"outcome":"error","assemblyMs":0,"drainMs":0,
        "headSpeechWindows":null,"completions":[]})")
                  .dump());
  }
}

// Builds the worker without WorkerDriver so that Begin can lack a language or audio. An unknown
// language gives the same error as none, and each of these stops writes its line and counts as a
// failure.
TEST(RefineStopWorker, MissingInputsAfterTheEvidenceCopy) {
  struct Row {
    std::string name;
    std::optional<std::string> language;
    bool audio;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"no language", std::nullopt, true, "unsupported_or_missing_language"},
      {"language outside the catalog", "xx", true, "unsupported_or_missing_language"},
      {"no recording audio", "en", false, "chunk PCM unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto rec = testing::make_recording({{3, 0}}, 16000);
    auto model = std::make_shared<testing::FakeCohereBackend>(rec.reader());
    RefinedDecodeWorker worker(WorkerDriver::default_config(), model);
    JsonSink sink;
    sc::Begin b;
    b.recording_id = 3;
    b.language = row.language;
    // Otherwise the pointer stays null, which is what the last row tests. The language rows get a
    // buffer, so the language is their only missing input.
    if (row.audio) b.audio = std::make_shared<session::SharedRecordingAudio>();
    worker.begin(b, sink);
    kelvo::Result<std::string> out = kelvo::Error::msg("not run");
    const auto lines = waterfall_lines(
        [&] { out = worker.assemble_stop_with_tail_trim(3, true, "", 0, TailTrimMode::Off, sink); });
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), row.want);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "error");
    EXPECT_EQ(worker.worker_telemetry().stop_failures, 1u);
  }
}

TEST(RefineStopWorker, SuccessCertifiesTheTextWritesTheLineAndSendsTheEvents) {
  WorkerDriver d = two_runs();
  d.after_observe = false;
  d.begin();
  d.play_all();
  kelvo::Result<std::string> out = kelvo::Error::msg("not run");
  const auto lines = waterfall_lines([&] {
    // Shadow mode fills the tail_trim telemetry checked below, while the text still equals the
    // draft's text for the full recording.
    out = d.worker().assemble_stop_with_tail_trim(WorkerDriver::kRecording, true, "", 0, TailTrimMode::Shadow,
                                                  d.sink());
  });
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  const std::string want = d.draft_text_at(d.rec().pcm().size());
  EXPECT_EQ(*out, want);
  EXPECT_EQ(d.worker().certified_text(), want);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "ok");
  EXPECT_EQ(lines[0]["recordingId"], WorkerDriver::kRecording);
  ASSERT_EQ(lines[0]["completions"].size(), 1u);
  EXPECT_EQ(lines[0]["completions"][0]["kind"], "decoded");
  EXPECT_EQ(lines[0]["completions"][0]["chunkIdx"], 0);
  const RefinedWorkerTelemetry& t = d.worker().worker_telemetry();
  EXPECT_EQ(t.stop_chunks_active, 1u);
  EXPECT_EQ(t.stop_failures, 0u);
  ASSERT_TRUE(t.tail_trim.has_value());
  const auto finalized = d.sink().of_type("chunk.finalized");
  ASSERT_EQ(finalized.size(), 1u);
  EXPECT_EQ(finalized[0]["text"], want);
  EXPECT_TRUE(d.worker().chunks().pending_events().empty());
}

TEST(RefineStopWorker, EmitErrorAfterSuccessKeepsTheText) {
  WorkerDriver d = two_runs();
  d.after_observe = false;
  d.begin();
  d.play_all();
  // Set only after playback, so the sink starts refusing events just before the stop.
  d.sink().fail_all(true);
  kelvo::Result<std::string> out = kelvo::Error::msg("not run");
  waterfall_lines([&] {
    out = d.worker().assemble_stop_with_tail_trim(WorkerDriver::kRecording, true, "", 0, TailTrimMode::Off,
                                                  d.sink());
  });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "event sink closed");
  EXPECT_EQ(d.worker().certified_text(), d.draft_text_at(d.rec().pcm().size()));
  // The assembly itself succeeded, so a refused event is not a stop failure. The queue is empty as
  // well: the events are not kept for another attempt.
  EXPECT_EQ(d.worker().worker_telemetry().stop_failures, 0u);
  EXPECT_EQ(d.worker().chunks().pending_events().size(), 0u);
}

TEST(RefineStopWorker, ChunkLayerErrorIsCountedAndReported) {
  WorkerDriver d = two_runs();
  d.after_observe = false;
  d.begin();
  d.play_all();
  // Makes the first reading fail; the stop puts its own prefix before the engine's message.
  d.model().fail_reading(0, "engine broke");
  kelvo::Result<std::string> out = kelvo::Error::msg("not run");
  const auto lines = waterfall_lines([&] {
    out = d.worker().assemble_stop_with_tail_trim(WorkerDriver::kRecording, true, "", 0, TailTrimMode::Off,
                                                  d.sink());
  });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "Cohere chunk decode failed: engine broke");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "error");
  EXPECT_EQ(d.worker().worker_telemetry().stop_failures, 1u);
  EXPECT_TRUE(d.worker().certified_text().empty());
  EXPECT_TRUE(d.sink().of_type("chunk.finalized").empty());
}

// With the background failure first, the stop returns "chunk_decode_error:x" and the later calls
// send no second event. Otherwise the stop succeeds, and "solid_prefix_mismatch" is the reason
// sent.
TEST(RefineStopWorker, InvalidatedOncePerRecordingWhoeverFailsFirst) {
  for (const bool background_first : {true, false}) {
    SCOPED_TRACE(background_first ? "background failure first" : "final decision first");
    WorkerDriver d = two_runs();
    d.after_observe = false;
    d.begin();
    d.play_all();
    if (background_first)
      d.worker().fail(WorkerDriver::kRecording, "chunk_decode_error:x", nullptr, d.sink());
    kelvo::Result<std::string> stop = kelvo::Error::msg("not run");
    waterfall_lines([&] {
      stop = d.worker().assemble_stop_with_tail_trim(WorkerDriver::kRecording, true, "", 0, TailTrimMode::Off,
                                                     d.sink());
    });
    // The final decision fails the recording with the stop's reason (or a mismatch).
    const std::string reason = stop.ok() ? "solid_prefix_mismatch" : stop.error().to_string();
    d.worker().fail(WorkerDriver::kRecording, reason, nullptr, d.sink());
    d.worker().fail(WorkerDriver::kRecording, "later", nullptr, d.sink());
    const auto invalidated = d.sink().of_type("chunks.invalidated");
    ASSERT_EQ(invalidated.size(), 1u);
    EXPECT_EQ(invalidated[0]["reason"], background_first ? "chunk_decode_error:x" : "solid_prefix_mismatch");
    // The event keeps the first reason, but fallback_reason follows the latest call to fail.
    EXPECT_EQ(d.worker().fallback_reason(), "later");
    EXPECT_FALSE(d.worker().solid_end().has_value());
  }
}

}  // namespace
}  // namespace libkelvo_core::refined_worker
