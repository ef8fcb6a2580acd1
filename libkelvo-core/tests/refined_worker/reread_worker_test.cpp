// Pause re-reads in the refined worker: the dispatch and its outcomes, the tentative snapshot
// and its layer on the draft line, the waterfall lines, and the stop after a read that had to
// be abandoned. Every pass runs on a stepping clock, so nothing here sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo_mlx_cohere/runtime/read_speed.h"
#include "reread_test_support.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker {
namespace {

using namespace std::chrono_literals;
using testing::FakeRereadRuntime;
using testing::SteppingClock;
using testing::WorkerDriver;
using testing::WordToneRecording;

using testing::waterfall_lines;

std::vector<kelvo::Json> of_kind(const std::vector<kelvo::Json>& lines, const std::string& kind) {
  std::vector<kelvo::Json> out;
  for (const auto& l : lines) {
    if (l["kind"] == kind) out.push_back(l);
  }
  return out;
}

// 14 words (3.36 s), then 2 s of silence: one pause, past the 3 s start delay.
WordToneRecording one_pause() { return testing::make_recording({{14, 25}}, 0); }
// Two pauses of the same recording, the second after more words.
WordToneRecording two_pauses() { return testing::make_recording({{14, 25}, {4, 25}}, 0); }

// The "reread" object of the engine metadata after the one-pause recording's stop, the session
// uuid written as "U": one pass sent 132 ms after the 768 ms arm (the quiet run was 800 ms at
// dispatch, the engine took 100 ms), its reading certified by the stop's chunk word for word.
constexpr std::string_view kGoldenEngineMeta =
    R"({"sessionUuid":"U","activeThresholdMs":768,"activeCeilingMs":21895,"maxTokens":192,"deadlineMs":1500,"cancelGraceMs":250,"serveVersion":"0.1.84","candidatePauses":1,"fired":1,"sent":1,"textChanged":1,"skippedSilence":0,"decodeErrors":0,"deadlineExceeded":0,"cancelled":0,"tokenCapHit":0,"dropped":{},"rejections":{},"floorInvalidated":1,"horizonConsumed":0,"horizonConsumedBytes":0,"branchConsumed":0,"resumeSeamDedups":0,"resumeSeamInteriorDedups":0,"stopDuringPass":0,"collisions":0,"disabledForRecordingAfterDeadline":0,"pauseToEmitMsHist":{"edgesMs":[1,2,5,10,20,50,100,150,200,300,400,550,750,1000,1500,2500,5000,10000],"counts":[0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0],"total":1,"p50UpperMs":150,"p95UpperMs":150,"p99UpperMs":150},"onsetToEmitMsHist":{"edgesMs":[1,2,5,10,20,50,100,150,200,300,400,550,750,1000,1500,2500,5000,10000],"counts":[0,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0],"total":1,"p50UpperMs":1000,"p95UpperMs":1000,"p99UpperMs":1000},"backendMsHist":{"edgesMs":[1,2,5,10,20,50,100,150,200,300,400,550,750,1000,1500,2500,5000,10000],"counts":[0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0],"total":1,"p50UpperMs":100,"p95UpperMs":100,"p99UpperMs":100},"collisionDelayMsHist":{"edgesMs":[1,2,5,10,20,50,100,150,200,300,350,400,550,750,1000,1500,2500,5000,10000],"counts":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"total":0,"p50UpperMs":null,"p95UpperMs":null,"p99UpperMs":null},"stopWaitMsHist":{"edgesMs":[1,2,5,10,20,50,100,150,200,300,400,550,750,1000,1500,2500,5000,10000],"counts":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"total":0,"p50UpperMs":null,"p95UpperMs":null,"p99UpperMs":null},"pauseSurvivalHist":{"edgesMs":[500,650,768,1000,1250,1500,2000,3000,5000],"counts":[0,0,0,0,0,0,0,1,0,0],"fired":[0,0,0,0,0,0,0,1,0,0],"resumedBeforeEmit":[0,0,0,0,0,0,0,0,0,0]},"collisionExamplesMs":[],"stopWaitExamplesMs":[],"readings":[{"pauseEventId":"U-r7-e1","seq":1,"chunkIdx":0,"draftSpanScriptGuess":"Latn","tentativeScriptGuess":"Latn","scriptGuessMethod":"unicode_script_v1","readingsOverflowed":0,"confirmatoryValid":true,"bChars":0,"bWords":0,"cChars":0,"cWords":0,"refWords":14,"fullTentativeWords":14,"fullTentativeChars":97,"displayedTentativeWords":14,"displayedTentativeChars":97,"droppedSuffixWords":0,"droppedSuffixChars":0,"clampCause":"none"}],"pauseEnds":[{"pauseEventId":"U-r7-e1","quietRunEndAtRecMs":5360,"runEndReason":"stop"}],"events":{"first":[{"pauseEventId":"U-r7-e1","seq":1,"outcome":"sent","textChanged":true,"pauseToEmitMs":132,"onsetToEmitMs":900,"quietRunEndAtRecMs":5360,"runEndReason":"stop"}],"last":[],"eventsOverflowCount":0},"readSpeedAudioSecPerSec":1000.0})";

class RefineReread : public ::testing::Test {
 protected:
  void start(WordToneRecording rec, reread::RereadTiming timing = {}) {
    clock_ = std::make_shared<SteppingClock>();
    runtime_ = std::make_shared<FakeRereadRuntime>(clock_, rec.reader());
    driver_ = std::make_unique<WorkerDriver>(std::move(rec), WorkerDriver::default_config(), clock_, timing);
    worker().enable_reread(runtime_);
    driver_->opted_in->store(true);
    driver_->begin();
  }
  RefinedDecodeWorker& worker() { return driver_->worker(); }
  const reread::RereadTelemetry& telemetry() { return worker().reread()->recording_state.telemetry; }
  std::vector<kelvo::Json> play_all() {
    return waterfall_lines([&] { driver_->play_all(); });
  }
  // Plays until the first re-read was dispatched (or the recording ends).
  std::vector<kelvo::Json> play_to_first_pass() {
    return waterfall_lines([&] {
      while (runtime_->submitted_samples.empty() && driver_->step()) {
      }
    });
  }
  kelvo::Result<std::string> stop() {
    return worker().assemble_stop_with_tail_trim(WorkerDriver::kRecording, true, "", 0, TailTrimMode::Off,
                                                 driver_->sink());
  }
  std::vector<kelvo::Json> snapshots() { return driver_->sink().of_type("transcription.snapshot"); }

  std::shared_ptr<SteppingClock> clock_;
  std::shared_ptr<FakeRereadRuntime> runtime_;
  std::unique_ptr<WorkerDriver> driver_;
};

TEST_F(RefineReread, PausePassShowsTentativeTextAndReportsIt) {
  start(one_pause());
  const auto lines = play_all();
  const std::string words = driver_->raw();

  // One dispatch of the window [0, T) with the re-read options.
  ASSERT_EQ(runtime_->submitted_options.size(), 1u);
  EXPECT_EQ(runtime_->submitted_options[0].max_new_tokens, 192u);
  EXPECT_EQ(runtime_->submitted_options[0].language, "en");
  EXPECT_TRUE(runtime_->submitted_options[0].punctuation);
  EXPECT_FALSE(runtime_->submitted_options[0].tail_pad);

  // The snapshot and its tentative keys.
  const auto shown = snapshots();
  ASSERT_EQ(shown.size(), 1u);
  const kelvo::Json& s = shown[0];
  EXPECT_EQ(s["replaces"], "");
  EXPECT_EQ(s["revised_transcript"], words);
  EXPECT_EQ(s["tentative_end"], words.size());
  EXPECT_EQ(s["reread_seq"], 1);
  const std::string event_id = s["pause_event_id"];
  EXPECT_EQ(event_id, worker().reread()->session_uuid + "-r7-e1");
  EXPECT_GE(s["emit_at_rec_ms"].get<uint64_t>(), s["trigger_at_rec_ms"].get<uint64_t>());
  EXPECT_TRUE(s.contains("emit_host_ms"));
  EXPECT_EQ(driver_->line.last_wire_text, words);

  // The "reread" line, written at once: no draft job was queued.
  const auto rereads = of_kind(lines, "reread");
  ASSERT_EQ(rereads.size(), 1u);
  const kelvo::Json& r = rereads[0];
  EXPECT_EQ(r["outcome"], "sent");
  EXPECT_EQ(r["droppedReason"], nullptr);
  EXPECT_EQ(r["pauseEventId"], event_id);
  EXPECT_EQ(r["segmentId"], r["recordingId"]);
  EXPECT_EQ(r["windowStartSample"], 0);
  EXPECT_EQ(r["windowEndSample"].get<uint64_t>() / 16, s["trigger_at_rec_ms"]);
  EXPECT_EQ(r["textChanged"], true);
  EXPECT_EQ(r["tokenCapHit"], false);
  EXPECT_EQ(r["backendWallUs"], 100000);
  EXPECT_EQ(r["stopArrivedDuringPass"], false);
  EXPECT_EQ(r["stopWaitAttributedUs"], nullptr);
  EXPECT_EQ(r["tentativeScriptGuess"], "Latn");
  EXPECT_EQ(r["activeCeilingMs"], 21895);
  EXPECT_EQ(r["readSpeedAudioSecPerSec"], 1000.0);
  EXPECT_EQ(r["liveJobsArrivedDuringPass"], kelvo::Json::array());
  EXPECT_EQ(r["liveJobDelaysUs"], kelvo::Json::array());
  // The pass took the engine's 100 ms after the 768 ms arm; the onset counts the quiet run.
  EXPECT_EQ(r["pauseToEmitUs"].get<uint64_t>(), r["onsetToEmitUs"].get<uint64_t>() - 768000);
  EXPECT_GE(r["pauseToEmitUs"].get<uint64_t>(), 100000u);
  EXPECT_TRUE(of_kind(lines, "pause_event").empty());  // the pause is still open

  // Draft deltas extend the layer and carry its tentative keys.
  session::WireSnapshotProjection grown =
      worker().project_wire_snapshot(words + " zeta", words, driver_->signals.pause_changes + 1, false);
  EXPECT_EQ(grown.line, words + " zeta");
  ASSERT_TRUE(grown.tentative);
  EXPECT_EQ(grown.tentative->tentative_end, words.size());
  EXPECT_EQ(grown.tentative->reread_seq, 1u);
  EXPECT_FALSE(grown.layer_reset);
  // A draft that no longer begins with what the reading replaced withdraws the layer.
  session::WireSnapshotProjection diverged =
      worker().project_wire_snapshot("other words", words, driver_->signals.pause_changes + 1, false);
  EXPECT_TRUE(diverged.layer_reset);
  EXPECT_FALSE(diverged.tentative);
  EXPECT_FALSE(worker().reread()->recording_state.layer);

  // The stop closes the pause and certifies the window the reading covered.
  std::vector<kelvo::Json> stop_lines;
  stop_lines = waterfall_lines([&] { ASSERT_TRUE(stop().ok()); });
  const auto pauses = of_kind(stop_lines, "pause_event");
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0]["runEndReason"], "stop");
  EXPECT_EQ(pauses[0]["fired"], true);
  EXPECT_EQ(pauses[0]["rereadSeq"], 1);
  EXPECT_EQ(pauses[0]["rejections"], kelvo::Json::array());
  EXPECT_EQ(pauses[0]["candidateSnapshots"].size(), 3u);
  const auto outcomes = of_kind(stop_lines, "reread_outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["readingsRetained"], 1);
  EXPECT_EQ(outcomes[0]["readings"][0]["bWords"], 0);
  EXPECT_EQ(outcomes[0]["readings"][0]["cWords"], 0);
  EXPECT_EQ(of_kind(stop_lines, "stop_assembly")[0]["sessionUuid"], worker().reread()->session_uuid);
  EXPECT_TRUE(worker().reread()->recording_state.retained.empty());

  // The engine metadata carries the recording's re-read telemetry.
  const std::optional<kelvo::Json> meta = worker().telemetry().reread;
  ASSERT_TRUE(meta);
  std::string meta_text = meta->dump();
  const std::string uuid = worker().reread()->session_uuid;
  for (size_t at; (at = meta_text.find(uuid)) != std::string::npos;) meta_text.replace(at, uuid.size(), "U");
  EXPECT_EQ(meta_text, kGoldenEngineMeta);
  EXPECT_EQ((*meta)["fired"], 1);
  EXPECT_EQ((*meta)["sent"], 1);
  EXPECT_EQ((*meta)["textChanged"], 1);
  EXPECT_EQ((*meta)["candidatePauses"], 1);
  EXPECT_EQ((*meta)["floorInvalidated"], 1);
  EXPECT_EQ((*meta)["deadlineMs"], 1500);
  EXPECT_EQ((*meta)["backendMsHist"]["total"], 1);
  EXPECT_EQ((*meta)["readings"].size(), 1u);
  EXPECT_EQ((*meta)["pauseEnds"][0]["runEndReason"], "stop");
  EXPECT_EQ((*meta)["events"]["first"][0]["outcome"], "sent");
  EXPECT_EQ((*meta)["events"]["first"][0]["runEndReason"], "stop");
}

