// The bounded stop of a live session: the stop reads what the refined pass has not read only when
// the runtime's measured reading speed says it fits KELVO_REFINE_STOP_BOUND_MS; past it the final
// is the line as shown (the certified refined chunks) finished by the draft's final decode, and no
// chunk event follows transcription.done.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_session_harness.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

// Pauses near 5, 12, 26, 40 and 45 s cut chunks while the user speaks; speech without a pause
// follows up to 72 s (a forced cut at 56.36 s), then silence to 75 s.
WordToneRecording dictation() {
  return make_recording({{21, 12}, {25, 12}, {55, 12}, {54, 12}, {16, 14}, {108, 40}}, 75 * 16000);
}
constexpr size_t kDictationWords = 21 + 25 + 55 + 54 + 16 + 108;

std::string spoken_words(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    out.append(pseudo_word(i));
  }
  return out;
}

struct StopRun {
  std::vector<kelvo::Json> events;
  std::vector<kelvo::Json> stop_lines;
  kelvo::Json done;
};

// Plays `rec` through a live session whose runtime reports `speed` (absent: its own measure) and
// ends it with the final commit.
// `alone` is the speed the stop's own timing finds (by default the same).
StopRun run_session(const WordToneRecording& rec, std::optional<double> speed,
                    std::optional<std::optional<double>> alone = std::nullopt,
                    std::shared_ptr<ScriptedSpeedRuntime>* seen = nullptr) {
  LiveSessionOptions options;
  options.appends_per_commit = 4;
  options.wrap_reread_runtime = [speed, alone,
                                 seen](const kelvo_mlx_cohere::runtime::CohereResidentRuntime& runtime) {
    auto scripted = std::make_shared<ScriptedSpeedRuntime>(runtime, speed, alone ? *alone : speed);
    if (seen) *seen = scripted;
    return scripted;
  };
  LiveSessionHarness h(rec, options);
  // The draft's whole re-decode predicted past its bound: a draft fallback takes the realtime
  // final decode, as the line finished by the draft does.
  h.draft().set_predicted_one_shot_ms(60000);
  StopRun run;
  const kelvo::Status started = h.start();
  EXPECT_TRUE(started.ok()) << started.error().to_string();
  if (!started.ok()) return run;
  const kelvo::Status played = h.play(rec.pcm());
  EXPECT_TRUE(played.ok()) << played.error().to_string();
  ::testing::internal::CaptureStderr();
  const kelvo::Status finished = h.finish();
  for (kelvo::Json& j : waterfall_lines_in(::testing::internal::GetCapturedStderr())) {
    if (j["kind"] == "stop_assembly") run.stop_lines.push_back(std::move(j));
  }
  EXPECT_TRUE(finished.ok()) << finished.error().to_string();
  run.events = h.sink().events();
  const auto done = h.sink().of_type("transcription.done");
  EXPECT_EQ(done.size(), 1u) << h.jsonl();
  if (!done.empty()) run.done = done[0];
  return run;
}

// The types of the events after transcription.done.
std::vector<std::string> types_after_done(const std::vector<kelvo::Json>& events) {
  std::vector<std::string> out;
  bool seen = false;
  for (const kelvo::Json& e : events) {
    if (seen) out.push_back(e["type"]);
    seen = seen || e["type"] == "transcription.done";
  }
  return out;
}

TEST(RefineStopBound, ReadingThatFitsTheBoundMakesTheRefinedFinal) {
  const StopRun run = run_session(dictation(), 1000.0);
  ASSERT_TRUE(run.done.is_object());
  EXPECT_EQ(run.done["transcript"], spoken_words(kDictationWords));
  const kelvo::Json& meta = run.done["engine_meta"];
  EXPECT_EQ(meta["refineStopText"], "refined");
  EXPECT_EQ(meta["refineStopReason"], "predicted_within_bound");
  EXPECT_LE(meta["refineStopPredictedMs"].get<uint64_t>(), 2000u);
  EXPECT_EQ(meta["refineStopBoundMs"], 2000);
  // Chunks were read while the user spoke; the stop read only the rest.
  EXPECT_GE(meta["chunksReadBeforeStop"].get<uint64_t>(), 2u);
  ASSERT_EQ(run.stop_lines.size(), 1u);
  EXPECT_EQ(run.stop_lines[0]["outcome"], "ok");
  EXPECT_LT(run.stop_lines[0]["completions"].size(), meta["chunksCut"].get<size_t>());
  EXPECT_EQ(types_after_done(run.events), std::vector<std::string>{"response.done"});
}

// The reads made while the user spoke ran beside a busy draft and say 0.05 audio seconds a second;
// the stop's own timing, with the machine to itself, says 1000: the stop trusts its own timing,
// reads the rest and the refined text stands.
TEST(RefineStopBound, ReadingsBesideTheDraftDoNotDecideAlone) {
  std::shared_ptr<ScriptedSpeedRuntime> runtime;
  const StopRun run = run_session(dictation(), 0.05, 1000.0, &runtime);
  ASSERT_TRUE(run.done.is_object());
  EXPECT_EQ(run.done["transcript"], spoken_words(kDictationWords));
  const kelvo::Json& meta = run.done["engine_meta"];
  EXPECT_EQ(meta["refineStopText"], "refined");
  EXPECT_EQ(meta["refineStopReason"], "predicted_within_bound");
  EXPECT_LE(meta["refineStopPredictedMs"].get<uint64_t>(), 2000u);
  EXPECT_EQ(meta["cohFallbackReason"], "none");
  // It timed the runtime on a piece of the unread audio: at least 1 s, at most 8 s.
  ASSERT_TRUE(runtime);
  EXPECT_GE(runtime->measured_samples(), 16000u);
  EXPECT_LE(runtime->measured_samples(), kStopMeasureSamples);
}

TEST(RefineStopBound, PastTheBoundTheLineAsShownIsFinishedByTheDraft) {
  const StopRun run = run_session(dictation(), 0.05);
  ASSERT_TRUE(run.done.is_object());
  const kelvo::Json& meta = run.done["engine_meta"];
  EXPECT_EQ(meta["refineStopText"], "certified_then_draft");
  EXPECT_EQ(meta["refineStopReason"], "predicted_over_bound");
  EXPECT_GT(meta["refineStopPredictedMs"].get<uint64_t>(), 2000u);
  EXPECT_EQ(meta["refineStopBoundMs"], 2000);
  EXPECT_GE(meta["chunksCertifiedBeforeStop"].get<uint64_t>(), 1u);
  // The draft finished the text: the final says so, and its refined prefix stays certified.
  EXPECT_EQ(meta["cohFallbackReason"], "stop_reading_over_bound");
  // No stop assembly, no invalidation, nothing after the done but its response.
  EXPECT_TRUE(run.stop_lines.empty());
  for (const kelvo::Json& e : run.events) EXPECT_NE(e["type"], "chunks.invalidated");
  EXPECT_EQ(types_after_done(run.events), std::vector<std::string>{"response.done"});

  // The refined prefix the client holds leads the transcript; the draft's words finish it.
  const std::string transcript = run.done["transcript"];
  ASSERT_TRUE(run.done.contains("solid_end")) << run.done.dump();
  const size_t solid_end = run.done["solid_end"];
  ASSERT_GT(solid_end, 0u);
  const std::string prefix = transcript.substr(0, solid_end);
  size_t prefix_words = 1;
  for (char c : prefix) prefix_words += c == ' ';
  EXPECT_EQ(prefix, spoken_words(prefix_words));
  EXPECT_LT(prefix_words, kDictationWords);
  ASSERT_GT(transcript.size(), solid_end + 1);
  EXPECT_EQ(transcript[solid_end], ' ');
  const std::string rest = transcript.substr(solid_end + 1);
  EXPECT_EQ(rest.find(pseudo_word(prefix_words)), std::string::npos) << rest;
  // The prefix extends the one the last snapshot before the done showed (a chunk read before the
  // stop is certified inside the final, with no snapshot of its own).
  std::optional<kelvo::Json> last_snapshot;
  for (const kelvo::Json& e : run.events) {
    if (e["type"] == "transcription.done") break;
    if (e["type"] == "transcription.snapshot" && e.contains("solid_end")) last_snapshot = e;
  }
  ASSERT_TRUE(last_snapshot.has_value());
  const size_t shown_end = (*last_snapshot)["solid_end"];
  EXPECT_LE(shown_end, solid_end);
  EXPECT_EQ((*last_snapshot)["revised_transcript"].get<std::string>().substr(0, shown_end),
            prefix.substr(0, shown_end));
}

TEST(RefineStopBound, PastTheBoundWithNothingCertifiedTheDraftFinalStands) {
  // 24 s of speech without a pause to its end: no chunk is cut before the stop.
  const WordToneRecording rec = make_recording({{100, 0}}, 100 * 3 * 1280);
  const StopRun run = run_session(rec, 0.05);
  ASSERT_TRUE(run.done.is_object());
  const kelvo::Json& meta = run.done["engine_meta"];
  EXPECT_EQ(meta["refineStopText"], "certified_then_draft");
  EXPECT_EQ(meta["refineStopReason"], "predicted_over_bound");
  EXPECT_EQ(meta["chunksReadBeforeStop"], 0);
  EXPECT_EQ(meta["chunksCertifiedBeforeStop"], 0);
  // The whole text is the draft's: a fallback like any other, with its reason, the pass
  // invalidated and no solid_end.
  EXPECT_EQ(meta["cohFallbackReason"], "stop_reading_over_bound");
  size_t invalidated = 0;
  for (const kelvo::Json& e : run.events) {
    if (e["type"] == "chunks.invalidated") {
      ++invalidated;
      EXPECT_EQ(e["reason"], "stop_reading_over_bound");
    }
  }
  EXPECT_EQ(invalidated, 1u);
  // The draft's final decode, as the draft decoded it.
  const kelvo::Json& response = run.events.back();
  ASSERT_EQ(response["type"], "response.done");
  const std::string decoded = response["response"]["session_debug"]["rawCandidate"];
  EXPECT_FALSE(decoded.empty());
  EXPECT_EQ(run.done["transcript"], decoded);
  EXPECT_FALSE(run.done.contains("solid_end"));
  EXPECT_EQ(decoded.find(pseudo_word(0)), std::string::npos);
  EXPECT_EQ(types_after_done(run.events), std::vector<std::string>{"response.done"});
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing

namespace libkelvo_core::refined_worker::testing {
namespace {

TEST(RefineStopBound, FasterModelCertifiesWhileTheUserSpeaksAndTheFinalIsRefined) {
  // The path a machine with room takes: the refined model reads 35 s of audio in 1 s (a quarter
  // of the real-size model's time on this machine), and the session plays 10 times faster than
  // real time with the model's time compressed alike.
  constexpr double kPace = 10.0;
  constexpr double kModelSecondsPerAudioSecond = 1.0 / 35.0;
  const WordToneRecording rec = dictation();
  LiveSessionOptions options;
  options.appends_per_commit = 4;
  options.real_time = true;
  options.pace = kPace;
  LiveSessionHarness h(rec, options);
  h.engine().set_latency_by_samples([](size_t n) {
    return std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<double>(n) / 16000.0 * kModelSecondsPerAudioSecond / kPace * 1e9));
  });
  ASSERT_TRUE(h.start().ok());
  ASSERT_TRUE(h.play(rec.pcm()).ok());
  // Chunks were read and certified into the line while the user spoke.
  const size_t before_stop = h.sink().events().size();
  EXPECT_GE(h.sink().of_type("chunk.finalized").size(), 2u) << h.jsonl();
  bool substituted = false;
  for (const kelvo::Json& e : h.sink().of_type("transcription.snapshot")) substituted |= e.contains("solid_end");
  EXPECT_TRUE(substituted) << h.jsonl();
  ASSERT_TRUE(h.finish().ok());
  const auto done = h.sink().of_type("transcription.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["transcript"], spoken_words(kDictationWords));
  const kelvo::Json& meta = done[0]["engine_meta"];
  EXPECT_EQ(meta["refineStopText"], "refined");
  EXPECT_EQ(meta["refineStopReason"], "predicted_within_bound");
  EXPECT_LE(meta["refineStopPredictedMs"].get<uint64_t>(), 2000u);
  EXPECT_GE(meta["chunksCertifiedBeforeStop"].get<uint64_t>(), 1u);
  EXPECT_GT(h.sink().events().size(), before_stop);
  EXPECT_EQ(types_after_done(h.sink().events()), std::vector<std::string>{"response.done"});
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing

namespace libkelvo_core::refined_worker::testing {
namespace {

TEST(RefineStopBound, PlanWithoutAPredictionReadsTheRest) {
  struct Row {
    std::string name;
    WordToneRecording rec;
    std::string why;
    std::optional<uint64_t> predicted_ms;
    uint64_t chunks_read;
  };
  std::vector<Row> rows;
  // 26.4 s of speech, a pause that cuts chunk 0, silence to 40 s: only silence is unread.
  rows.push_back({"only silence unread", make_recording({{110, 20}}, 40 * 16000), "nothing_unread", 0, 1});
  // Speech after the last cut, and no reading speed measured (no pause re-reads).
  rows.push_back({"no speed measured", dictation(), "no_measured_speed", std::nullopt, 2});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerDriver d(std::move(row.rec));
    d.begin();
    d.play_all();
    const session::StopReadingPlan plan = d.worker().plan_stop_reading(WorkerDriver::kRecording, 2000, d.line, d.sink());
    EXPECT_TRUE(plan.read_rest);
    EXPECT_EQ(plan.why, row.why);
    EXPECT_EQ(plan.predicted_ms, row.predicted_ms);
    EXPECT_EQ(plan.bound_ms, 2000u);
    EXPECT_EQ(plan.chunks_read, row.chunks_read);
    // The stop still reads: it assembles the whole text.
    auto text = d.worker().assemble_stop_with_tail_trim(WorkerDriver::kRecording, true, "", 0, TailTrimMode::Off,
                                                        d.sink());
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_FALSE(text->empty());
  }
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing
