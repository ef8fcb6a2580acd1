// The chunk ledger: ordered completions, overlap dedup after forced cuts, seam revisions with
// exact byte offsets, the events and the refusals that change nothing; and the seam's text
// operations.
#include "libkelvo_core/refined_chunk/recording_chunks.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "forced_cut_audio.h"

namespace libkelvo_core::refined_chunk {
namespace {

// The id each job carries; the refusal tests use kRec + 1 as a foreign recording.
constexpr uint64_t kRec = 5;

// Chunk 0 ends at a forced cut at 30 s; chunk 1 repeats its last second.
ChunkJob first_job(bool tail_forced = true) { return ChunkJob{0, 480000, kRec, 0, 0, false, tail_forced, 0}; }
// With a forced head the job starts 16000 samples before the cut, at 480000 - 16000 = 464000, and
// declares those samples as overlap. Without one it starts at 480000 with no overlap. The fourth
// field stays 480000 in both forms.
ChunkJob second_job(bool head_forced = true, bool tail_forced = false) {
  return ChunkJob{head_forced ? 464000u : 480000u, 960000,      kRec,        480000,
                  head_forced ? 16000u : 0u,       head_forced, tail_forced, 1};
}

// Fixture with one ledger that has already begun recording kRec, so a test can complete chunk 0 at
// once. The helpers choose kept lengths because the overlap rule weighs words against kept
// samples: the same texts can be deduplicated or left alone depending on these numbers.
class RecordingChunksTest : public ::testing::Test {
 protected:
  RecordingChunksTest() : chunks_(48000, false, true) { chunks_.begin(kRec); }

  // Completes the first chunk with `kept_len` samples kept from its start.
  void complete_first(const std::string& text, uint64_t kept_len, bool tail_forced = true) {
    // A failed ASSERT here returns from this helper only; the calling test goes on with an empty
    // ledger, so its later failures may stem from this one.
    ASSERT_TRUE(chunks_.complete(kRec, DecodedChunk{text, first_job(tail_forced), kept_len, 0, kept_len, false}).ok());
  }
  // Completes the second chunk: the overlap second plus `fresh` samples of new audio kept.
  kelvo::Status complete_second(const std::string& text, uint64_t fresh, bool head_forced = true) {
    // The kept range covers the overlap as well as the new audio. With 16000 fresh samples after a
    // forced cut it runs from 464000 to 496000; without the overlap, `fresh` is its whole length.
    const ChunkJob job = second_job(head_forced);
    return chunks_.complete(kRec, DecodedChunk{text, job, 1, job.start, job.start + job.head_overlap + fresh, false});
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : chunks_.finalized()) out.push_back(c.text);
    return out;
  }
  // Picks the events of one type in log order, so an index into the result counts only that type
  // and says nothing about how it interleaves with the others.
  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : chunks_.event_log()) {
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

  RecordingChunks chunks_;
};

TEST_F(RecordingChunksTest, OverlapOfThreeWordsIsDropped) {
  // 5 words in 2.5 s expect 3 repeated words in one second; 4 words over 1 s of new audio are
  // denser than that.
  complete_first("we will meet at the", 40000);
  // Comparing words per sample crosswise, the new reading gives 4 × 40000 = 160000 against 5 ×
  // 16000 = 80000 for the previous one. It is denser, so the three matching words go and only
  // "station" remains.
  ASSERT_TRUE(complete_second("meet at the station", 16000).ok());
  EXPECT_EQ(texts(), (std::vector<std::string>{"we will meet at the", "station"}));
  EXPECT_EQ(chunks_.overlap_dedups(), 1u);
  EXPECT_EQ(chunks_.seam_revisions(), 0u);
}

// The same texts as above with twice the new audio: both products are 160000. A tie does not count
// as denser, so the repeated words stay although they match exactly.
TEST_F(RecordingChunksTest, NothingDroppedWhenTheReadingIsNotDenser) {
  complete_first("we will meet at the", 40000);
  ASSERT_TRUE(complete_second("meet at the station", 32000).ok());  // 4 × 40000 = 5 × 32000
  EXPECT_EQ(texts().back(), "meet at the station");
  EXPECT_EQ(chunks_.overlap_dedups(), 0u);
}

// Each case is the second chunk's reading after a first chunk that always reads "we could not
// under".
struct SeamCase {
  std::string next;
  std::vector<std::string> want_texts;
  bool revised;
};

// Each reading has at most three words over 480000 new samples, against four words over 480000
// before the cut. It is therefore never denser, no overlap is dropped, and the result shows the
// single-word seam rule by itself. In the comments below A is "under" and B the next chunk's first
// word.
TEST(RecordingChunksSeam, RevisionTable) {
  const std::vector<SeamCase> cases = {
      {"Understanding the rules", {"we could not Understanding", "the rules"}, true},
      {"under the bridge", {"we could not under", "under the bridge"}, false},  // A equals B
      {"unde rstanding", {"we could not under", "unde rstanding"}, false},      // B shorter than A
      {"undo it", {"we could not under", "undo it"}, false},                    // B shorter than A
      {"unicorn rides", {"we could not under", "unicorn rides"}, false},        // 2 leading characters
      {"Underneath, it", {"we could not Underneath", "it"}, true},              // case kept
  };
  for (const auto& c : cases) {
    // A new ledger for each case, so that the revision count is 0 or 1 for that case and not a
    // running total.
    RecordingChunks chunks(0, false, false);
    chunks.begin(kRec);
    ASSERT_TRUE(chunks.complete(kRec, DecodedChunk{"we could not under", first_job(), 1, 0, 480000, false}).ok());
    const ChunkJob job = second_job();
    ASSERT_TRUE(chunks.complete(kRec, DecodedChunk{c.next, job, 1, job.start, 960000, false}).ok());
    std::vector<std::string> got;
    for (const auto& f : chunks.finalized()) got.push_back(f.text);
    EXPECT_EQ(got, c.want_texts) << c.next;
    EXPECT_EQ(chunks.seam_revisions(), c.revised ? 1u : 0u) << c.next;
  }
}

TEST_F(RecordingChunksTest, SeamRevisionEventOffsetsAreBytesOfTheJoinedText) {
  complete_first("café über under", 480000);
  ASSERT_TRUE(complete_second("  Understanding the rules ", 480000).ok());
  const auto revisions = events_of<ChunkSeamRevision>();
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(revisions[0].revises_chunk_idx, 0u);
  EXPECT_EQ(revisions[0].frozen_tail_word_count, 1u);
  EXPECT_EQ(revisions[0].revised_tail_text, "Understanding");
  // "café über " is 12 bytes but 10 characters, since é and ü take two bytes each; an offset
  // counted in characters would cut inside "über".
  EXPECT_EQ(revisions[0].replace_from_byte, std::string("café über ").size());
  EXPECT_EQ(revisions[0].replacement_text, "Understanding");
  // Replaying the events gives the joined text.
  std::string replay;
  // A revision cuts the text built so far at its byte offset and appends the replacement, so it
  // must be replayed before the next chunk's text is added. Here "under" becomes "Understanding"
  // first, and " the rules" follows.
  for (const auto& e : chunks_.event_log()) {
    if (const auto* f = std::get_if<ChunkFinalized>(&e)) {
      // The space is added only between two non-empty texts, so an empty chunk leaves no double
      // space.
      if (!replay.empty() && !f->text.empty()) replay += ' ';
      replay += f->text;
    } else if (const auto* r = std::get_if<ChunkSeamRevision>(&e)) {
      replay = replay.substr(0, r->replace_from_byte) + r->replacement_text;
    }
  }
  EXPECT_EQ(replay, join_texts(chunks_.finalized()));
  EXPECT_EQ(replay, "café über Understanding the rules");
}

// The split word is dropped from the second chunk together with the four matches, and the revision
// carries its full form into the first chunk. The word is thus neither lost nor said twice, and
// both counters rise by one.
TEST_F(RecordingChunksTest, FourWordMatchWithTheSplitWordRevisesIt) {
  // 5 words in 1.5 s expect 5 repeated words; the one mismatch is the word the cut split.
  complete_first("one two three four under", 24000);
  ASSERT_TRUE(complete_second("one two three four understanding five", 16000).ok());
  EXPECT_EQ(texts(), (std::vector<std::string>{"one two three four understanding", "five"}));
  EXPECT_EQ(chunks_.overlap_dedups(), 1u);
  EXPECT_EQ(chunks_.seam_revisions(), 1u);
  // The order is chunk 0's text, the revision, then chunk 1's text. The revision has to come
  // before "five", because its offset points into the last word of the text joined until then.
  ASSERT_EQ(chunks_.event_log().size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ChunkSeamRevision>(chunks_.event_log()[1]));
  const auto& revision = std::get<ChunkSeamRevision>(chunks_.event_log()[1]);
  // "one two three four " is 3 + 1 + 3 + 1 + 5 + 1 + 4 + 1 = 19 bytes, so the replacement starts
  // where "under" did.
  EXPECT_EQ(revision.replace_from_byte, 19u);
  EXPECT_EQ(revision.replacement_text, "understanding");
  EXPECT_EQ(std::get<ChunkFinalized>(chunks_.event_log()[2]).text, "five");
}

TEST(RecordingChunksSeam, ForcedCutThroughAWordGivesEverySpokenWordOnce) {
  // Chunk 0 ends at the cut in the split word's first characters; chunk 1 reads the overlap
  // second, ending in the whole word. Both readings come from the audio.
  constexpr uint64_t kCut = 160000;
  for (size_t fragment : {1, 2, 3}) {
    for (size_t overlap = 2; overlap <= 6; ++overlap) {
      SCOPED_TRACE(::testing::Message() << fragment << "-character fragment, " << overlap << "-word overlap");
      // A one-character fragment puts the cut (2 × 1 + 1) × 1280 / 12 = 320 samples into the word,
      // midway through the range of about 213 to 427 samples that reads one character. The last
      // argument adds six words after the split one.
      const testing::ForcedCutSpeech speech = testing::forced_cut_speech(fragment, overlap, kCut, 6);
      const testing::WordToneReader reader = speech.reader();
      const std::span<const int16_t> pcm(speech.pcm);
      const ChunkJob job0{0, kCut, kRec, 0, 0, false, true, 0};
      const ChunkJob job1{kCut - 16000, pcm.size(), kRec, kCut, 16000, true, false, 1};
      const std::string read0 = reader.read(pcm.first(kCut));
      const std::string read1 = reader.read(pcm.subspan(job1.start));
      // These two checks test the generated audio before the ledger sees it: the first reading
      // must end in exactly the fragment, and the second must hold the overlap words, split word
      // included, plus the six that follow. If either fails, the seam rules are not at fault.
      ASSERT_EQ(words(read0).back().text.size(), fragment) << read0;
      ASSERT_EQ(words(read1).size(), overlap + 6) << read1;

      RecordingChunks chunks(48000, false, false);
      chunks.begin(kRec);
      ASSERT_TRUE(chunks.complete(kRec, DecodedChunk{read0, job0, 1, 0, kCut, false}).ok());
      ASSERT_TRUE(chunks.complete(kRec, DecodedChunk{read1, job1, 1, job1.start, job1.end, false}).ok());
      const std::string want = testing::spoken_text(speech.spoken);
      EXPECT_EQ(join_texts(chunks.finalized()), want);
      EXPECT_EQ(chunks.overlap_dedups(), 1u);
      EXPECT_EQ(chunks.seam_revisions(), 1u);
      // The event log must rebuild the same text as the finalized chunks, so a revision that
      // changed one but not the other would fail here.
      auto replayed = replay_chunk_events(chunks.event_log());
      ASSERT_TRUE(replayed.ok()) << replayed.error().to_string();
      EXPECT_EQ(*replayed, want);
    }
  }
}

TEST(RecordingChunksSeam, AlignedOverlapWithTheCutWord) {
  struct Row {
    std::string name;
    std::string previous;
    bool forced;  // the previous chunk ends at a forced cut
    std::string next;
    std::vector<std::string> want_texts;
    // Speaks only of the seam revision, not of dropped words: when the whole word was already
    // read, the repeated words are dropped and no revision is made.
    bool revised;
  };
  // In the revised rows the full word keeps its own case but not the punctuation after it:
  // "Sedilo," becomes "Sedilo" in the first chunk. Where the alignment is refused nothing is
  // dropped at all, so even the repeated "the" stays in the second chunk.
  const std::vector<Row> rows = {
      {"two words, one character",
       "we came to the s",
       true,
       "the sedilo opens",
       {"we came to the sedilo", "opens"},
       true},
      {"three words, two characters",
       "we came to the se",
       true,
       "to the Sedilo, opens",
       {"we came to the Sedilo", "opens"},
       true},
      {"four words, one character",
       "we came to the s",
       true,
       "came to the sedilo opens",
       {"we came to the sedilo", "opens"},
       true},
      {"the whole word read in the same place",
       "we came to the sedilo",
       true,
       "the sedilo opens",
       {"we came to the sedilo", "opens"},
       false},
      {"the next word does not continue the fragment",
       "we came to the s",
       true,
       "the tedilo opens",
       {"we came to the s", "the tedilo opens"},
       false},
      {"shorter than the fragment",
       "we came to the sedi",
       true,
       "the sed opens",
       {"we came to the sedi", "the sed opens"},
       false},
      // The overlap second began inside "to", which the next reading misread.
      {"a misread first word",
       "we came to the s",
       true,
       "a the sedilo opens",
       {"we came to the sedilo", "opens"},
       true},
      {"a second mismatch",
       "we came to the s",
       true,
       "a he sedilo opens",
       {"we came to the s", "a he sedilo opens"},
       false},
      // A pause cut splits no word: the previous chunk's last word stands.
      {"after a pause cut",
       "we came to the s",
       false,
       "the sedilo opens",
       {"we came to the s", "the sedilo opens"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingChunks chunks(0, false, false);
    chunks.begin(kRec);
    // 5 words in 1.5 s expect 5 repeated words in the overlap second.
    ASSERT_TRUE(
        chunks.complete(kRec, DecodedChunk{row.previous, first_job(row.forced), 1, 0, 24000, false}).ok());
    // The second job keeps its 16000-sample overlap in every row, so the pause row differs from
    // the first row only in the previous chunk's tail flag. Of the 20000 kept samples, 4000 are
    // new: three words are already denser, with 3 × 24000 = 72000 against 5 × 4000 = 20000, so
    // density never decides a row.
    const ChunkJob job = second_job();
    ASSERT_TRUE(
        chunks.complete(kRec, DecodedChunk{row.next, job, 1, job.start, job.start + 20000, false}).ok());
    std::vector<std::string> got;
    for (const auto& f : chunks.finalized()) got.push_back(f.text);
    EXPECT_EQ(got, row.want_texts);
    EXPECT_EQ(chunks.seam_revisions(), row.revised ? 1u : 0u);
    auto replayed = replay_chunk_events(chunks.event_log());
    ASSERT_TRUE(replayed.ok()) << replayed.error().to_string();
    EXPECT_EQ(*replayed, join_texts(chunks.finalized()));
  }
}

TEST(RecordingChunksSeam, NoRevisionAtAPauseCut) {
  // A pause cut has no overlap: a chunk that begins with a longer form of the previous chunk's
  // last word is a new word.
  RecordingChunks chunks(0, false, false);
  chunks.begin(kRec);
  ASSERT_TRUE(chunks.complete(kRec, DecodedChunk{"we went in", first_job(false), 1, 0, 480000, false}).ok());
  // Without a forced head the job starts right at 480000 and repeats no audio, so both sides of
  // the seam describe a pause cut.
  const ChunkJob job = second_job(false);
  ASSERT_TRUE(chunks.complete(kRec, DecodedChunk{"inside the house", job, 1, job.start, 960000, false}).ok());
  EXPECT_EQ(join_texts(chunks.finalized()), "we went in inside the house");
  EXPECT_EQ(chunks.seam_revisions(), 0u);
  EXPECT_EQ(chunks.overlap_dedups(), 0u);
}

// "six" against "three" is the one mismatch, and four of five words still match, so all five are
// dropped. The last word was read alike on both sides and needs no completing; the earlier chunk's
// "three" stands.
TEST_F(RecordingChunksTest, FourWordMatchWithAMismatchElsewhereOnlyDrops) {
  complete_first("one two three four under", 24000);
  ASSERT_TRUE(complete_second("one two six four under five", 16000).ok());
  EXPECT_EQ(texts(), (std::vector<std::string>{"one two three four under", "five"}));
  EXPECT_EQ(chunks_.seam_revisions(), 0u);
}

// "unicorn" shares only two leading characters with "under", so it may not replace it. The four
// other matches still prove the overlap, so "unicorn" is dropped with them and the fragment
// "under" stays.
TEST_F(RecordingChunksTest, SplitWordTheRuleRefusesStaysCut) {
  complete_first("one two three four under", 24000);
  ASSERT_TRUE(complete_second("one two three four unicorn five", 16000).ok());
  EXPECT_EQ(texts(), (std::vector<std::string>{"one two three four under", "five"}));
  EXPECT_EQ(chunks_.seam_revisions(), 0u);
}

TEST_F(RecordingChunksTest, FinalizedEventsAndSeamFromByte) {
  complete_first("hello big world", 480000);
  // The kept range is empty, from 464000 to 464000, but the chunk must still be completed: indices
  // may not skip, and chunk 2 could not follow chunk 0.
  ASSERT_TRUE(chunks_.complete(kRec, DecodedChunk{"", second_job(true, true), 0, 464000, 464000, true}).ok());
  // Chunk 1 also ended at a forced cut, so this job begins one overlap before it, at 960000 -
  // 16000 = 944000.
  ChunkJob third{944000, 1440000, kRec, 960000, 16000, true, true, 2};
  ASSERT_TRUE(chunks_.complete(kRec, DecodedChunk{"más allá", third, 9, 944000, 1440000, false}).ok());
  const auto finals = events_of<ChunkFinalized>();
  ASSERT_EQ(finals.size(), 3u);
  EXPECT_EQ(finals[0].chunk_idx, 0u);
  EXPECT_DOUBLE_EQ(finals[0].audio_start_s, 0.0);
  EXPECT_DOUBLE_EQ(finals[0].audio_end_s, 30.0);
  EXPECT_TRUE(finals[0].forced_cut);
  EXPECT_TRUE(finals[0].seam_open);
  EXPECT_EQ(finals[0].seam_from_byte, 10u);  // "world" in "hello big world"
  // An empty chunk after a forced cut: empty text, no seam offset.
  EXPECT_EQ(finals[1].text, "");
  EXPECT_TRUE(finals[1].forced_cut);
  EXPECT_EQ(finals[1].seam_from_byte, std::nullopt);
  // Event times come from the job's start, overlap included: 464000 / 16000 = 29 s, although chunk
  // 0 runs to 30 s. The audio ranges of neighbouring events may therefore overlap.
  EXPECT_DOUBLE_EQ(finals[1].audio_start_s, 29.0);
  // "hello big world más allá": the last word starts at byte 16 + 5 ("más " is 5 bytes).
  EXPECT_EQ(finals[2].seam_from_byte, 16u + 5u);
  EXPECT_EQ(join_texts(chunks_.finalized()), "hello big world más allá");
}

TEST_F(RecordingChunksTest, RefusedCompletionsChangeNothing) {
  complete_first("hello world", 480000, false);
  const auto before_log = chunks_.event_log().size();
  struct Row {
    std::string name;
    uint64_t id;
    DecodedChunk decoded;
    std::string error;
  };
  // `other` has the right index but a foreign recording, `gap` skips index 1, and `again` offers
  // chunk 0 a second time.
  ChunkJob other = second_job(false);
  other.recording = kRec + 1;
  ChunkJob gap = second_job(false);
  gap.chunk_idx = 2;
  ChunkJob again = first_job();
  const std::vector<Row> rows = {
      {"another recording", kRec + 1, DecodedChunk{"x", second_job(false)}, "chunk state belongs to another recording"},
      {"decoded job of another recording", kRec, DecodedChunk{"x", other},
       "decoded chunk belongs to another recording"},
      {"a gap", kRec, DecodedChunk{"x", gap}, "chunk completions must be ordered and gap-free"},
      {"a repeat", kRec, DecodedChunk{"x", again}, "chunk completions must be ordered and gap-free"},
  };
  // The id passed in and the recording inside the decoded job are checked separately, each with
  // its own message. After each refusal the texts, the log and the pending events must be as
  // before, so a caller can go on with the right chunk.
  for (const auto& r : rows) {
    auto st = chunks_.complete(r.id, r.decoded);
    ASSERT_FALSE(st.ok()) << r.name;
    EXPECT_EQ(st.error().to_string(), r.error) << r.name;
    EXPECT_EQ(texts(), (std::vector<std::string>{"hello world"})) << r.name;
    EXPECT_EQ(chunks_.event_log().size(), before_log) << r.name;
    EXPECT_EQ(chunks_.pending_events().size(), before_log) << r.name;
  }
  chunks_.invalidate();
  // This would be the correct next chunk, so the refusal comes from the invalidation alone.
  // Observing new audio is refused in the same way.
  auto st = complete_second("x", 1, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "chunk final state was invalidated");
  auto obs = chunks_.observe(kRec, 1000000, 0);
  ASSERT_FALSE(obs.ok());
  EXPECT_EQ(obs.error().to_string(), "chunk final state was invalidated");
}

// An empty ledger expects index 0, so the gap rule holds for the first completion too.
TEST(RecordingChunksFirst, CompletingChunkOneFirstIsRefused) {
  RecordingChunks chunks(0, false, false);
  chunks.begin(kRec);
  auto st = chunks.complete(kRec, DecodedChunk{"x", second_job(false)});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "chunk completions must be ordered and gap-free");
  EXPECT_TRUE(chunks.finalized().empty());
  EXPECT_TRUE(chunks.event_log().empty());
}

TEST(RecordingChunksQueue, ObserveRequeueCancel) {
  RecordingChunks chunks(48000, true, true);
  chunks.begin(kRec);
  // 100 s is 1600000 samples. Forced cuts every 480000 samples close three chunks, the last ending
  // at 1440000; the remainder stays unqueued until finish_plan makes it chunk 3.
  auto idx = chunks.observe(kRec, 100 * 16000, 0);
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(*idx, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(chunks.chunks_cut(), 3u);
  const ChunkJob front = *chunks.pop_front();
  EXPECT_EQ(front.chunk_idx, 0u);

  // A copy that differs only in its recording shows that requeueing checks the job itself as well
  // as the id passed in. The queue still holds two jobs afterwards.
  ChunkJob foreign = front;
  foreign.recording = kRec + 1;
  auto refused = chunks.requeue_front(kRec, foreign);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "queued chunk belongs to another recording");
  EXPECT_EQ(chunks.queued().size(), 2u);
  auto wrong_id = chunks.requeue_front(kRec + 1, front);
  ASSERT_FALSE(wrong_id.ok());
  EXPECT_EQ(wrong_id.error().to_string(), "chunk state belongs to another recording");
  ASSERT_TRUE(chunks.requeue_front(kRec, front).ok());
  // The job returns to the head, not the end, so the queue hands out chunks in index order again,
  // as ordered completion requires.
  EXPECT_EQ(chunks.queued().front(), front);

  auto tail = chunks.finish_plan(kRec, 100 * 16000);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, (std::vector<uint32_t>{3}));
  EXPECT_EQ(chunks.chunks_cut(), 4u);

  chunks.cancel(kRec + 1);  // another recording: nothing
  EXPECT_EQ(chunks.queued().size(), 4u);
  // Cancelling drops the recording, its queue, its planner and the cut count, but keeps the
  // constructor's settings. The old id is then refused like a foreign one.
  chunks.cancel(kRec);
  EXPECT_EQ(chunks.recording(), std::nullopt);
  EXPECT_TRUE(chunks.queued().empty());
  EXPECT_FALSE(chunks.planner().has_value());
  EXPECT_EQ(chunks.chunks_cut(), 0u);
  EXPECT_EQ(chunks.head_samples(), 48000u);  // settings survive
  EXPECT_TRUE(chunks.parallel_stop_decode());
  EXPECT_TRUE(chunks.head_discount_enabled());
  auto after = chunks.observe(kRec, 1, 0);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), "chunk state belongs to another recording");
}

TEST_F(RecordingChunksTest, PromotionSnapshot) {
  EXPECT_EQ(chunks_.promotion_snapshot(), std::nullopt);
  complete_first("one two", 480000);
  ASSERT_TRUE(complete_second("three four five six", 480000, false).ok());
  // The snapshot separates the last chunk from the text before it, because a later seam may still
  // change its end. The second job has no overlap here, so its kept length is just the 480000
  // fresh samples.
  const auto snap = chunks_.promotion_snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->prefix_text, "one two");
  EXPECT_EQ(snap->last_text, "three four five six");
  EXPECT_EQ(snap->last_end, 960000u);
  EXPECT_EQ(snap->last_kept_len, 480000u);
  EXPECT_EQ(snap->last_chunk_idx, 1u);
  EXPECT_FALSE(snap->last_tail_forced);
  EXPECT_EQ(snap->seam_safe_last_text(), "three four five");
}

// The last word is left out along with the punctuation before it, so "one, two.  three!" gives
// "one, two". Two words give nothing, not "one".
TEST(RefineChunkText, SeamSafeLastText) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"one two", ""}, {"one two three", "one two"}, {"one, two.  three!", "one, two"}, {"", ""}};
  for (const auto& [text, want] : rows) {
    PromotionSnapshot snap;
    snap.last_text = text;
    EXPECT_EQ(snap.seam_safe_last_text(), want) << text;
  }
}

// The text is lower-cased for matching while the offsets are bytes in the original string.
// Apostrophes at either end and underscores belong to the word.
TEST(RefineChunkText, WordsTable) {
  auto got = words("It's 'twas a_b rock'");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (WordSpan{"it's", 0, 4}));
  EXPECT_EQ(got[1], (WordSpan{"'twas", 5, 10}));
  EXPECT_EQ(got[2], (WordSpan{"a_b", 11, 14}));
  EXPECT_EQ(got[3], (WordSpan{"rock'", 15, 20}));
  auto unicode = words("İstanbul — Ünal,12");
  ASSERT_EQ(unicode.size(), 3u);
  // Lower-casing "İ" gives "i" plus a combining dot, three bytes where the original has two. A
  // word's text may thus be longer than its span, so slices must use the offsets and not the
  // text's size.
  EXPECT_EQ(unicode[0].text, "i\u0307stanbul");
  EXPECT_EQ(unicode[1], (WordSpan{"ünal", 14, 19}));
  EXPECT_EQ(unicode[2], (WordSpan{"12", 20, 22}));
  EXPECT_TRUE(words(" -- ").empty());
}

TEST(RefineChunkText, DropPrefixWordsAndJoin) {
  // Punctuation and spaces after the last dropped word go with it, so the rest starts at a word.
  // The next row shows that trailing space survives a real drop, while asking for zero words or
  // too many returns the whole text trimmed.
  EXPECT_EQ(drop_prefix_words("Yes, - okay then", 1), "okay then");
  EXPECT_EQ(drop_prefix_words("a b. ;c d ", 2), "c d ");
  EXPECT_EQ(drop_prefix_words("  a b ", 3), "a b");  // fewer words than asked
  EXPECT_EQ(drop_prefix_words("  a b ", 0), "a b");
  EXPECT_EQ(drop_prefix_words("a b", 2), "");
  // Pieces are trimmed, blank ones are skipped without leaving a double space, and the ideographic
  // space U+3000 counts as white space.
  EXPECT_EQ(join_text_list({" a ", "", "  ", "b c", "\u3000d"}), "a b c d");
}

TEST(RefineChunkStats, NoteCompleted) {
  ChunkDecodeStats stats;
  // The first value decides the counter: 100 counts as active and 0 as zero-active. The
  // merged-back entry is also counted as zero-active, so the two counters add up to the three
  // completions.
  stats.note_completed({100, 200, 0, false});
  stats.note_completed({0, 200, 1, false});
  stats.note_completed({0, 0, 2, true});
  EXPECT_EQ(stats.chunks_active, 1u);
  EXPECT_EQ(stats.chunks_zero_active, 2u);
  ASSERT_EQ(stats.completions.size(), 3u);
  EXPECT_TRUE(stats.completions[2].merged_back);
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