TEST_F(RefineReread, OnePassPerPauseAndIdsRunAcrossPauses) {
  start(two_pauses());
  const auto lines = play_all();
  const auto rereads = of_kind(lines, "reread");
  ASSERT_EQ(rereads.size(), 2u);
  const std::string uuid = worker().reread()->session_uuid;
  EXPECT_EQ(rereads[0]["pauseEventId"], uuid + "-r7-e1");
  EXPECT_EQ(rereads[1]["pauseEventId"], uuid + "-r7-e2");
  // Both read the same window (no chunk was cut), so the sequence goes on.
  EXPECT_EQ(rereads[1]["rereadSeq"], 2);
  EXPECT_EQ(rereads[1]["outcome"], "sent");
  const auto pauses = of_kind(lines, "pause_event");
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0]["runEndReason"], "speech");
  EXPECT_EQ(snapshots().size(), 2u);
}

TEST_F(RefineReread, LeaseRefusalLeavesNoLineAndMayTryAgain) {
  start(one_pause());
  runtime_->refuse_lease = true;
  auto lines = waterfall_lines([&] {
    for (int i = 0; i < 58; ++i) driver_->step();  // into the pause, past the 768 ms arm
  });
  EXPECT_TRUE(of_kind(lines, "reread").empty());
  EXPECT_TRUE(runtime_->submitted_samples.empty());
  ASSERT_TRUE(worker().reread()->recording_state.tracker.open());
  EXPECT_EQ(worker().reread()->recording_state.tracker.open()->rejections,
            std::vector<std::string_view>{reread::kResidentBusy});
  EXPECT_EQ(telemetry().fired, 0u);
  // The lease free again: a later tick of the same pause dispatches.
  runtime_->refuse_lease = false;
  lines = play_all();
  ASSERT_EQ(of_kind(lines, "reread").size(), 1u);
  EXPECT_EQ(of_kind(lines, "reread")[0]["outcome"], "sent");
}

TEST_F(RefineReread, OutcomesOfOnePass) {
  struct Row {
    std::string name;
    std::function<void()> arrange;  // after start, before the pause
    std::string outcome;
    std::optional<std::string> dropped;
    bool suspect = false;
  };
  const std::vector<Row> rows = {
      {"reading of spaces", [this] { runtime_->script.empty = true; }, "decode_error", std::nullopt},
      {"engine error", [this] { runtime_->script.error = "model failed"; }, "decode_error", std::nullopt},
      {"silent window",
       [this] {
         // Every word played; then the detector is made to have heard nothing.
         driver_->play_to(45 * 1280);
         std::lock_guard<std::mutex> g(driver_->evidence()->mu);
         for (auto& f : driver_->evidence()->frames) f.speech = false;
       },
       "skipped_silence", std::nullopt},
      {"queued behind a chunk at the deadline",
       [this] {
         runtime_->script.latency = 3s;
         runtime_->script.started = false;
       },
       "deadline_exceeded", "deadline_queued_behind_certified"},
      {"started and past the deadline", [this] { runtime_->script.latency = 3s; }, "deadline_exceeded",
       std::nullopt, true},
      {"opted out during the pass",
       [this] {
         runtime_->script.latency = 300ms;
         clock_->after(50ms, [flag = driver_->opted_in] { flag->store(false); });
       },
       "dropped_stale", "recording_reset"},
      {"new segment during the pass",
       [this] {
         runtime_->script.latency = 150ms;
         runtime_->script.cancel_check = 0ms;
         clock_->after(100ms, [this] { driver_->signals.generation += 1; });
       },
       "dropped_stale", "segment_reset"},
      {"a pure shrink of the shown line",
       [this] { driver_->line.last_wire_text = driver_->rec().reader().read(driver_->rec().pcm()) + " more"; },
       "held_no_blank", "no_blank_pure_shrink"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start(one_pause());
    row.arrange();
    const auto lines = play_to_first_pass();
    const auto rereads = of_kind(lines, "reread");
    ASSERT_EQ(rereads.size(), 1u);
    EXPECT_EQ(rereads[0]["outcome"], row.outcome);
    EXPECT_EQ(rereads[0]["droppedReason"], row.dropped ? kelvo::Json(*row.dropped) : kelvo::Json());
    EXPECT_TRUE(rereads[0].contains("prepareUs"));
    EXPECT_EQ(runtime_->is_suspect(), row.suspect);
    EXPECT_EQ(telemetry().disabled_for_recording_after_deadline, row.suspect ? 1u : 0u);
    EXPECT_TRUE(snapshots().empty());
    EXPECT_FALSE(worker().reread()->recording_state.layer);
    EXPECT_FALSE(worker().reread()->recording_state.in_flight);
    if (row.dropped) {
      EXPECT_EQ(telemetry().dropped.at(*row.dropped), 1u);
    }
  }
}

// A stop commit arrives 100 ms into a pass: the cancel flag is raised at the next poll and the
// pass ends within the grace.
TEST_F(RefineReread, StopDuringPass) {
  struct Row {
    std::string name;
    std::chrono::milliseconds latency;
    std::chrono::milliseconds cancel_check;
    std::string outcome;
    std::optional<std::string> dropped;
    bool suspect;
  };
  const std::vector<Row> rows = {
      {"the read stops at its cancel check", 1000ms, 40ms, "cancelled", std::nullopt, false},
      {"the reading completes first", 103ms, 0ms, "dropped_stale", "stop_pending", false},
      {"the read never looks at the flag", 10s, 0ms, "cancelled", std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start(one_pause());
    runtime_->script.latency = row.latency;
    runtime_->script.cancel_check = row.cancel_check;
    clock_->after(100ms, [this] {
      driver_->signals.stop = true;
      driver_->signals.flush = true;
    });
    const auto started = clock_->now();
    const auto lines = play_to_first_pass();
    const auto rereads = of_kind(lines, "reread");
    ASSERT_EQ(rereads.size(), 1u);
    EXPECT_EQ(rereads[0]["outcome"], row.outcome);
    EXPECT_EQ(rereads[0]["droppedReason"], row.dropped ? kelvo::Json(*row.dropped) : kelvo::Json());
    EXPECT_EQ(runtime_->is_suspect(), row.suspect);
    if (!row.dropped) {
      EXPECT_EQ(rereads[0]["stopArrivedDuringPass"], true);
      EXPECT_LE(rereads[0]["stopWaitAttributedUs"].get<uint64_t>(), 255000u);
    }
    // Never longer than the grace (plus one poll) after the stop.
    EXPECT_LE(clock_->now() - started, 100ms + 250ms + 5ms);
    EXPECT_EQ(telemetry().stop_during_pass, 1u);
  }
}

// The window a pause may read is capped by what the runtime reads within 0.7 of the deadline at
// its measured speed. The one-pause window is 4.1 s long when the 768 ms arm is due.
TEST_F(RefineReread, TheMeasuredSpeedCapsTheWindow) {
  struct Row {
    std::string name;
    std::optional<double> speed;
    uint64_t ceiling_ms;
    bool dispatched;
  };
  const std::vector<Row> rows = {
      {"a fast machine: the arm's own ceiling", 1000.0, 21895, true},
      {"a machine that reads the window in time", 5.0, 5250, true},
      {"a slow machine", 2.0, 2100, false},
      {"no read measured yet", std::nullopt, reread::kUnmeasuredCeilingMs, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start(one_pause());
    runtime_->speed = row.speed;
    const auto played = play_all();
    const auto stopped = waterfall_lines([&] { ASSERT_TRUE(stop().ok()); });
    const auto rereads = of_kind(played, "reread");
    const auto pauses = of_kind(stopped, "pause_event");
    ASSERT_EQ(pauses.size(), 1u);
    const kelvo::Json speed_key = row.speed ? kelvo::Json(*row.speed) : kelvo::Json();
    EXPECT_EQ(pauses[0]["activeCeilingMs"], row.ceiling_ms);
    EXPECT_EQ(pauses[0]["readSpeedAudioSecPerSec"], speed_key);
    const kelvo::Json meta = *worker().telemetry().reread;
    EXPECT_EQ(meta["activeCeilingMs"], row.ceiling_ms);
    EXPECT_EQ(meta["readSpeedAudioSecPerSec"], speed_key);
    if (row.dispatched) {
      ASSERT_EQ(rereads.size(), 1u);
      EXPECT_EQ(rereads[0]["outcome"], "sent");
      EXPECT_EQ(rereads[0]["activeCeilingMs"], row.ceiling_ms);
      EXPECT_EQ(rereads[0]["readSpeedAudioSecPerSec"], speed_key);
      continue;
    }
    // Refused before anything started: no line, no stall, and the runtime is not suspect.
    EXPECT_TRUE(rereads.empty());
    EXPECT_TRUE(runtime_->submitted_samples.empty());
    EXPECT_FALSE(runtime_->is_suspect());
    EXPECT_EQ(pauses[0]["rejections"], kelvo::Json::array({"ceiling_exceeded"}));
    for (const kelvo::Json& snapshot : pauses[0]["candidateSnapshots"]) {
      EXPECT_EQ(snapshot["gateBits"], kelvo::Json::array({"ceiling_exceeded"})) << snapshot.dump();
    }
    EXPECT_EQ(meta["rejections"]["ceiling_exceeded"], 1);
  }
}

// A pass that took longer than its read (here 40 ms of hand-offs) leaves that overhead out of
// the next windows' budget: 10 × (1050 − 40) = 10100 ms.
TEST_F(RefineReread, ThePassOverheadShortensTheBudget) {
  start(two_pauses());
  runtime_->speed = 10.0;
  runtime_->script.latency = 140ms;
  runtime_->script.read_time = 100ms;
  const auto rereads = of_kind(play_all(), "reread");
  ASSERT_EQ(rereads.size(), 2u);
  EXPECT_EQ(rereads[0]["activeCeilingMs"], 10500);
  EXPECT_EQ(worker().reread()->dispatch_overhead.estimate_ms(), 40u);
  EXPECT_EQ(rereads[1]["activeCeilingMs"], 10100);
}

// Until the runtime has measured a read, the prewarm times one read of silence; once it has, the
// prewarm reads nothing.
TEST_F(RefineReread, PrewarmMeasuresTheSpeedOnce) {
  start(one_pause());
  runtime_->speed.reset();
  const size_t before = driver_->model().calls().size();
  worker().prewarm();
  const auto calls = driver_->model().calls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().n_samples, kelvo_mlx_cohere::runtime::kSpeedProbeSamples);
  EXPECT_EQ(calls.back().max_new_tokens, reread::kRereadMaxNewTokens);  // a re-read's cap
  runtime_->speed = 8.0;
  worker().prewarm();
  EXPECT_EQ(driver_->model().calls().size(), before + 1);
}

// A reply that comes after the deadline but before the poll that would see the deadline is
// still taken as the reply.
TEST_F(RefineReread, ReplyAfterTheDeadlineBeforeTheNextPoll) {
  reread::RereadTiming timing;
  timing.deadline = 198ms;
  start(one_pause(), timing);
  runtime_->script.latency = 199ms;
  const auto lines = play_to_first_pass();
  const auto rereads = of_kind(lines, "reread");
  ASSERT_EQ(rereads.size(), 1u);
  EXPECT_EQ(rereads[0]["outcome"], "sent");
  EXPECT_FALSE(runtime_->is_suspect());
  EXPECT_EQ((*worker().telemetry().reread)["deadlineMs"], 198);
}

// An engine slower than the deadline: the read is abandoned, the runtime marked suspect and
// the recording closed to re-reads. The stop right after waits for the read to end.
TEST_F(RefineReread, DeadlineAbandonsTheReadAndTheStopWaitsForIt) {
  struct Row {
    std::string name;
    std::chrono::milliseconds latency;
    bool stop_ok;
  };
  const std::vector<Row> rows = {
      {"the read ends during the stop's wait", 3s, true},
      {"the engine is still busy after the wait", 20s, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reread::RereadTiming timing;
    timing.deadline = 400ms;
    start(two_pauses(), timing);
    runtime_->script.latency = row.latency;
    runtime_->script.cancel_check = 0ms;  // a CPU read sees its flag only late
    const auto lines = play_all();
    const auto rereads = of_kind(lines, "reread");
    ASSERT_EQ(rereads.size(), 1u);  // no further re-read in the recording
    EXPECT_EQ(rereads[0]["outcome"], "deadline_exceeded");
    EXPECT_TRUE(runtime_->is_suspect());
    EXPECT_EQ(runtime_->abandoned.size(), 1u);
    const kelvo::Json meta = *worker().telemetry().reread;
    EXPECT_EQ(meta["disabledForRecordingAfterDeadline"], 1);
    EXPECT_EQ(meta["deadlineExceeded"], 1);
    EXPECT_EQ(meta["deadlineMs"], 400);
    const auto pauses = of_kind(lines, "pause_event");
    ASSERT_EQ(pauses.size(), 1u);
    const kelvo::Json& rejections = pauses[0]["rejections"];
    EXPECT_TRUE(std::find(rejections.begin(), rejections.end(), "disabled_for_recording_after_deadline") ==
                rejections.end());  // the first pause fired
    ASSERT_TRUE(worker().reread()->recording_state.tracker.open());
    const auto& second = worker().reread()->recording_state.tracker.open()->rejections;
    EXPECT_NE(std::find(second.begin(), second.end(), reread::kDisabledForRecordingAfterDeadline), second.end());
    EXPECT_NE(std::find(second.begin(), second.end(), reread::kRuntimeSuspect), second.end());

    const auto stop_started = clock_->now();
    kelvo::Result<std::string> text = stop();
    if (row.stop_ok) {
      ASSERT_TRUE(text.ok()) << text.error().to_string();
      EXPECT_EQ(*text, driver_->raw());
      EXPECT_FALSE(runtime_->is_suspect());
    } else {
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error().to_string(), "reread_deadline_suspect");
      EXPECT_EQ(clock_->now() - stop_started, std::chrono::milliseconds(reread::kAbandonedReadStopWaitMs));
      EXPECT_EQ(worker().worker_telemetry().stop_failures, 1u);
    }
    // The wait counts as assembly time.
    EXPECT_GE(worker().worker_telemetry().assembly_ms,
              static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - stop_started).count()));
  }
}

// Draft jobs queued while a pass ran hold its line back until they have left the queue.
TEST_F(RefineReread, LinesWaitForQueuedJobs) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "flushed by the close" : "drained after the jobs left");
    start(one_pause());
    auto queue_clock = std::make_shared<kelvo::FakeClock>();
    session::DraftDecodeQueue queue(std::make_shared<kelvo::Doorbell>(), queue_clock);
    driver_->signals.queue = &queue;
    auto push = [&](uint64_t commit) {
      session::DraftDecodeJob j;
      j.recording_id = WorkerDriver::kRecording;
      j.commit_index = commit;
      j.audio.assign(2, 1);
      j.decode_wanted = true;
      j.enqueued_at = queue_clock->now();
      ASSERT_TRUE(queue.push(std::move(j), 0).ok());
    };
    clock_->after(50ms, [&] {
      push(1);
      push(2);
    });
    auto lines = play_to_first_pass();
    EXPECT_TRUE(of_kind(lines, "reread").empty());
    if (close) {
      lines = waterfall_lines([&] { queue.close(); });
    } else {
      queue_clock->advance(2ms);
      const std::optional<session::DraftDecodeJob> first = queue.try_pop();
      ASSERT_TRUE(first);
      lines = waterfall_lines([&] { worker().drain_reread_queue_telemetry(queue); });
      EXPECT_TRUE(of_kind(lines, "reread").empty());
      queue_clock->advance(3ms);
      ASSERT_TRUE(queue.try_pop());
      lines = waterfall_lines([&] { worker().drain_reread_queue_telemetry(queue); });
      EXPECT_EQ(telemetry().collisions, 2u);
      EXPECT_EQ(telemetry().collision_examples_ms, (std::vector<uint64_t>{2, 5}));
    }
    const auto rereads = of_kind(lines, "reread");
    ASSERT_EQ(rereads.size(), 1u);
    EXPECT_EQ(rereads[0]["outcome"], "sent");
    EXPECT_EQ(rereads[0]["liveJobsArrivedDuringPass"].size(), 2u);
    if (!close) {
      EXPECT_EQ(rereads[0]["liveJobDelaysUs"], (kelvo::Json{2000, 5000}));
    }
  }
}

// How later draft texts are carried through a shown layer: within the same pause the reading
// already stands for what the draft adds or rewrites; after the pause the draft's new words
// follow the layer; a draft that no longer fits the reading withdraws it.
TEST_F(RefineReread, WireProjectionThroughTheLayer) {
  struct Row {
    std::string name;
    std::function<std::string(const std::string& words)> raw;
    bool same_pause;
    std::function<std::string(const std::string& shown, const std::string& raw)> line;
    bool withdrawn;
  };
  const std::vector<Row> rows = {
      {"the draft catches up within the pause", [](const std::string& w) { return w + " late"; }, true,
       [](const std::string& shown, const std::string&) { return shown; }, false},
      {"the draft rewrites its text within the pause", [](const std::string&) { return std::string("rewritten"); },
       true, [](const std::string& shown, const std::string&) { return shown; }, false},
      {"new words after the pause", [](const std::string& w) { return w + " next"; }, false,
       [](const std::string& shown, const std::string&) { return shown + " next"; }, false},
      {"a rewrite after the pause", [](const std::string&) { return std::string("rewritten"); }, false,
       [](const std::string&, const std::string& raw) { return raw; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start(one_pause());
    play_all();
    const std::string words = driver_->raw();
    const std::string shown = driver_->line.last_wire_text;
    const uint64_t segment = driver_->signals.pause_changes;
    const std::string raw = row.raw(words);
    session::WireSnapshotProjection p =
        worker().project_wire_snapshot(raw, shown, row.same_pause ? segment : segment + 1, row.same_pause);
    EXPECT_EQ(p.line, row.line(shown, raw));
    EXPECT_EQ(p.layer_reset, row.withdrawn);
    EXPECT_EQ(p.tentative.has_value(), !row.withdrawn);
    EXPECT_EQ(worker().reread()->recording_state.layer.has_value(), !row.withdrawn);
    if (row.name == "the draft catches up within the pause") {
      EXPECT_EQ(telemetry().horizon_consumed, 1u);
      EXPECT_EQ(telemetry().horizon_consumed_bytes, 5u);
      // Covered now: the same text again changes nothing.
      EXPECT_EQ(worker().project_wire_snapshot(raw, shown, segment, true).line, shown);
    }
  }
}

// The draft holds its last word back: the reading stands only for the committed words, the
// word the draft still holds is left out of the tentative text and offered beside it.
TEST_F(RefineReread, HeldDraftWordStaysOutOfTheTentativeText) {
  start(one_pause());
  const auto& blocks = driver_->rec().blocks();
  std::string committed;
  for (size_t i = 0; i + 1 < 14; ++i) committed += (i ? " " : "") + blocks[i].word;
  const std::string held = " " + blocks[13].word;
  driver_->raw_text = [&](size_t n) {
    const std::string all = driver_->draft_text_at(n);
    return all.size() > committed.size() ? committed : all;
  };
  driver_->line.last_snapshot_text = committed;
  driver_->line.pending_held_tail = session::PendingHeldTail{committed, held};
  const auto lines = play_all();
  const auto shown = snapshots();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["revised_transcript"], committed);
  EXPECT_EQ(shown[0]["preview_hypothesis_suffix"], held);
  ASSERT_TRUE(worker().reread()->recording_state.layer);
  EXPECT_TRUE(worker().reread()->recording_state.layer->has_frontier);
  EXPECT_EQ(worker().reread()->recording_state.layer->frontier_suffix, held);
  // The held word released into the draft joins the layer's text.
  session::WireSnapshotProjection p =
      worker().project_wire_snapshot(committed + held, committed, driver_->signals.pause_changes, true);
  EXPECT_EQ(p.line, committed + held);
  EXPECT_EQ(worker().reread()->recording_state.layer->text, committed + held);
  // The retained reading reports what was left out and why.
  const auto stop_lines = waterfall_lines([&] { ASSERT_TRUE(stop().ok()); });
  const auto outcomes = of_kind(stop_lines, "reread_outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  const kelvo::Json& reading = outcomes[0]["readings"][0];
  EXPECT_EQ(reading["clampCause"], "held_word_volatile_suffix");
  EXPECT_EQ(reading["droppedSuffixWords"], 1);
  EXPECT_EQ(reading["displayedTentativeWords"], 13);
}

// A new recording or a reset closes the open pause with its own reason; a reset also drops the
// tentative layer without a message.
TEST_F(RefineReread, BeginAndResetCloseTheOpenPause) {
  for (const std::string reason : {"censor", "reset"}) {
    SCOPED_TRACE(reason);
    start(one_pause());
    play_all();
    ASSERT_TRUE(worker().reread()->recording_state.layer);
    const size_t events_before = driver_->sink().events().size();
    const auto lines = waterfall_lines([&] {
      if (reason == "censor") {
        driver_->begin();
      } else {
        worker().reset(WorkerDriver::kRecording);
      }
    });
    const auto pauses = of_kind(lines, "pause_event");
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0]["runEndReason"], reason);
    EXPECT_FALSE(worker().reread()->recording_state.layer);
    EXPECT_FALSE(worker().reread()->recording_state.tracker.open());
    EXPECT_EQ(driver_->sink().events().size(), events_before);
  }
}

// The chunk cut in a later pause covers the first pause's window: its background decode
// compares the reading with it and withdraws the tentative text the substitution did not replace.
TEST_F(RefineReread, BackgroundChunkCertifiesTheWindow) {
  start(testing::make_recording({{14, 25}, {80, 25}}, 0));
  const auto lines = play_all();
  const auto outcomes = of_kind(lines, "reread_outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["chunkIdx"], 0);
  EXPECT_EQ(outcomes[0]["readingsRetained"], 1);
  EXPECT_EQ(outcomes[0]["readings"][0]["pauseEventId"], of_kind(lines, "reread")[0]["pauseEventId"]);
  ASSERT_EQ(worker().chunks().finalized().size(), 1u);
  const auto shown = snapshots();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_TRUE(shown[0].contains("tentative_end"));
  EXPECT_FALSE(shown[1].contains("tentative_end"));
  EXPECT_EQ(shown[1]["replaces"], shown[0]["revised_transcript"]);
  EXPECT_FALSE(worker().reread()->recording_state.layer);
  EXPECT_TRUE(worker().reread()->recording_state.retained.empty());
}

// A failing recording withdraws the tentative text before it announces the invalidation.
TEST_F(RefineReread, FailureWithdrawsTheLayerFirst) {
  start(one_pause());
  play_all();
  ASSERT_TRUE(worker().reread()->recording_state.layer);
  worker().fail(WorkerDriver::kRecording, "chunk_decode_error:boom", &driver_->line, driver_->sink());
  const auto& events = driver_->sink().events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2]["type"], "transcription.snapshot");
  EXPECT_FALSE(events[events.size() - 2].contains("tentative_end"));
  EXPECT_EQ(events.back()["type"], "chunks.invalidated");
  EXPECT_FALSE(worker().reread()->recording_state.layer);
}

// At a pause boundary and after a chunk certifies the window, the layer goes with a snapshot
// of the draft line without it.
TEST_F(RefineReread, LayerClearWithdrawsTheTentativeText) {
  start(one_pause());
  play_all();
  ASSERT_TRUE(worker().reread()->recording_state.layer);
  driver_->line.last_snapshot_text = "shorter";
  ASSERT_TRUE(worker().emit_explicit_layer_clear(&driver_->line, driver_->sink()).ok());
  const auto shown = snapshots();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["replaces"], shown[0]["revised_transcript"]);
  EXPECT_EQ(shown[1]["revised_transcript"], driver_->raw());
  EXPECT_FALSE(shown[1].contains("tentative_end"));
  EXPECT_FALSE(worker().reread()->recording_state.layer);
  // Nothing more to withdraw.
  ASSERT_TRUE(worker().emit_explicit_layer_clear(&driver_->line, driver_->sink()).ok());
  EXPECT_EQ(snapshots().size(), 2u);
}

}  // namespace
}  // namespace libkelvo_core::refined_worker
