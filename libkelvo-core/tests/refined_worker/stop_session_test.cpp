// The final commit of a live session with the refined pass: the stop assembles the refined
// text, which becomes the transcript, or the draft re-reads the recording when the refined text
// no longer begins with the prefix the client was shown.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "libkelvo_core/session/final_decision.h"
#include "live_session_harness.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

std::vector<kelvo::Json> stop_lines(const std::string& err) {
  std::vector<kelvo::Json> out;
  for (kelvo::Json& j : waterfall_lines_in(err)) {
    if (j["kind"] == "stop_assembly") out.push_back(std::move(j));
  }
  return out;
}

// The types of the final commit's events from `from` on. A delta of an earlier commit is not one:
// a held word released by its timer after its response was done, which a slow run (sanitizers, a
// loaded machine) can see land after the last response.done, before the final job begins.
std::vector<std::string> types_from(const std::vector<kelvo::Json>& events, size_t from) {
  kelvo::Json final_index;
  if (!events.empty() && events.back().contains("response")) {
    final_index = events.back()["response"].value("commit_index", kelvo::Json());
  }
  std::vector<std::string> out;
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i]["type"] == "transcription.delta" &&
        events[i].value("commit_index", kelvo::Json()) != final_index) {
      continue;
    }
    out.push_back(events[i]["type"]);
  }
  return out;
}

// The index of the last response.done before the final commit's events.
size_t final_events_start(const std::vector<kelvo::Json>& events) {
  size_t start = 0;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    if (events[i]["type"] == "response.done") start = i + 1;
  }
  return start;
}

TEST(RefineStopSession, FinalCommitAuthorsTheTranscriptWithTheRefinedText) {
  // Pauses near 5, 12, 26, 40 and 45 s, speech without a pause up to 72 s, silence to 75 s:
  // a pause cut at 26 s, a forced cut at 56.36 s through a word (its first character before the
  // cut, four more words in the overlap second), the final chunk after it.
  const WordToneRecording rec =
      make_recording({{21, 12}, {25, 12}, {55, 12}, {54, 12}, {16, 14}, {108, 40}}, 75 * 16000);
  std::string spoken;
  for (size_t i = 0; i < 21 + 25 + 55 + 54 + 16 + 108; ++i)
    spoken += (spoken.empty() ? "" : " ") + pseudo_word(i);
  LiveSessionOptions options;
  options.appends_per_commit = 4;
  LiveSessionHarness h(rec, options);
  ASSERT_TRUE(h.start().ok());
  ASSERT_TRUE(h.play(rec.pcm()).ok());
  ::testing::internal::CaptureStderr();
  const kelvo::Status finished = h.finish();
  const std::vector<kelvo::Json> lines = stop_lines(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(finished.ok()) << finished.error().to_string();

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "ok");
  const std::vector<kelvo::Json> events = h.sink().events();
  const size_t start = final_events_start(events);
  std::vector<std::string> types = types_from(events, start);
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types.back(), "response.done");
  EXPECT_EQ(types[types.size() - 2], "transcription.done");
  // Before the done: the provisional, if admitted, then the chunk events of the stop.
  size_t i = 0;
  if (types[i] == "transcription.provisional") ++i;
  for (; i < types.size() - 2; ++i) {
    EXPECT_TRUE(types[i] == "chunk.finalized" || types[i] == "chunk.seam_revision" ||
                types[i] == "chunks.merged")
        << types[i];
  }
  const kelvo::Json& done = events[events.size() - 2];
  // Every spoken word once; the client's chunk events, revisions included, give the same text.
  EXPECT_EQ(done["transcript"], spoken);
  std::string refined;
  for (const auto& e : events) {
    if (e["type"] == "chunk.finalized") {
      const std::string t = e["text"];
      if (!refined.empty() && !t.empty()) refined += " ";
      refined += t;
    } else if (e["type"] == "chunk.seam_revision" || e["type"] == "chunks.merged") {
      refined =
          refined.substr(0, e["replace_from_byte"].get<size_t>()) + e["replacement_text"].get<std::string>();
    }
  }
  EXPECT_EQ(refined, spoken);
  EXPECT_EQ(h.sink().of_type("chunk.seam_revision").size(), 1u);
  EXPECT_TRUE(done.contains("solid_end")) << done.dump();
  const kelvo::Json& meta = done["engine_meta"];
  EXPECT_EQ(meta["chunksCut"], 3);
  EXPECT_TRUE(meta.contains("tailTrim"));
  EXPECT_EQ(meta["cohFallbackReason"], "none");
  EXPECT_TRUE(h.sink().of_type("chunks.invalidated").empty());
}

TEST(RefineStopSession, RewrittenCertifiedWordFallsBackToTheDraft) {
  // 24 s of speech, a pause cut, then 10 s of speech (under 8 s of it loud by RMS windows):
  // the final chunk merges back into chunk 0, which was certified after 8 s of speech past it. The model
  // reads the merged range with a certified word changed.
  const WordToneRecording rec = make_recording({{99, 12}, {42, 0}}, 556800);
  LiveSessionOptions options;
  options.appends_per_commit = 4;
  options.fallback_alert = true;
  LiveSessionHarness h(rec, options);
  h.engine().rewrite_long_readings(480000, pseudo_word(5), "zzz");
  std::promise<std::vector<std::string>> alert;
  session::ScopedFallbackAlertRunner runner(
      [&alert](std::vector<std::string> args) { alert.set_value(args); });
  ASSERT_TRUE(h.start().ok());
  ASSERT_TRUE(h.play(rec.pcm()).ok());
  ASSERT_FALSE(h.sink().of_type("chunk.finalized").empty());
  ::testing::internal::CaptureStderr();
  const kelvo::Status finished = h.finish();
  const std::vector<kelvo::Json> lines = stop_lines(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(finished.ok()) << finished.error().to_string();

  ASSERT_EQ(lines.size(), 1u) << h.jsonl();
  EXPECT_EQ(lines[0]["outcome"], "ok");
  ASSERT_EQ(lines[0]["completions"].size(), 1u) << lines[0].dump() << h.jsonl();
  EXPECT_EQ(lines[0]["completions"][0]["kind"], "merged_back");
  const auto invalidated = h.sink().of_type("chunks.invalidated");
  ASSERT_EQ(invalidated.size(), 1u) << h.jsonl();
  EXPECT_EQ(invalidated[0]["reason"], "solid_prefix_mismatch");
  const std::vector<kelvo::Json> events = h.sink().events();
  const kelvo::Json& done = events[events.size() - 2];
  ASSERT_EQ(done["type"], "transcription.done");
  EXPECT_FALSE(done.contains("solid_end")) << done.dump();
  EXPECT_EQ(done["engine_meta"]["cohFallbackReason"], "solid_prefix_mismatch");
  // The draft's words, not the refined ones.
  EXPECT_EQ(done["transcript"].get<std::string>().find(pseudo_word(0)), std::string::npos);
  EXPECT_FALSE(done["transcript"].get<std::string>().empty());
  auto got = alert.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<std::string>{"--", "Kelvo Cohere fallback", "solid_prefix_mismatch"}));
}

TEST(RefineStopSession, OneShortWordInADiscountedHeadFallsBackToTheDraft) {
  // 1.5 s with one word, the detector on, no start sound checked (the head is discounted), no
  // commit before the final one, so the draft line is still empty at the stop.
  WordToneRecording rec;
  rec.pause_tokens(4);
  rec.say({"hello"});
  rec.pad_to(24000);
  LiveSessionOptions options;
  options.appends_per_commit = 1000;
  LiveSessionHarness h(rec, options);
  ASSERT_TRUE(h.start().ok());
  ASSERT_TRUE(h.play(rec.pcm()).ok());
  ::testing::internal::CaptureStderr();
  const kelvo::Status finished = h.finish();
  const std::vector<kelvo::Json> lines = stop_lines(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(finished.ok()) << finished.error().to_string();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "ok");
  EXPECT_EQ(lines[0]["completions"][0]["kind"], "skipped_vad") << lines[0].dump();
  const auto invalidated = h.sink().of_type("chunks.invalidated");
  ASSERT_EQ(invalidated.size(), 1u) << h.jsonl();
  EXPECT_EQ(invalidated[0]["reason"], "empty_refined_text_with_speech");
  const auto done = h.sink().of_type("transcription.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0]["transcript"].get<std::string>().empty()) << done[0].dump();
  EXPECT_EQ(done[0]["engine_meta"]["cohFallbackReason"], "empty_refined_text_with_speech");
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing
