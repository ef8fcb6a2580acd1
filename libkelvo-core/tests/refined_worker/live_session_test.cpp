// A 75 s word-tone recording with pauses through a live session with the refined pass: chunks
// are read in pauses while the draft line grows, and the refined text replaces the draft words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_session_harness.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

// Runs of words with pauses, as a speaker dictates: pauses near 5, 12, 26, 40 and 45 s, then
// speech without a pause up to 60 s, silence to 75 s.
WordToneRecording dictation() {
  return make_recording({{21, 12}, {25, 12}, {55, 12}, {54, 12}, {16, 14}, {108, 40}}, 75 * 16000);
}

TEST(RefineLiveSession, RefinedChunksReplaceDraftWordsWhileTheUserSpeaks) {
  const WordToneRecording rec = dictation();
  LiveSessionOptions options;
  options.appends_per_commit = 4;
  LiveSessionHarness h(rec, options);
  ASSERT_TRUE(h.start().ok());
  auto played = h.play(rec.pcm());
  ASSERT_TRUE(played.ok()) << played.error().to_string();
  h.write_jsonl_if_asked();

  const std::vector<kelvo::Json> events = h.sink().events();
  // Chunk events arrive between draft deltas.
  std::vector<size_t> finalized_at;
  size_t first_delta = events.size();
  size_t last_delta = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]["type"] == "chunk.finalized") finalized_at.push_back(i);
    if (events[i]["type"] == "transcription.delta") {
      first_delta = std::min(first_delta, i);
      last_delta = i;
    }
  }
  ASSERT_GE(finalized_at.size(), 2u);
  EXPECT_GT(finalized_at.front(), first_delta);
  EXPECT_LT(finalized_at.back(), last_delta);
  EXPECT_EQ(h.engine().readings(), finalized_at.size());

  // The first substitution: chunk 0's refined text leads the line, and it is the solid end.
  const std::string chunk0 = events[finalized_at[0]]["text"];
  size_t snapshot_at = events.size();
  for (size_t i = finalized_at[0]; i < events.size(); ++i) {
    if (events[i]["type"] == "transcription.snapshot" && events[i].contains("solid_end")) {
      snapshot_at = i;
      break;
    }
  }
  ASSERT_LT(snapshot_at, events.size());
  const kelvo::Json& snapshot = events[snapshot_at];
  EXPECT_TRUE(snapshot["revised_transcript"].get<std::string>().starts_with(chunk0)) << snapshot.dump();
  EXPECT_EQ(snapshot["solid_end"], chunk0.size());
  // Released by the next cut or by 8 s of speech: never before chunk 1 was cut or 128000 loud
  // samples went by, so the snapshot is not the first event after chunk 0's finalization.
  EXPECT_GT(snapshot_at, finalized_at[0] + 1);
  // Every later delta carries the solid end.
  size_t later_deltas = 0;
  for (size_t i = snapshot_at + 1; i < events.size(); ++i) {
    if (events[i]["type"] != "transcription.delta") continue;
    ++later_deltas;
    EXPECT_TRUE(events[i].contains("solid_end")) << events[i].dump();
    if (events[i].contains("solid_end")) {
      EXPECT_GE(events[i]["solid_end"].get<uint64_t>(), chunk0.size());
    }
  }
  EXPECT_GT(later_deltas, 10u);
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing
