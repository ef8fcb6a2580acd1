// The worker's recording lifecycle: begin, observe, disable_vad and reset, the voice gate with
// its once-only head discount, and the raw draft text bookkeeping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/warning.h"
#include "libkelvo_core/refined_chunk/testing/word_tones.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

namespace sc = session::refined_control;

// Padded to 64000 samples, which is 4 s at 16 kHz. The tests that use it need a little draft text
// or a reader for the fake model, not a chunk cut.
WordToneRecording a_few_words() { return make_recording({{12, 20}}, 4 * 16000); }

// Each row runs one begin on a fresh worker and checks the three places where a load failure
// shows: the failure, the fallback reason and a single "chunks.invalidated" event. A disabled
// worker must show none of them, even when it has no runtime.
TEST(RefineLiveLifecycle, Begin) {
  struct Row {
    std::string name;
    bool enabled;
    bool runtime;
    bool load_fails;
    bool preloaded;
    std::optional<std::string> failure;
    // Expected load time on the fake clock, which moves only when a load runs: 42 for a load that
    // succeeds or fails, 0 when begin loads nothing.
    uint64_t load_ms;
    // Loads made by begin itself; the one that prepares a preloaded row is not counted.
    size_t load_calls;
  };
  const std::vector<Row> rows = {
      {"loads the model and times it", true, true, false, false, std::nullopt, 42, 1},
      {"a loaded model is not loaded again", true, true, false, true, std::nullopt, 0, 0},
      {"load error", true, true, true, false, "model_load_error:no weights", 42, 1},
      {"no runtime", true, false, false, false, "model_load_error:Cohere resident runtime unavailable", 0, 0},
      {"disabled: nothing loads, nothing fails", false, true, false, false, std::nullopt, 0, 0},
      {"disabled without a runtime", false, false, false, false, std::nullopt, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WordToneRecording rec = a_few_words();
    auto model = std::make_shared<FakeCohereBackend>(rec.reader());
    auto clock = std::make_shared<kelvo::FakeClock>();
    // This load runs before the hook below is set, so it leaves the clock alone. It still raises
    // the model's own load count, which is why the check further down subtracts one: 1 - 1 = 0
    // calls for begin.
    if (row.preloaded) {
      ASSERT_TRUE(model->ensure_loaded().ok());
    }
    if (row.load_fails) model->fail_load("no weights");
    // The hook is the only thing that advances this clock, so a load time of exactly 42 shows that
    // the worker timed the load with the clock from its options and nothing else.
    model->set_on_load([clock] { clock->advance(std::chrono::milliseconds(42)); });
    RefinedChunkConfig config = WorkerDriver::default_config();
    config.enabled = row.enabled;
    // Without a runtime the worker gets a null pointer. The fake model still exists beside it, so
    // its load count can be read in every row.
    RefinedDecodeWorker worker(config, row.runtime ? model : nullptr, RefinedWorkerOptions{clock, {}, {}});
    JsonSink sink;
    sc::Begin b;
    b.recording_id = 3;
    b.language = "en";
    worker.begin(b, sink);
    EXPECT_EQ(worker.current_recording(), 3u);
    EXPECT_EQ(worker.failure(), row.failure);
    EXPECT_EQ(worker.fallback_reason(), row.failure);
    EXPECT_EQ(worker.worker_telemetry().load_ms, row.load_ms);
    EXPECT_EQ(model->load_calls() - (row.preloaded ? 1 : 0), row.load_calls);
    EXPECT_EQ(worker.invalidated(), row.failure.has_value());
    EXPECT_EQ(sink.of_type("chunks.invalidated").size(), row.failure ? 1u : 0u);
    // The announcement has to be the first event, and it carries the same string as the failure,
    // with the "model_load_error:" prefix added to the model's own "no weights".
    if (row.failure) {
      EXPECT_EQ(sink.events()[0]["reason"], *row.failure);
    }
  }
}

TEST(RefineLiveLifecycle, Prewarm) {
  const WordToneRecording rec = a_few_words();
  auto model = std::make_shared<FakeCohereBackend>(rec.reader());
  RefinedDecodeWorker worker(WorkerDriver::default_config(), model);
  worker.prewarm();
  worker.prewarm();  // loaded: not loaded again
  EXPECT_EQ(model->load_calls(), 1u);
  // Both prewarms note activity, including the second one that finds the model loaded, so 2 notes
  // stand against 1 load.
  EXPECT_EQ(model->activity_notes(), 2u);

  // A failed prewarm only warns: the model loads lazily later.
  auto failing = std::make_shared<FakeCohereBackend>(rec.reader());
  failing->fail_load("no weights");
  RefinedDecodeWorker lazy(WorkerDriver::default_config(), failing);
  // The capture has to exist before the prewarm below, or the warning would be given with nothing
  // there to record it.
  kelvo::ScopedWarningCapture warnings;
  lazy.prewarm();
  EXPECT_TRUE(warnings.saw("failed prewarming Cohere runtime; lazy load will retry"));
  // A prewarm belongs to no recording, so its error must not stay behind as a failure: observe
  // ignores a failed recording.
  EXPECT_FALSE(lazy.failure().has_value());

  // Disabled: nothing is touched.
  RefinedChunkConfig off = WorkerDriver::default_config();
  off.enabled = false;
  auto untouched = std::make_shared<FakeCohereBackend>(rec.reader());
  RefinedDecodeWorker disabled(off, untouched);
  disabled.prewarm();
  EXPECT_EQ(untouched->load_calls(), 0u);
  EXPECT_EQ(untouched->activity_notes(), 0u);
}

// Fills the worker with state, fails the recording, then begins the same recording id again. The
// clearing must therefore come from begin itself and not from a change of id.
TEST(RefineLiveLifecycle, BeginClearsTheRecordingAndEveryCounter) {
  // 64 s of audio that gives at least one chunk cut and one applied substitution. Other tests here
  // use the same recording and depend on both.
  WorkerDriver d(make_recording({{0, 275}, {10, 20}, {110, 20}, {10, 0}}, 64 * 16000));
  d.begin();
  d.play_all();
  d.signals.busy = true;
  ASSERT_TRUE(d.worker().after_observe(d.line, d.signals, d.sink()).ok());
  // These two assertions guard the test: if nothing had been counted before the second begin, the
  // zeros checked below would prove nothing.
  ASSERT_GT(d.worker().worker_telemetry().stop_chunks_active, 0u);
  ASSERT_GT(d.worker().worker_telemetry().substitutions_applied, 0u);
  const auto old_cell = d.worker().head_discount_cell();
  d.worker().fail(WorkerDriver::kRecording, "chunk_decode_error:x", &d.line, d.sink());
  d.begin();
  const RefinedDecodeWorker& w = d.worker();
  const session::RefinedTelemetryView v = w.telemetry();
  for (uint64_t counter : {v.stop_chunks_active, v.stop_chunks_zero_active, v.background_decode_errors,
                           v.background_complete_errors, v.stop_failures, v.background_busy_skips,
                           v.substitutions_applied, v.substitution_diff_chars, v.seam_dedups,
                           v.seam_dedup_bytes, v.drain_ms_at_stop, v.assembly_ms, v.load_ms, v.chunks_cut}) {
    EXPECT_EQ(counter, 0u);
  }
  EXPECT_FALSE(v.fallback_reason.has_value());
  EXPECT_FALSE(w.failure().has_value());
  EXPECT_FALSE(w.invalidated());
  EXPECT_EQ(w.substituted_text(), "");
  EXPECT_EQ(w.commit_line(), "");
  EXPECT_TRUE(w.chunk_raw_marks().empty());
  EXPECT_FALSE(w.certified_chunk_idx().has_value());
  EXPECT_FALSE(w.hold_chunk_idx().has_value());
  EXPECT_FALSE(w.substitution().has_value());
  EXPECT_EQ(w.observed_total_samples(), 0u);
  // The cell caches one recording's head discount. Keeping it across begin would judge the new
  // recording's head by the old recording's sound.
  EXPECT_NE(w.head_discount_cell(), old_cell);
}

TEST(RefineLiveLifecycle, ObserveIgnoresOtherRecordingsAndFailedOnes) {
  WorkerDriver d(a_few_words());
  d.begin();
  // Eight appends of 1280 samples, 640 ms in all, are enough for the draft to have some text,
  // which the assertion below confirms.
  d.play_to(8 * 1280);
  const std::string noted(d.worker().commit_line());
  const uint64_t total = d.worker().observed_total_samples();
  ASSERT_FALSE(noted.empty());
  // Another recording: nothing changes, not even the noted raw text.
  d.worker().observe(sc::Observe{99, 999999, 0, 5, 9, 2.0f}, "other text");
  EXPECT_EQ(d.worker().commit_line(), noted);
  EXPECT_EQ(d.worker().observed_total_samples(), total);
  EXPECT_EQ(d.worker().observed_pause_changes(), d.signals.pause_changes);
  // A failed recording: the same.
  d.worker().fail(WorkerDriver::kRecording, "chunk_decode_error:x", &d.line, d.sink());
  // The right recording and a total that is one append further on, so the earlier failure is the
  // only reason left to ignore this observation.
  d.worker().observe(sc::Observe{WorkerDriver::kRecording, total + 1280, 0, 5, 9, 2.0f}, "later text");
  EXPECT_EQ(d.worker().commit_line(), noted);
  EXPECT_EQ(d.worker().observed_total_samples(), total);
  EXPECT_EQ(d.worker().rms_floor(), 1.0f);
}

TEST(RefineLiveLifecycle, ObserveRecordsProgressAndMarksEachCut) {
  WorkerDriver d(make_recording({{0, 275}, {10, 20}, {110, 20}, {10, 0}}, 64 * 16000));
  d.after_observe = false;
  d.begin();
  // Every value differs from the others the getters below return, apart from the two sample
  // counts, so a mixed-up field shows: 7 loud samples, 3 pause changes and a floor of 4.5.
  d.worker().observe(sc::Observe{WorkerDriver::kRecording, 1280, 1280, 7, 3, 4.5f}, "a b");
  EXPECT_EQ(d.worker().commit_line(), "a b");
  EXPECT_EQ(d.worker().observed_total_samples(), 1280u);
  EXPECT_EQ(d.worker().observed_loud_samples(), 7u);
  EXPECT_EQ(d.worker().observed_pause_changes(), 3u);
  EXPECT_EQ(d.worker().rms_floor(), 4.5f);
  // Drops the observation made by hand, so the mark checked below comes only from the played
  // recording.
  d.begin();
  // Updated after each step, including the one that makes the cut, so it ends as the draft's
  // length in bytes once that step is done.
  size_t raw_len_at_cut = 0;
  while (d.worker().chunks().chunks_cut() == 0 && d.step()) raw_len_at_cut = d.raw().size();
  ASSERT_EQ(d.worker().chunk_raw_marks().size(), 1u);
  EXPECT_EQ(d.worker().chunk_raw_marks()[0], (ChunkRawMark{raw_len_at_cut, 0}));
  // The mark holds how much draft text existed when the cut was observed, not the text that
  // belongs to the audio before the cut.
  EXPECT_EQ(raw_len_at_cut, d.draft_text_at(d.played()).size());
}

TEST(RefineLiveLifecycle, PlannerErrorStopsTheRecordingWithoutEvents) {
  WorkerDriver d(make_recording({{0, 275}, {10, 20}, {110, 20}, {10, 0}}, 64 * 16000));
  d.after_observe = false;
  d.begin();
  while (d.worker().chunks().chunks_cut() == 0 && d.step()) {
  }
  // The played audio is already far past 1280 samples, so this total goes backwards and the
  // planner refuses it.
  d.worker().observe(sc::Observe{WorkerDriver::kRecording, 1280, 0, 0, 0, 1.0f}, "x");
  EXPECT_EQ(d.worker().failure(), "planner_error:PCM length moved backwards");
  // Unlike a load error in begin, a planner error sets the failure without invalidating the
  // recording, so the sink hears nothing.
  EXPECT_FALSE(d.worker().invalidated());
  EXPECT_FALSE(d.worker().chunks().invalidated());
  EXPECT_TRUE(d.sink().events().empty());
  // The solid end stays until the recording is invalidated.
  EXPECT_EQ(d.worker().solid_end(), 0u);
  // Nothing more happens for the recording.
  d.after_observe = true;
  d.play_all();
  // The refused observation still left its text and total behind. They stay at "x" and 1280
  // through the rest of the playback because observe ignores a failed recording.
  EXPECT_EQ(d.worker().commit_line(), "x");
  EXPECT_EQ(d.worker().observed_total_samples(), 1280u);
  EXPECT_TRUE(d.model().calls().empty());
}

TEST(RefineLiveLifecycle, ResetAndDisableVad) {
  WorkerDriver d(make_recording({{0, 275}, {10, 20}, {110, 20}, {10, 0}}, 64 * 16000));
  d.begin();
  d.play_all();
  ASSERT_GT(d.worker().worker_telemetry().substitutions_applied, 0u);
  const uint64_t applied = d.worker().worker_telemetry().substitutions_applied;
  // Another recording's reset and disable_vad do nothing.
  d.worker().reset(99);
  d.worker().disable_vad(99);
  EXPECT_EQ(d.worker().current_recording(), WorkerDriver::kRecording);
  EXPECT_TRUE(d.worker().vad_enabled());
  // With VAD off there is no verdict, though evidence was collected before.
  auto cell = d.worker().head_discount_cell();
  d.worker().disable_vad(WorkerDriver::kRecording);
  EXPECT_FALSE(d.worker().vad_enabled());
  EXPECT_NE(d.worker().head_discount_cell(), cell);
  std::vector<int16_t> pcm = d.rec().pcm();
  // No value is a different answer from false: the gate cannot judge, rather than having heard no
  // voice.
  EXPECT_FALSE(d.worker().vad_voice_present(pcm, 0, pcm.size()).has_value());
  // The evidence is still there, so the missing verdict above comes from VAD being off and not
  // from a lack of frames.
  ASSERT_FALSE(d.evidence()->frames.empty());

  // Read again because disable_vad has already replaced the cell. Compared with the older one, the
  // check after reset would pass even if reset kept the cell.
  cell = d.worker().head_discount_cell();
  d.worker().reset(WorkerDriver::kRecording);
  EXPECT_FALSE(d.worker().current_recording().has_value());
  EXPECT_FALSE(d.worker().chunks().recording().has_value());
  EXPECT_EQ(d.worker().substituted_text(), "");
  EXPECT_EQ(d.worker().commit_line(), "");
  EXPECT_FALSE(d.worker().substitution().has_value());
  EXPECT_FALSE(d.worker().certified_chunk_idx().has_value());
  EXPECT_TRUE(d.worker().chunk_raw_marks().empty());
  EXPECT_NE(d.worker().head_discount_cell(), cell);
  EXPECT_EQ(d.worker().worker_telemetry().substitutions_applied, applied);  // telemetry is kept
}

TEST(RefineLiveVoiceGate, HeadDiscountIsComputedOnceWhenTheHeadIsComplete) {
  const WordToneRecording rec = make_recording({{30, 0}}, 8 * 16000);
  const std::vector<int16_t>& pcm = rec.pcm();
  int calls = 0;
  // Stands in for the head analysis and counts its runs. The gates take its address, so it must
  // outlive them.
  HeadDiscountFactory factory = [&](std::span<const int16_t>, std::span<const kelvo_vad::VoiceEvidence>,
                                    uint64_t head, bool) {
    ++calls;
    return refined_chunk::HeadDiscount{{}, head};  // nothing in the head counts
  };
  auto evidence = std::make_shared<session::SharedVoiceEvidence>();
  evidence->frames = refined_chunk::testing::evidence_from_mask(rec.voice_mask(4));
  // The head is 48000 samples, 3 s at 16 kHz, and the last argument says that the start-sound
  // check passed.
  WorkerVoiceGate gate{evidence, std::make_shared<HeadDiscountCell>(), &factory, 48000, true};
  // Inside the head: discounted, computed once for both questions.
  EXPECT_FALSE(gate.present(pcm, 0, 16000));
  // A different range over the same head. The discount depends on the head and not on the range
  // asked about, so the cell can serve both questions.
  EXPECT_FALSE(gate.present(pcm, 1000, 30000));
  EXPECT_EQ(calls, 1);
  // A range starting after the head is judged without a discount and without the analysis.
  EXPECT_TRUE(gate.present(pcm, 48000, 64000));
  EXPECT_EQ(calls, 1);
  // A recording shorter than the head: a fresh discount for each question.
  std::span<const int16_t> short_pcm(pcm.data(), 20000);
  auto short_evidence = std::make_shared<session::SharedVoiceEvidence>();
  // 39 whole frames of 512 samples end at 19968; a 40th would end at 20480, past the 20000 samples
  // of audio.
  short_evidence->frames = refined_chunk::testing::evidence_from_mask(rec.voice_mask(4).substr(0, 39));
  WorkerVoiceGate short_gate{short_evidence, std::make_shared<HeadDiscountCell>(), &factory, 48000, true};
  EXPECT_FALSE(short_gate.present(short_pcm, 0, 16000));
  EXPECT_FALSE(short_gate.present(short_pcm, 0, 16000));
  // Two questions took the count from 1 to 3. A discount worked out from part of a head must not
  // be kept, since the head can still grow.
  EXPECT_EQ(calls, 3);
  // The start-sound check did not pass: no analysis, the whole head discounted; a speech frame
  // ending past the head counts (the frame [47616, 48128) is inside a word).
  WorkerVoiceGate off{evidence, std::make_shared<HeadDiscountCell>(), &factory, 48000, false};
  EXPECT_FALSE(off.present(pcm, 0, 16000));
  EXPECT_FALSE(off.present(pcm, 0, 47616));
  // One sample more reaches into the frame [47616, 48128). Touching a frame is enough to count it,
  // and this one ends 128 samples past the head. At 47616 the range still stops short of it.
  EXPECT_TRUE(off.present(pcm, 0, 47617));
  EXPECT_TRUE(off.present(pcm, 48000, 64000));
  EXPECT_EQ(calls, 3);
}

TEST(RefineLiveLifecycle, NoteRawSnapshotMovesEveryOffset) {
  WorkerDriver d(make_recording({{0, 275}, {10, 20}, {110, 20}, {10, 0}}, 64 * 16000));
  d.begin();
  while (!d.worker().substitution() && d.step()) {
  }
  ASSERT_TRUE(d.worker().substitution().has_value());
  // The raw text, the substitution and the marks are copied here, since the calls below change the
  // worker's own.
  const std::string raw(d.worker().commit_line());
  const CommitLineSubstitution before = *d.worker().substitution();
  const std::vector<ChunkRawMark> marks = d.worker().chunk_raw_marks();
  // The same text changes nothing.
  d.worker().note_raw_snapshot(raw);
  EXPECT_EQ(d.worker().chunk_raw_marks(), marks);
  EXPECT_EQ(d.worker().substitution()->seam_offset, before.seam_offset);
  // Two bytes more at the very start: every offset moves by two; the high water is capped.
  const std::string grown = "ab" + raw;
  // The old text is unchanged behind the two new bytes, so an offset of 40, for example, must
  // become 42 to point at the same place.
  d.worker().note_raw_snapshot(grown);
  EXPECT_EQ(d.worker().chunk_raw_marks()[0].raw_offset, marks[0].raw_offset + 2);
  EXPECT_EQ(d.worker().substitution()->seam_offset, before.seam_offset + 2);
  EXPECT_EQ(d.worker().substitution()->delivery_offset, before.delivery_offset + 2);
  d.worker().note_raw_snapshot("ab");
  // The text has shrunk to two bytes, so a high water left at its old value would point past the
  // end.
  EXPECT_EQ(d.worker().substitution()->raw_high_water, 2u);
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing
