// A forced seam in a live session with the refined pass: the overlap second begins inside one
// word and the cut lies inside another, and both the transcript and the chunk events, replayed
// the way an application does, hold every spoken word once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_session_harness.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

// The refined text an application holds after the chunk events: each seam revision and merge
// edits the last chunk received, else the events are refused.
std::string replay_as_an_application(const std::vector<kelvo::Json>& events) {
  std::string text;
  uint64_t chunks = 0;
  for (const kelvo::Json& e : events) {
    if (e["type"] == "chunk.finalized") {
      EXPECT_EQ(e["chunk_idx"], chunks) << e.dump();
      const std::string t = e["text"];
      if (!text.empty() && !t.empty()) text += " ";
      text += t;
      ++chunks;
    } else if (e["type"] == "chunk.seam_revision" || e["type"] == "chunks.merged") {
      const uint64_t target = e.contains("revises_chunk_idx") ? e["revises_chunk_idx"] : e["chunk_idx"];
      EXPECT_TRUE(chunks > 0 && target == chunks - 1) << e.dump();
      const size_t from = e["replace_from_byte"];
      EXPECT_LE(from, text.size()) << e.dump();
      text = text.substr(0, from) + e["replacement_text"].get<std::string>();
    }
  }
  return text;
}

TEST(RefineSeamSession, ForcedCutInsideAWordAfterAnOverlapStartingInsideAnother) {
  // Words of 160 ms every 240 ms from 160 ms on, no pause until 38.5 s, silence to 40 s. The
  // forced cut at 30 s falls 80 ms into word 124 (the first chunk reads 3 of its characters);
  // the overlap second starts 40 ms into word 120, so the next chunk begins with the last 4
  // characters of it.
  WordToneRecording rec;
  rec.pause_tokens(2);
  std::vector<std::string> spoken;
  for (size_t i = 0; i < 160; ++i) spoken.push_back(pseudo_word(i));
  rec.say(spoken);
  rec.pad_to(40 * 16000);
  ASSERT_EQ(rec.blocks()[124].start, 480000u - 1280u);
  ASSERT_EQ(rec.blocks()[120].start, 464000u - 640u);

  LiveSessionOptions options;
  options.appends_per_commit = 4;
  LiveSessionHarness h(rec, options);
  ASSERT_TRUE(h.start().ok());
  ASSERT_TRUE(h.play(rec.pcm()).ok());
  ASSERT_TRUE(h.finish().ok());

  const auto finalized = h.sink().of_type("chunk.finalized");
  ASSERT_EQ(finalized.size(), 2u) << h.jsonl();
  EXPECT_TRUE(finalized[0]["forced_cut"].get<bool>());
  EXPECT_TRUE(finalized[0]["text"].get<std::string>().ends_with(" " + pseudo_word(124).substr(0, 3)));
  // The second chunk's reading began with the end of word 120 and held words 121 to 124 from
  // the overlap second; the completed word 124 went to the first chunk.
  EXPECT_TRUE(finalized[1]["text"].get<std::string>().starts_with(pseudo_word(125) + " ")) << h.jsonl();
  const auto revisions = h.sink().of_type("chunk.seam_revision");
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(revisions[0]["revised_tail_text"], pseudo_word(124));

  std::string want;
  for (const std::string& w : spoken) want += (want.empty() ? "" : " ") + w;
  EXPECT_EQ(replay_as_an_application(h.sink().events()), want);
  const auto done = h.sink().of_type("transcription.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["transcript"], want);
  EXPECT_EQ(done[0]["engine_meta"]["cohFallbackReason"], "none");
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing
