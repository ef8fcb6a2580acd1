// The session's event stream as the application reads it: every scenario's events are applied
// as the application applies them (AppStream), and the rules it relies on are checked after each
// event. The live sessions run the real ingest and decode worker with the fake draft backend
// and the word-tone refined engine, whose words (pseudo words) are told apart from the draft's.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libkelvo_core/session/testing/app_stream.h"
#include "live_session_harness.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

using session::testing::AppStream;

// Pauses near 5, 12, 26 and 40 s cut chunks while the user speaks; speech without a pause
// follows, then silence.
WordToneRecording dictation() {
  return make_recording({{21, 12}, {25, 12}, {55, 12}, {54, 12}, {16, 14}, {108, 40}}, 75 * 16000);
}

// True when `text` holds a word the refined engine never writes.
bool holds_draft_words(const std::string& text) {
  static const std::set<std::string> refined = [] {
    std::set<std::string> words;
    for (size_t i = 0; i < 512; ++i) words.insert(pseudo_word(i));
    return words;
  }();
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (!refined.contains(word)) return true;
  }
  return false;
}

struct AppRun {
  AppStream app;
  std::string jsonl;
};

// Plays each recording of `recordings` through one session, a final commit after each, and
// applies the events as the application does.
AppRun run_app(const std::vector<WordToneRecording>& recordings, LiveSessionOptions options,
               std::optional<double> speed) {
  if (options.refine) {
    options.wrap_reread_runtime = [speed](const kelvo_mlx_cohere::runtime::CohereResidentRuntime& runtime) {
      return std::make_shared<ScriptedSpeedRuntime>(runtime, speed);
    };
  }
  LiveSessionHarness h(recordings.front(), options);
  // The draft's whole re-decode predicted past its bound: a draft fallback takes the realtime
  // final decode.
  h.draft().set_predicted_one_shot_ms(60000);
  AppRun run;
  run.app.set_draft_text(holds_draft_words);
  const kelvo::Status started = h.start();
  EXPECT_TRUE(started.ok()) << started.error().to_string();
  if (!started.ok()) return run;
  for (const WordToneRecording& rec : recordings) {
    const kelvo::Status played = h.play(rec.pcm());
    EXPECT_TRUE(played.ok()) << played.error().to_string();
    const kelvo::Status finished = h.finish();
    EXPECT_TRUE(finished.ok()) << finished.error().to_string();
  }
  run.app.apply_all(h.sink().events());
  run.app.finish(h.commits());
  run.jsonl = h.jsonl();
  h.write_jsonl_if_asked();
  return run;
}

LiveSessionOptions four_appends_a_commit() {
  LiveSessionOptions options;
  options.appends_per_commit = 4;
  return options;
}

// The application's view of one scenario: no rule broken, and what the final says of its
// author.
struct Scenario {
  std::string name;
  std::vector<WordToneRecording> recordings;
  LiveSessionOptions options;
  std::optional<double> speed;  // the runtime's reading speed the stop predicts from
  std::string fallback_reason;  // cohFallbackReason of every recording's final
  std::string stop_text;        // refineStopText ("" when absent)
  bool solid_end;               // the final carries solid_end
  bool invalidated;             // chunks.invalidated before the done
  bool draft_words;             // the transcript holds the draft's words
};

TEST(AppStreamSession, EveryScenarioKeepsTheApplicationsRules) {
  LiveSessionOptions draft_only = four_appends_a_commit();
  draft_only.refine = false;
  LiveSessionOptions tentative = four_appends_a_commit();
  tentative.accepts_tentative_tier = true;
  tentative.chunk_latency = std::chrono::milliseconds(100);
  const WordToneRecording short_pauses = make_recording({{14, 25}, {6, 25}}, 0);
  // 24 s of speech without a pause: no chunk is cut, so none is read before the stop.
  const WordToneRecording unbroken = make_recording({{100, 0}}, 100 * 3 * 1280);

  std::vector<Scenario> rows;
  // No refined runtime: the draft authors the final and the pass says why.
  rows.push_back({"draft only", {dictation()}, draft_only, std::nullopt, "model_artifact_missing", "", false, true,
                  true});
  rows.push_back({"both models, the stop within its bound", {dictation()}, four_appends_a_commit(), 1000.0, "none",
                  "refined", true, false, false});
  rows.push_back({"the stop past its bound after chunks were read", {dictation()}, four_appends_a_commit(), 0.05,
                  "stop_reading_over_bound", "certified_then_draft", true, false, true});
  rows.push_back({"the stop past its bound with no chunk read", {unbroken}, four_appends_a_commit(), 0.05,
                  "stop_reading_over_bound", "certified_then_draft", false, true, true});
  rows.push_back({"pauses with the tentative tier", {short_pauses}, tentative, 1000.0, "none", "refined", true, false,
                  false});
  rows.push_back({"pauses with the tentative tier, the stop past its bound", {short_pauses}, tentative, 0.01,
                  "stop_reading_over_bound", "certified_then_draft", false, true, true});
  // The word-tone engine reads the words of one recording: the session hears it twice.
  rows.push_back({"two recordings in one session", {dictation(), dictation()}, four_appends_a_commit(), 1000.0,
                  "none", "refined", true, false, false});
  for (Scenario& row : rows) {
    SCOPED_TRACE(row.name);
    AppRun run = run_app(row.recordings, row.options, row.speed);
    EXPECT_TRUE(run.app.violations().empty()) << run.app.report();
    ASSERT_EQ(run.app.recordings().size(), row.recordings.size());
    for (const session::testing::AppRecording& rec : run.app.recordings()) {
      ASSERT_TRUE(rec.done.is_object());
      const kelvo::Json& meta = rec.done["engine_meta"];
      EXPECT_EQ(meta["cohFallbackReason"], row.fallback_reason);
      EXPECT_EQ(meta.value("refineStopText", ""), row.stop_text);
      EXPECT_EQ(rec.done.contains("solid_end"), row.solid_end);
      EXPECT_EQ(rec.chunks_invalidated, row.invalidated);
      EXPECT_EQ(holds_draft_words(rec.done["transcript"]), row.draft_words)
          << rec.done["transcript"].get<std::string>().substr(0, 200);
    }
  }
}

// The three faults the checker exists for, each in the shape it took on the wire: a snapshot
// inside the final path, a done naming text no longer shown, draft text reported as refined.
TEST(AppStreamChecker, CatchesTheFaultsOfTheFinalPath) {
  const kelvo::Json meta_none = {{"finalAuthor", "cohere"}, {"cohFallbackReason", "none"}};
  const kelvo::Json delta_a = {{"type", "transcription.delta"}, {"delta", "A"}, {"commit_index", 1}};
  auto answer = [](uint64_t commit, bool final) {
    kelvo::Json response = kelvo::Json::object();
    response["commit_index"] = commit;
    response["final"] = final;
    kelvo::Json e = kelvo::Json::object();
    e["type"] = "response.done";
    e["response"] = response;
    return e;
  };
  const kelvo::Json answer_1 = answer(1, false);
  const kelvo::Json provisional = {{"type", "transcription.provisional"},
                                   {"provisional_transcript", "A b"},
                                   {"replaces_segment", "A"}};
  const kelvo::Json snapshot = {{"type", "transcription.snapshot"}, {"replaces", "A"}, {"revised_transcript", "R"}};
  const kelvo::Json answer_2 = answer(2, true);
  auto done = [&](const std::string& replaces, const kelvo::Json& meta, bool solid_end) {
    kelvo::Json d = {{"type", "transcription.done"}, {"transcript", "A b"}, {"replaces_segment", replaces},
                     {"commit_index", 2}};
    if (solid_end) d["solid_end"] = 0;
    d["engine_meta"] = meta;
    return d;
  };
  struct Row {
    std::string name;
    std::vector<kelvo::Json> events;
    std::string violation;  // a part of the first violation's text; "" for none
  };
  const kelvo::Json meta_over_bound = {{"finalAuthor", "cohere"},
                                       {"cohFallbackReason", "none"},
                                       {"refineStopText", "certified_then_draft"}};
  const std::vector<Row> rows = {
      {"the final path as sent", {delta_a, answer_1, provisional, done("A b", meta_none, true), answer_2}, ""},
      {"a snapshot after the provisional",
       {delta_a, answer_1, provisional, snapshot, done("A b", meta_none, true), answer_2},
       "withdrew nothing"},
      {"done naming the line under the provisional",
       {delta_a, answer_1, provisional, done("A", meta_none, true), answer_2},
       "but the application shows \"A b\""},
      {"a snapshot replacing a line not shown",
       {answer_1, snapshot},
       "but the line is \"\""},
      {"the draft's final called refined",
       {delta_a, answer_1, done("A", meta_over_bound, true), answer_2},
       "the draft finished the text"},
      {"a delta after the done",
       {delta_a, answer_1, done("A", meta_none, true), delta_a, answer_2},
       "after its transcription.done"},
      {"one commit answered twice", {delta_a, answer_1, answer_1}, "answered twice"},
      {"a refined final without solid_end",
       {delta_a, answer_1, done("A", meta_none, false), answer_2},
       "without solid_end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppStream app;
    app.apply_all(row.events);
    app.finish();
    if (row.violation.empty()) {
      EXPECT_TRUE(app.violations().empty()) << app.report();
    } else {
      ASSERT_FALSE(app.violations().empty());
      EXPECT_NE(app.violations()[0].find(row.violation), std::string::npos) << app.report();
    }
  }
  // A failed pass's withdrawal under the provisional text is the one snapshot allowed there.
  AppStream app;
  const kelvo::Json meta_fallback = {{"finalAuthor", "cohere"}, {"cohFallbackReason", "solid_prefix_mismatch"}};
  app.apply_all({delta_a, answer_1, provisional,
                 {{"type", "transcription.snapshot"}, {"replaces", "A"}, {"revised_transcript", "A"}},
                 {{"type", "chunks.invalidated"}, {"reason", "solid_prefix_mismatch"}},
                 done("A b", meta_fallback, false), answer_2});
  app.finish(2);
  EXPECT_TRUE(app.violations().empty()) << app.report();
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing
