// Forced seams in fluent speech: the cut and the start of the overlap second that the next chunk
// repeats fall anywhere inside words, and the refined text holds every spoken word once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "forced_cut_audio.h"
#include "libkelvo_core/refined_chunk/chunk_decode.h"
#include "libkelvo_core/refined_chunk/recording_chunks.h"
#include "libkelvo_core/refined_chunk/testing/fake_cohere_backend.h"

namespace libkelvo_core::refined_chunk {
namespace {

constexpr uint64_t kRec = 11;

// Who reads the overlap second: the chunk after the cut, too long to merge back at the stop;
// or the stop's merge-back, when the chunk after the cut was read silent in the background
// (ending at a second forced cut) and the short final chunk merges back into it.
struct Layout {
  const char* name;
  uint64_t length;
  bool merged_back;
};
const Layout kBetweenChunks{"between chunks", 584000, false};
const Layout kIntoAMerge{"into a merge", 992000, true};

// The words around the first place where `got` and `want` differ.
std::string seam_difference(const std::string& got, const std::string& want) {
  const std::vector<WordSpan> g = words(got);
  const std::vector<WordSpan> w = words(want);
  size_t at = 0;
  while (at < g.size() && at < w.size() && g[at].text == w[at].text) ++at;
  auto around = [at](const std::vector<WordSpan>& ws) {
    std::string out;
    for (size_t i = at > 4 ? at - 4 : 0; i < ws.size() && i < at + 5; ++i) out += ws[i].text + " ";
    return out;
  };
  return "word " + std::to_string(at) + ": got \"" + around(g) + "\", want \"" + around(w) + "\"";
}

// Cuts, reads and assembles `speech` as a stop does after `layout`'s background reads; returns
// what went wrong, or empty.
std::string seam_fault(const testing::ForcedCutSpeech& speech, const Layout& layout) {
  testing::FakeCohereBackend model(speech.reader());
  RecordingChunks chunks(48000, false, false);
  chunks.begin(kRec);
  if (layout.merged_back) {
    auto cut = chunks.observe(kRec, layout.length, 0);
    if (!cut.ok() || cut->size() != 2) return "not two forced cuts";
    for (const VoiceVerdict verdict : {VoiceVerdict::kUncovered, VoiceVerdict::kSilent}) {
      const ChunkJob job = *chunks.pop_front();
      auto decoded =
          decode_job_with_voice_and_cap(model, speech.pcm, job, verdict, false, 0, 1.0f, "en", 1024);
      if (!decoded.ok()) return decoded.error().to_string();
      const kelvo::Status done = chunks.complete(kRec, std::move(*decoded));
      if (!done.ok()) return done.error().to_string();
    }
  }
  ChunkDecodeStats stats;
  auto out = chunks.assemble_stop_with_stats_and_tail_trim(kRec, speech.pcm, std::nullopt, "", 1.0f, model,
                                                           "en", 1024, stats, 0, TailTrimMode::Off);
  if (!out.ok()) return out.error().to_string();
  const std::string want = testing::spoken_text(speech.spoken);
  if (out->text != want) return seam_difference(out->text, want);
  if (chunks.stop_merges() != (layout.merged_back ? 1u : 0u))
    return "the merge-back did not happen as planned";
  // The application's replay, which lets a seam revision edit only the last chunk (the stop's
  // own proof runs the same rule).
  auto replayed = replay_chunk_events(chunks.event_log());
  if (!replayed.ok()) return replayed.error().to_string();
  if (*replayed != want) return "the events replay to " + seam_difference(*replayed, want);
  return "";
}

TEST(RefineSeamSweep, ForcedCutAndOverlapStartAnywhereInTheWordsGiveEverySpokenWordOnce) {
  // Fluent speech at 3.3 and 2.5 words a second. A word block of 1280 samples reads 6
  // characters, so a step of 128 samples gives every fragment length on both sides, 0 to 6.
  std::vector<std::string> wrong;
  size_t runs = 0;
  for (const uint64_t pace : {4800, 6400}) {
    for (const Layout& layout : {kBetweenChunks, kIntoAMerge}) {
      for (uint64_t cut_at = 0; cut_at <= testing::kCutWordBlock; cut_at += 128) {
        for (uint64_t overlap_at = 0; overlap_at <= testing::kCutWordBlock; overlap_at += 128) {
          ++runs;
          const std::string fault =
              seam_fault(testing::fluent_cut_speech(pace, cut_at, overlap_at, layout.length), layout);
          if (fault.empty()) continue;
          std::ostringstream where;
          where << layout.name << ", pace " << pace << ", cut " << cut_at << " and overlap start "
                << overlap_at << " samples into their words: " << fault;
          wrong.push_back(where.str());
        }
      }
    }
  }
  EXPECT_EQ(runs, 2u * 2u * 11u * 11u);
  std::string first;
  for (size_t i = 0; i < wrong.size() && i < 5; ++i) first += wrong[i] + "\n";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << runs << " seams are wrong; the first:\n" << first;
}

TEST(RefineSeamOverlap, TheFirstWordMayBeAFragmentOrMisreadWhenNothingElseMatched) {
  struct Row {
    std::string name;
    std::string previous;  // ends at a forced cut
    std::string next;      // its first second repeats the end of `previous`
    size_t dropped;
    std::string split_word;  // the word that completes `previous`'s last one, if any
  };
  const std::vector<Row> rows = {
      {"an exact match", "we will meet at the station", "at the station today", 3, ""},
      {"a fragment of the first word", "we will meet at the station", "t the station today", 3, ""},
      {"a misread first word", "we will meet at the station", "that the station today", 3, ""},
      {"a fragment of the first word and the split word", "we will meet at the sta", "t the station today", 3,
       "station"},
      {"a misread first word and the split word", "we will meet at the sta", "that the station today", 3,
       "station"},
      {"a misread first word and the split word, five words", "we will meet at the sta",
       "bleat at the station today", 4, "station"},
      {"a fragment and the split word, nothing else", "we will meet at the sta", "he station today", 2,
       "station"},
      {"a one-word fragment match", "we will meet at the station", "he station today", 2, ""},
      // Without a fragment of the word's end or a word read alike, nothing is evidence enough.
      {"a misread and the split word, nothing else", "we will meet at the sta", "a station today", 0, ""},
      {"a second mismatch", "we will meet at the station", "t a station today", 0, ""},
      {"a mismatch inside the match", "we will meet at the station", "at a station today", 0, ""},
      // The Part's match comes first: "side by side" matches whole although "side" alone would
      // match after a misread first word.
      {"a match without the leading tolerance wins", "we walked side by side", "walked side by side again", 4,
       ""},
  };
  // `previous` holds 6 words in 1.5 s (up to 6 repeated words expected); the next reading has
  // 0.25 s of new audio, so that any reading of 2 words or more is denser.
  const ChunkJob job0{0, 480000, kRec, 0, 0, false, true, 0};
  const ChunkJob job1{464000, 484000, kRec, 480000, 16000, true, false, 1};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FinalizedChunk previous{row.previous, job0, 1, 456000, 480000};
    const DecodedChunk next{row.next, job1, 1, 464000, 484000, false};
    const OverlapDrop drop = drop_overlap(previous, next, row.next);
    EXPECT_EQ(drop.dropped, row.dropped);
    EXPECT_EQ(drop.text, drop_prefix_words(row.next, row.dropped));
    EXPECT_EQ(drop.split_word ? drop.split_word->text : "", row.split_word);
  }
}

TEST(RefineSeamOverlap, ALeadingFragmentDoesNotBypassTheDensityTest) {
  // 6 words in 1.5 s; the next reading's 5 words over 1.5 s of new audio are no denser.
  const FinalizedChunk previous{"we will meet at the sta", ChunkJob{0, 480000, kRec, 0, 0, false, true, 0}, 1,
                                456000, 480000};
  const ChunkJob job1{464000, 504000, kRec, 480000, 16000, true, false, 1};
  const DecodedChunk next{"t the station today now", job1, 1, 464000, 504000, false};
  EXPECT_EQ(drop_overlap(previous, next, next.text).dropped, 0u);
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
