// Background decoding, certification with its hold, and the substitution it leads to, on
// word-tone recordings played in 80 ms appends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

// 22 s of silence, 10 words, a pause (chunk 0 is cut in it and keeps only its 3 s of speech),
// 110 words (26.4 s), a pause (chunk 1), 10 words, silence to 64 s.
WordToneRecording short_first_chunk() {
  return make_recording({{0, 275}, {10, 20}, {110, 20}, {10, 0}}, 64 * 16000);
}
// 110 words, a pause (chunk 0 keeps 26 s of audio), 70 words, silence to 52 s.
WordToneRecording long_first_chunk() { return make_recording({{110, 20}, {70, 20}}, 52 * 16000); }

// The text of chunk 0 as the refined model reads it.
std::string chunk0_text(WorkerDriver& d) { return d.worker().chunks().finalized().at(0).text; }

TEST(RefineLiveBackground, HoldAndRelease) {
  enum class Cause { kLoud, kCut, kTail };
  struct Row {
    std::string name;
    WordToneRecording rec;
    bool count_loud;
    Cause cause;
  };
  std::vector<Row> rows;
  rows.push_back({"8 s of loud audio since the hold", short_first_chunk(), true, Cause::kLoud});
  rows.push_back({"the next cut", short_first_chunk(), false, Cause::kCut});
  rows.push_back({"a tail past 35 s", long_first_chunk(), true, Cause::kTail});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerDriver d(std::move(row.rec));
    d.count_loud = row.count_loud;
    d.begin();
    std::optional<uint64_t> hold_loud;
    bool released = false;
    while (!released && d.step()) {
      const RefinedDecodeWorker& w = d.worker();
      if (!w.chunks().finalized().empty() && !hold_loud) {
        // Chunk 0 decoded in the pause that cut it: held, and nothing before it to certify.
        EXPECT_EQ(w.hold_chunk_idx(), 0u);
        EXPECT_FALSE(w.certified_chunk_idx().has_value());
        EXPECT_EQ(w.certified_text(), "");
        EXPECT_EQ(w.worker_telemetry().stop_chunks_active, 1u);
        hold_loud = d.loud();
      }
      if (!w.certified_chunk_idx()) continue;
      released = true;
      ASSERT_TRUE(hold_loud.has_value());
      EXPECT_EQ(*w.certified_chunk_idx(), 0u);
      EXPECT_EQ(w.certified_text(), chunk0_text(d));
      EXPECT_EQ(w.certified_full_text(), chunk0_text(d));
      const uint64_t loud_since = d.loud() - *hold_loud;
      const uint64_t tail = 560000;  // the release bound
      const auto& chunk = w.chunks().finalized().at(0);
      const uint64_t tail_now = (chunk.kept_end - chunk.kept_start) + (d.played() - chunk.job.end);
      switch (row.cause) {
        case Cause::kLoud:
          EXPECT_GE(loud_since, 128000u);
          EXPECT_LT(loud_since, 128000u + WorkerDriver::kStep + 1);
          EXPECT_EQ(w.chunks().chunks_cut(), 1u);
          break;
        case Cause::kCut:
          EXPECT_EQ(loud_since, 0u);
          EXPECT_EQ(w.chunks().chunks_cut(), 2u);
          EXPECT_LE(tail_now, tail);
          break;
        case Cause::kTail:
          EXPECT_LT(loud_since, 128000u);
          EXPECT_GT(tail_now, tail);
          EXPECT_LE(tail_now, tail + WorkerDriver::kStep);
          break;
      }
    }
    EXPECT_TRUE(released);
  }
}

TEST(RefineLiveBackground, ReleasedChunkIsSubstitutedIntoTheDraftLineOnce) {
  WorkerDriver d(short_first_chunk());
  d.begin();
  while (!d.worker().certified_chunk_idx() && d.step()) {
  }
  const auto snapshots = d.sink().of_type("transcription.snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  const std::string text = chunk0_text(d);
  const std::string revised = snapshots[0]["revised_transcript"];
  EXPECT_TRUE(revised.starts_with(text)) << revised;
  EXPECT_EQ(snapshots[0]["solid_end"], text.size());
  EXPECT_EQ(d.line.last_wire_text, revised);
  EXPECT_EQ(d.worker().substituted_text(), text);
  EXPECT_EQ(d.worker().solid_end(), text.size());
  EXPECT_EQ(d.worker().worker_telemetry().substitutions_applied, 1u);
  // The same prefix at the same raw offset gives nothing.
  auto again = d.worker().emit_pending_chunk_substitution(d.line, d.sink());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(d.sink().of_type("transcription.snapshot").size(), 1u);
  // The events arrive in order: the chunk's, then the substitution.
  EXPECT_EQ(d.sink().events().front()["type"], "chunk.finalized");
}

// A chunk reading starts while the user speaks only when the draft leaves the machine room; a
// queued chunk waits for that (or for the stop), and is read once the draft's load falls.
TEST(RefineLiveBackground, ReadingWaitsWhileTheDraftNeedsTheMachine) {
  struct Row {
    std::optional<double> load;
    bool read_while_busy;
  };
  for (const Row& row : {Row{std::nullopt, true}, Row{0.3, true}, Row{kBackgroundReadMaxDraftLoad, true},
                         Row{0.61, false}, Row{0.95, false}}) {
    SCOPED_TRACE(row.load ? std::to_string(*row.load) : "unknown");
    WorkerDriver d(short_first_chunk());
    d.signals.load = row.load;
    d.begin();
    while (d.worker().chunks().chunks_cut() == 0 && d.step()) {
    }
    ASSERT_EQ(d.worker().chunks().chunks_cut(), 1u);
    d.play_to(d.played() + 16000);
    EXPECT_EQ(d.worker().chunks().finalized().size(), row.read_while_busy ? 1u : 0u);
    EXPECT_EQ(d.model().calls().empty(), !row.read_while_busy);
    // Draft jobs waiting: the worker is behind the voice, whatever its load.
    d.signals.load = 0.2;
    d.signals.depth = 2;
    d.play_to(d.played() + 16000);
    EXPECT_EQ(d.worker().chunks().finalized().size(), row.read_while_busy ? 1u : 0u);
    d.signals.depth = 0;
    d.play_to(d.played() + 16000);
    EXPECT_EQ(d.worker().chunks().finalized().size(), 1u);
  }
}

TEST(RefineLiveBackground, FailedSnapshotEmitChangesNothingAndIsRetried) {
  WorkerDriver d(short_first_chunk());
  d.begin();
  // Emit 1 is chunk 0's chunk.finalized, emit 2 the first substitution snapshot.
  d.sink().fail_on({2});
  while (d.sink().emits() < 2 && d.step()) {
  }
  EXPECT_EQ(d.worker().substituted_text(), "");
  EXPECT_FALSE(d.worker().substitution().has_value());
  EXPECT_EQ(d.worker().worker_telemetry().substitutions_applied, 0u);
  EXPECT_EQ(d.line.last_wire_text, "");
  d.step();
  ASSERT_EQ(d.sink().of_type("transcription.snapshot").size(), 1u);
  EXPECT_EQ(d.worker().substituted_text(), chunk0_text(d));
}

// The substitution an observation releases is the worker's answer to the client: when its
// snapshot cannot be sent, after_observe returns that error at once (the decode worker then
// ends), changes nothing and starts no background decode.
TEST(RefineLiveBackground, AFailedSubstitutionAfterAnObservationIsReturned) {
  WorkerDriver d(short_first_chunk());
  d.begin();
  // Emit 1 is chunk 0's chunk.finalized, emit 2 the substitution an observation releases once
  // chunk 0's hold ends.
  d.sink().fail_on({2});
  size_t model_calls = 0;
  while (d.sink().emits() < 2) {
    model_calls = d.model().calls().size();
    ASSERT_TRUE(d.step());
    if (d.sink().emits() < 2) {
      ASSERT_TRUE(d.after_observe_status.ok());
    }
  }
  ASSERT_FALSE(d.after_observe_status.ok());
  EXPECT_EQ(d.after_observe_status.error().to_string(), "event sink closed");
  EXPECT_EQ(d.worker().substituted_text(), "");
  EXPECT_EQ(d.line.last_wire_text, "");
  EXPECT_EQ(d.model().calls().size(), model_calls);
  // Nothing was lost: the next observation sends it.
  d.step();
  EXPECT_TRUE(d.after_observe_status.ok());
  EXPECT_EQ(d.worker().substituted_text(), chunk0_text(d));
}

TEST(RefineLiveBackground, SendEventsLosesOnlyTheEventItTook) {
  WorkerDriver d(short_first_chunk());
  d.begin();
  // Chunk 0 completes while the sink refuses: its chunk.finalized was taken and is gone.
  d.sink().fail_all(true);
  while (d.worker().chunks().finalized().empty() && d.step()) {
  }
  EXPECT_TRUE(d.worker().chunks().pending_events().empty());
  EXPECT_EQ(d.worker().chunks().event_log().size(), 1u);
  // A failure now records chunks.invalidated; the first emit fails, the event is gone.
  d.worker().fail(WorkerDriver::kRecording, "chunk_decode_error:test", &d.line, d.sink());
  EXPECT_TRUE(d.worker().chunks().pending_events().empty());
  d.sink().fail_all(false);
  EXPECT_TRUE(d.worker().send_events(d.sink()).ok());
  EXPECT_TRUE(d.sink().events().empty());
}

TEST(RefineLiveBackground, SilentChunkIsCompletedWithoutTheModel) {
  WordToneRecording rec;
  rec.hum_tokens(330, 3);  // loud to the RMS measures, no speech to VAD
  rec.pause_tokens(40);
  rec.pad_to(30 * 16000);
  WorkerDriver d(std::move(rec));
  d.begin();
  d.play_all();
  ASSERT_EQ(d.worker().chunks().finalized().size(), 1u);
  EXPECT_EQ(d.worker().chunks().finalized()[0].text, "");
  EXPECT_TRUE(d.model().calls().empty());
  EXPECT_EQ(d.worker().worker_telemetry().stop_chunks_zero_active, 1u);
  EXPECT_EQ(d.worker().worker_telemetry().stop_chunks_active, 0u);
}

TEST(RefineLiveBackground, DecodeFailuresInvalidateTheRecording) {
  struct Row {
    std::string name;
    std::optional<std::string> language;
    bool model_error;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"model error", "en", true, "chunk_decode_error:Cohere chunk decode failed: engine broke"},
      {"language not in the catalog", "xx", false, "chunk_decode_error:unsupported_or_missing_language"},
      {"no language", std::nullopt, false, "chunk_decode_error:unsupported_or_missing_language"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerDriver d(short_first_chunk());
    if (row.model_error) d.model().fail_reading(0, "engine broke");
    d.begin(row.language);
    d.play_all();
    EXPECT_EQ(d.worker().failure(), row.reason);
    EXPECT_TRUE(d.worker().invalidated());
    EXPECT_TRUE(d.worker().failed_in_recording());
    EXPECT_EQ(d.worker().fallback_reason(), row.reason);
    EXPECT_EQ(d.worker().worker_telemetry().background_decode_errors, 1u);
    EXPECT_EQ(d.model().calls().size(), row.model_error ? 1u : 0u);  // nothing after the failure
    EXPECT_FALSE(d.worker().solid_end().has_value());
    const auto invalidated = d.sink().of_type("chunks.invalidated");
    ASSERT_EQ(invalidated.size(), 1u);
    EXPECT_EQ(invalidated[0]["reason"], row.reason);
    EXPECT_TRUE(d.sink().of_type("transcription.snapshot").empty());
  }
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing

namespace libkelvo_core::refined_worker::testing {
namespace {

// A dictation whose forced cut at 56.36 s splits "understanding"; speech goes on to a pause
// near 82 s, where chunk 2 is cut and decoded: its completion revises chunk 1's last word and
// finalizes chunk 2, two events at once.
WordToneRecording split_word_dictation() {
  WordToneRecording rec;
  size_t next = 0;
  auto say = [&](size_t n, size_t special_at = 1000) {
    std::vector<std::string> ws;
    for (size_t k = 0; k < n; ++k) ws.push_back(k == special_at ? "understanding" : pseudo_word(next++));
    rec.say(ws);
  };
  say(21);
  rec.pause_tokens(12);
  say(25);
  rec.pause_tokens(12);
  say(55);
  rec.pause_tokens(12);
  say(54);
  rec.pause_tokens(12);
  say(16);
  rec.pause_tokens(14);
  say(150, 43);
  rec.pause_tokens(20);
  rec.pad_to(88 * 16000);
  return rec;
}

TEST(RefineLiveBackground, SendEventsKeepsTheEventsItDidNotTake) {
  WorkerDriver d(split_word_dictation());
  d.begin();
  while (d.worker().chunks().finalized().size() < 2 && d.step()) {
  }
  ASSERT_EQ(d.worker().chunks().finalized().size(), 2u);
  const size_t logged = d.worker().chunks().event_log().size();
  d.sink().fail_all(true);
  // A failed substitution snapshot would end the worker at after_observe; the readings go on
  // here so that a completion records its events while the sink fails.
  d.after_observe = false;
  while (d.worker().chunks().finalized().size() < 3 && d.step()) {
    d.worker().try_background_decode(d.line, d.signals, d.sink());
  }
  ASSERT_EQ(d.worker().chunks().finalized().size(), 3u);
  const auto& log = d.worker().chunks().event_log();
  ASSERT_EQ(log.size(), logged + 2);
  EXPECT_TRUE(std::holds_alternative<refined_chunk::ChunkSeamRevision>(log[logged]));
  EXPECT_TRUE(std::holds_alternative<refined_chunk::ChunkFinalized>(log[logged + 1]));
  // The revision was taken and lost with the failed emit; chunk 2's finalization stays queued.
  ASSERT_EQ(d.worker().chunks().pending_events().size(), 1u);
  EXPECT_EQ(d.worker().chunks().pending_events().front(), log[logged + 1]);
  d.sink().fail_all(false);
  const size_t before = d.sink().events().size();
  ASSERT_TRUE(d.worker().send_events(d.sink()).ok());
  ASSERT_EQ(d.sink().events().size(), before + 1);
  EXPECT_EQ(d.sink().events().back()["type"], "chunk.finalized");
  EXPECT_EQ(d.sink().events().back()["chunk_idx"], 2);
  EXPECT_TRUE(d.worker().chunks().pending_events().empty());
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing
