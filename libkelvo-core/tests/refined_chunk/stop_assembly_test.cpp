// The chunk layer of a stop: head jobs decoded singly or in batches, the voice verdicts with
// draft rescue, the merge-back of a short final chunk, and the replay that proves the text.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "forced_cut_audio.h"
#include "libkelvo_core/refined_chunk/recording_chunks.h"
#include "libkelvo_core/refined_chunk/testing/fake_cohere_backend.h"
#include "libkelvo_core/refined_chunk/testing/word_tones.h"

namespace libkelvo_core::refined_chunk {
namespace {

using testing::FakeCohereBackend;
using testing::FakeCohereCallShape;
using testing::WordToneReader;

// The id given to begin; observe, complete and the stop must name the same one, as the error rows
// check with kRec + 1.
constexpr uint64_t kRec = 7;
// Each head chunk is cut in the middle of a pause at exactly this length.
constexpr uint64_t kChunk = 400000;
// The length of one spoken word, 0.16 s or five frames of 512 samples.
constexpr uint64_t kWord = 2560;
// Head chunk k says word k, and index 11, "lima", is kept for the final stretch. The largest case
// has 9 head chunks, so the two never meet.
const std::vector<std::string> kWords = {"alpha", "bravo", "charlie", "delta",  "echo", "foxtrot",
                                         "golf",  "hotel", "india",   "juliet", "kilo", "lima"};

// A word is a stretch of one constant sample value, such as 1000 for "alpha" and 1011 for "lima",
// while 0 is silence.
int16_t code(size_t word) { return static_cast<int16_t>(1000 + word); }

WordToneReader reader() {
  std::map<int16_t, std::string> by_code;
  for (size_t i = 0; i < kWords.size(); ++i) by_code[code(i)] = kWords[i];
  return WordToneReader(std::move(by_code), kWord);
}

// A test calls record first, since it replaces the chunk state and the audio, then say for further
// words, then stop. Rows that check the model's calls or make it fail also need a new model,
// because it carries state from one stop to the next.
class RefineStopChunks : public ::testing::Test {
 protected:
  // A recording of `head` chunks of 25 s, chunk k saying kWords[k] 100000 samples in, then a
  // final stretch of `final_len` samples; the head chunks are planned (cut) already.
  void record(size_t head, uint64_t final_len, bool parallel = false) {
    // A new object for each recording, so that event logs and merge counters start from nothing in
    // each row.
    chunks_ = RecordingChunks(48000, parallel, false);
    chunks_.begin(kRec);
    pcm_.assign(head * kChunk + final_len, 0);
    for (size_t k = 0; k < head; ++k) say(k * kChunk + 100000, k, kWord);
    // Reports a pause of 32000 samples that ends 16000 past the wanted cut. For k = 0 it runs from
    // 384000 to 416000, and its middle is 400000, the chunk length.
    for (size_t k = 0; k < head; ++k)
      ASSERT_TRUE(chunks_.observe(kRec, (k + 1) * kChunk + 16000, 32000).ok());
  }
  void say(uint64_t at, size_t word, uint64_t len) {
    // Overwrites samples in place, so the range must lie inside the audio that record has laid
    // out.
    std::fill(pcm_.begin() + static_cast<ptrdiff_t>(at), pcm_.begin() + static_cast<ptrdiff_t>(at + len),
              code(word));
  }
  kelvo::Result<StopAssembly> stop(
      std::string_view solid_prefix = "",
      std::optional<std::vector<kelvo_vad::VoiceEvidence>> evidence = std::nullopt,
      TailTrimMode mode = TailTrimMode::Off) {
    // Kept in the fixture because the span below only points into it. An absent value stays absent
    // and is a different case from a vector without frames.
    evidence_ = std::move(evidence);
    std::optional<std::span<const kelvo_vad::VoiceEvidence>> ev;
    if (evidence_) ev = std::span<const kelvo_vad::VoiceEvidence>(*evidence_);
    // Cleared so that the counts describe this stop alone.
    stats_ = ChunkDecodeStats{};
    return chunks_.assemble_stop_with_stats_and_tail_trim(kRec, pcm_, ev, solid_prefix, 1.0f, *model_, "en",
                                                          1024, stats_, 0, mode);
  }
  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    // Copies the events of one type in log order and passes over the others.
    for (const auto& e : chunks_.event_log()) {
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

 public:
  RecordingChunks chunks_{48000, false, false};
  std::vector<int16_t> pcm_;
  std::optional<std::vector<kelvo_vad::VoiceEvidence>> evidence_;
  ChunkDecodeStats stats_;
  // Held by pointer so that a row can swap in a model with no recorded calls or planned failures.
  std::unique_ptr<FakeCohereBackend> model_ = std::make_unique<FakeCohereBackend>(reader());
};

TEST_F(RefineStopChunks, HeadJobsGoSinglyOrInBatchesOfFour) {
  struct Row {
    size_t head_jobs;
    bool parallel;
    std::vector<FakeCohereCallShape> want;
  };
  const FakeCohereCallShape single{false, 1};
  // A lone head job goes singly even with parallel decoding on. Nine jobs split into 4, 4 and 1,
  // where the rest still goes as a batch, and the final chunk has its own single call after them.
  const std::vector<Row> rows = {
      {1, true, {single, single}},
      {3, false, {single, single, single, single}},
      {9, true, {{true, 4}, {true, 4}, {true, 1}, single}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.head_jobs);
    model_ = std::make_unique<FakeCohereBackend>(reader());
    // The final stretch is long enough not to merge back.
    record(row.head_jobs, kChunk, row.parallel);
    // Without a word here the final chunk would add nothing to the text, and the check could not
    // tell whether it was read.
    say(row.head_jobs * kChunk + 100000, 11, kWord);
    auto out = stop();
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(model_->call_shapes(), row.want);
    std::string want;
    for (size_t k = 0; k < row.head_jobs; ++k) want += kWords[k] + " ";
    EXPECT_EQ(out->text, want + "lima");
    // The extra one is the final chunk, which the stop plans and decodes itself.
    EXPECT_EQ(stats_.completions.size(), row.head_jobs + 1);
    EXPECT_EQ(stats_.chunks_active, row.head_jobs + 1);
    EXPECT_TRUE(chunks_.queued().empty());
    // One event for each finished chunk and no merge event among them.
    EXPECT_EQ(chunks_.pending_events().size(), row.head_jobs + 1);
  }
}

TEST_F(RefineStopChunks, SilentChunksOfABatchAreNotSent) {
  // Chunks 1 and 2 hold no speech by VAD; chunk 0 speaks.
  record(3, kChunk, true);
  say(3 * kChunk + 100000, 11, kWord);
  // One character per 512 samples, with one more so that a partial last frame would be covered
  // too.
  std::string mask(pcm_.size() / 512 + 1, '_');
  // Marks each frame the word touches: samples 100000 to 102560 fall in frames 195 to 200.
  for (uint64_t f = 100000 / 512; f <= (100000 + kWord) / 512; ++f) mask[f] = 'S';
  for (uint64_t f = (3 * kChunk + 100000) / 512; f <= (3 * kChunk + 100000 + kWord) / 512; ++f) mask[f] = 'S';
  auto out = stop("", testing::evidence_from_mask(mask));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // The audio of chunks 1 and 2 does contain "bravo" and "charlie", so their absence shows that
  // the chunks were skipped and not read as empty.
  EXPECT_EQ(out->text, "alpha lima");
  // Silent jobs are taken out before the call. The one that remains still goes as a batch of one,
  // because the choice between single and batch does not change with the filtering.
  EXPECT_EQ((model_->call_shapes()), (std::vector<FakeCohereCallShape>{{true, 1}, {false, 1}}));
  EXPECT_EQ(stats_.chunks_zero_active, 2u);
}

TEST_F(RefineStopChunks, VoiceVerdictsAndDraftRescue) {
  struct Row {
    std::string name;
    std::string solid_prefix;
    // False passes no evidence at all. True with speech_frames false passes evidence made from an
    // empty mask, and both must count as uncovered, not as silent.
    bool evidence;
    bool speech_frames;
    std::string want;
  };
  // The head word is in the audio in each row, so "alpha" in the text tells whether the chunk was
  // read. The draft's "hello" only causes the reading and never enters the text itself.
  const std::vector<Row> rows = {
      {"no evidence: uncovered, read", "", false, false, "alpha lima"},
      {"present but empty evidence: uncovered, read", "", true, false, "alpha lima"},
      {"frames without speech: silent head chunk skipped", "", true, true, "lima"},
      {"silent head chunk rescued by the draft's solid prefix", "  hello ", true, true, "alpha lima"},
      {"white space is no solid prefix", " \t", true, true, "lima"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model_ = std::make_unique<FakeCohereBackend>(reader());
    // Chunk 0 starts inside the 3 s head; its only word is not flagged as speech.
    record(1, kChunk);
    say(kChunk + 100000, 11, kWord);
    std::optional<std::vector<kelvo_vad::VoiceEvidence>> evidence;
    if (row.evidence) {
      std::string mask;
      if (row.speech_frames) {
        mask.assign(pcm_.size() / 512 + 1, '_');
        // Flags only the final word, frames 976 to 981, which leaves the head chunk covered by
        // evidence but silent.
        for (uint64_t f = (kChunk + 100000) / 512; f <= (kChunk + 100000 + kWord) / 512; ++f) mask[f] = 'S';
      }
      evidence = testing::evidence_from_mask(mask);
    }
    auto out = stop(row.solid_prefix, evidence);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->text, row.want);
  }
}

TEST_F(RefineStopChunks, ShortFinalChunkMergesBackWithinItsLimits) {
  struct Row {
    std::string name;
    size_t head;
    uint64_t final_len;
    uint64_t final_word_len;  // from the final stretch's start
    bool merges;
  };
  // Two separate limits: fewer than 128000 active samples in the final chunk, and a joined span of
  // at most 559840. The third row has 400000 + 159840 = 559840 and merges; one more sample does
  // not. Its short word keeps the active count far from the other limit.
  const std::vector<Row> rows = {
      {"127999 active samples merge", 1, 127999, 127999, true},
      {"128000 active samples do not", 1, 128000, 128000, false},
      {"a span of 559840 merges", 1, kMaxMergeSpanSamples - kChunk, kWord, true},
      {"a span of 559841 does not", 1, kMaxMergeSpanSamples - kChunk + 1, kWord, false},
      {"merge after a non-empty prefix", 2, 50000, kWord, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model_ = std::make_unique<FakeCohereBackend>(reader());
    record(row.head, row.final_len);
    // The word starts right at the cut, so its length is also the number of active samples in the
    // final stretch.
    say(row.head * kChunk, 11, row.final_word_len);
    auto out = stop();
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    const std::string head_text = row.head == 1 ? "alpha" : "alpha bravo";
    // The text is the same with or without a merge; only the events and counters below tell the
    // two apart.
    EXPECT_EQ(out->text, head_text + " lima");
    const auto merges = events_of<ChunksMerged>();
    ASSERT_EQ(merges.size(), row.merges ? 1u : 0u);
    EXPECT_EQ(chunks_.stop_merges(), row.merges ? 1u : 0u);
    ASSERT_FALSE(stats_.completions.empty());
    EXPECT_EQ(stats_.completions.back().merged_back, row.merges);
    // A merge folds the final chunk into the last head chunk, so the list does not grow by one.
    EXPECT_EQ(chunks_.finalized().size(), row.merges ? row.head : row.head + 1);
    if (!row.merges) continue;
    const ChunksMerged& m = merges[0];
    EXPECT_EQ(m.chunk_idx, row.head - 1);
    if (row.head == 1) {
      // Nothing before the merged chunk: no leading space.
      EXPECT_EQ(m.merged_text, "alpha lima");
      EXPECT_EQ(m.replace_from_byte, 0u);
      EXPECT_EQ(m.replacement_text, "alpha lima");
    } else {
      // The joined text was "alpha bravo", and byte 5 is the space after "alpha". The replacement
      // brings its own space, so keeping 5 bytes and adding " bravo lima" gives one space between
      // the words.
      EXPECT_EQ(m.merged_text, "bravo lima");
      EXPECT_EQ(m.replace_from_byte, 5u);
      EXPECT_EQ(m.replacement_text, " bravo lima");
    }
  }
}

TEST(RefineStopMergeOverlap, MergedReadingDropsTheWordsRepeatedFromTheChunkBefore) {
  // Chunk 0 is cut by force at 30 s; chunk 1 repeats its last second (two words) and ends in a
  // pause at 54.4 s; a short final chunk merges back into chunk 1, so the merged reading again
  // starts with chunk 0's last two words.
  std::map<int16_t, std::string> by_code;
  for (int i = 0; i < 140; ++i) by_code[static_cast<int16_t>(2000 + i)] = "w" + std::to_string(i);
  FakeCohereBackend model(WordToneReader(by_code, kWord));
  std::vector<int16_t> pcm(920000, 0);
  auto say_at = [&](uint64_t at, int word) {
    std::fill(pcm.begin() + static_cast<ptrdiff_t>(at), pcm.begin() + static_cast<ptrdiff_t>(at + kWord),
              static_cast<int16_t>(2000 + word));
  };
  // Chunk 1 speaks faster than chunk 0, as a reading that repeats words must.
  for (int j = 0; j < 60; ++j) say_at(8000 * static_cast<uint64_t>(j), j);
  // The last of these, w122, ends at 854560, ahead of the pause that is reported from 860000 to
  // 880000 and cut at 870000.
  for (int j = 60; j <= 122; ++j) say_at(480000 + 6000 * static_cast<uint64_t>(j - 60), j);
  // The number jumps from 122 to 130, so the word of the final chunk is easy to tell from the run
  // before it.
  say_at(890000, 130);
  RecordingChunks chunks(48000, false, false);
  chunks.begin(kRec);
  // No pause is reported by sample 500000, past the 30 s limit, so the cut falls at 480000 by
  // force.
  ASSERT_TRUE(chunks.observe(kRec, 500000, 0).ok());
  ASSERT_TRUE(chunks.observe(kRec, 880000, 20000).ok());
  ASSERT_EQ(chunks.queued().size(), 2u);
  // A forced start is what makes chunk 1 reach back into chunk 0. Without it no words would repeat
  // and the test would prove nothing.
  ASSERT_TRUE(chunks.queued()[1].head_forced);
  ChunkDecodeStats stats;
  auto out = chunks.assemble_stop_with_stats_and_tail_trim(kRec, pcm, std::nullopt, "", 1.0f, model, "en",
                                                           1024, stats, 0, TailTrimMode::Off);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  std::string want;
  for (int j = 0; j <= 122; ++j) want += "w" + std::to_string(j) + " ";
  // Each word must appear once. A missed overlap would show as a second "w58 w59" ahead of w60.
  EXPECT_EQ(out->text, want + "w130");
  // Once when chunk 1 completed, once more in its merged reading.
  EXPECT_EQ(chunks.overlap_dedups(), 2u);
  EXPECT_EQ(chunks.stop_merges(), 1u);
  ASSERT_EQ(chunks.finalized().size(), 2u);
  // The stored chunk text has to be free of the repeated words too, not only the assembled result.
  EXPECT_TRUE(chunks.finalized()[1].text.starts_with("w60 ")) << chunks.finalized()[1].text;
}

TEST(RefineStopMergeOverlap, MergedReadingCompletesTheWordTheCutSplit) {
  // Chunk 0 is cut by force at 30 s through a word; chunk 1, read empty in the background, ends
  // in a short pause; the few words after it merge back into chunk 1, so the merged reading is
  // the first to read the overlap second and the split word whole.
  struct Row {
    size_t fragment;
    size_t overlap;
  };
  for (const Row& row : std::vector<Row>{{1, 3}, {2, 2}, {3, 5}}) {
    SCOPED_TRACE(::testing::Message()
                 << row.fragment << "-character fragment, " << row.overlap << "-word overlap");
    testing::ForcedCutSpeech speech = testing::forced_cut_speech(row.fragment, row.overlap, 480000, 0);
    // Adds words at the same pace until the speech passes 860000. The start of the last word is
    // its end less one word block, and the next word begins one pace after that.
    while (speech.speech_end < 860000)
      speech.say_at(speech.speech_end - testing::kCutWordBlock + speech.pace);
    // The 9000 samples of silence end here, and the same length is reported below, so the second
    // cut falls inside this pause.
    const uint64_t paused_at = speech.speech_end + 9000;
    for (int k = 0; k < 10; ++k) speech.say_at(paused_at + 640 + static_cast<uint64_t>(k) * speech.pace);
    FakeCohereBackend model(speech.reader());

    RecordingChunks chunks(48000, false, false);
    chunks.begin(kRec);
    ASSERT_TRUE(chunks.observe(kRec, 500000, 0).ok());
    ASSERT_TRUE(chunks.observe(kRec, paused_at, 9000).ok());
    ASSERT_EQ(chunks.queued().size(), 2u);
    // Takes both jobs off the queue as a background decoder would, so that the stop finds no head
    // work left and decodes only what it plans itself.
    const ChunkJob job0 = *chunks.pop_front();
    const ChunkJob job1 = *chunks.pop_front();
    ASSERT_TRUE(job0.tail_forced);
    const std::string read0 = speech.reader().read(std::span<const int16_t>(speech.pcm).first(job0.end));
    // Checks the setup: the reading up to the forced cut must end in a fragment of the row's
    // length.
    ASSERT_EQ(words(read0).back().text.size(), row.fragment) << read0;
    ASSERT_TRUE(chunks.complete(kRec, DecodedChunk{read0, job0, 1, job0.start, job0.end, false}).ok());
    // An empty reading gives nothing to compare with chunk 0, so the overlap and the split word
    // are still open when the stop begins.
    ASSERT_TRUE(chunks.complete(kRec, DecodedChunk{"", job1, 0, job1.start, job1.end, true}).ok());

    ChunkDecodeStats stats;
    auto out = chunks.assemble_stop_with_stats_and_tail_trim(kRec, speech.pcm, std::nullopt, "", 1.0f, model,
                                                             "en", 1024, stats, 0, TailTrimMode::Off);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->text, testing::spoken_text(speech.spoken));
    EXPECT_EQ(chunks.stop_merges(), 1u);
    // No revision of chunk 0, which is no longer the last chunk: the merge that puts chunk 1's
    // text back replaces the fragment at the end of chunk 0 with the completed word too.
    EXPECT_EQ(chunks.seam_revisions(), 0u);
    const std::vector<ChunkEvent>& log = chunks.event_log();
    // Two finished chunks and then the merge. A separate revision of chunk 0 would have made a
    // fourth entry.
    ASSERT_EQ(log.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<ChunksMerged>(log[2]));
    const ChunksMerged& merge = std::get<ChunksMerged>(log[2]);
    const std::string& text0 = chunks.finalized()[0].text;
    // Looks at chunk 0 after the stop: its last word must now have the full length in place of the
    // fragment.
    const WordSpan completed = words(text0).back();
    EXPECT_EQ(completed.text.size(), testing::kCutWordChars);
    EXPECT_EQ(merge.chunk_idx, 1u);
    // Chunk 0 opens the text, so an offset in its own text is also an offset in the joined text.
    EXPECT_EQ(merge.replace_from_byte, completed.start);
    // The replacement reaches back over the chunk border and starts with the completed word, while
    // merged_text, checked next, holds chunk 1 alone.
    EXPECT_EQ(merge.replacement_text, completed.text + " " + chunks.finalized()[1].text);
    EXPECT_EQ(merge.merged_text, chunks.finalized()[1].text);
  }
}

TEST_F(RefineStopChunks, EverythingDecodedInTheBackgroundAssemblesFromTheLedger) {
  // A final length of 0 leaves nothing after the last cut, so the stop has no final chunk to plan.
  record(2, 0);
  for (int k = 0; k < 2; ++k) {
    const ChunkJob job = *chunks_.pop_front();
    ASSERT_TRUE(chunks_.complete(kRec, DecodedChunk{kWords[k], job, 1, job.start, job.end, false}).ok());
  }
  auto out = stop("", std::nullopt, TailTrimMode::Shadow);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->text, "alpha bravo");
  // The text comes from the stored chunks alone, without a call to the model.
  EXPECT_TRUE(model_->calls().empty());
  EXPECT_TRUE(stats_.completions.empty());
  // The trim report is present even though there was nothing to trim, and it carries the reason.
  ASSERT_TRUE(stats_.tail_trim.has_value());
  EXPECT_EQ((*stats_.tail_trim)["reason"], "no_final_job");
}

TEST_F(RefineStopChunks, Errors) {
  struct Row {
    std::string name;
    std::function<void(RefineStopChunks&)> arrange;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"another recording", [](RefineStopChunks& t) { t.chunks_.begin(kRec + 1); },
       "chunk state belongs to another recording"},
      {"invalidated", [](RefineStopChunks& t) { t.chunks_.invalidate(); },
       "chunk final state was invalidated"},
      {"batch failure", [](RefineStopChunks& t) { t.model_->fail_reading(0, "engine broke"); },
       "Cohere chunk batch decode failed: engine broke"},
      {"batch too short", [](RefineStopChunks& t) { t.model_->skew_batches(-1); },
       "Cohere batch returned too few chunks"},
      {"batch too long", [](RefineStopChunks& t) { t.model_->skew_batches(1); },
       "Cohere batch returned too many chunks"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model_ = std::make_unique<FakeCohereBackend>(reader());
    // Two head jobs with parallel decoding on take the batch path, which the last three rows need
    // for their errors.
    record(2, kChunk, true);
    say(2 * kChunk + 100000, 11, kWord);
    // Runs after the new model and the recording are in place. Any earlier, record would start
    // kRec again and undo the first two rows, and the planned failure would sit on the discarded
    // model.
    row.arrange(*this);
    auto out = stop();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), row.want);
  }
}

TEST_F(RefineStopChunks, ErrorLeavesCompletedChunksFinalized) {
  record(2, kChunk);
  say(2 * kChunk + 100000, 11, kWord);
  // Reading 1 is the second head chunk, as the jobs go one by one from 0 here.
  model_->fail_reading(1, "engine broke");
  auto out = stop();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "Cohere chunk decode failed: engine broke");
  // A failed stop keeps what was finished before the failure, so chunk 0 stays in the list and in
  // the stats although no text is returned.
  ASSERT_EQ(chunks_.finalized().size(), 1u);
  EXPECT_EQ(chunks_.finalized()[0].text, "alpha");
  EXPECT_EQ(stats_.completions.size(), 1u);
}

ChunkFinalized finalized(uint32_t idx, std::string text) {
  // Sets only the index and the text, which are enough for the replay rows below; the other fields
  // keep their defaults.
  ChunkFinalized f;
  f.chunk_idx = idx;
  f.text = std::move(text);
  return f;
}

TEST(RefineStopReplay, RebuildsTheTextOrRefuses) {
  struct Row {
    std::string name;
    std::vector<ChunkEvent> log;
    std::string want;  // the text, or "error: <message>"
  };
  // Offsets count bytes of the whole text so far. In the merge row "a b" keeps 1 byte and gains "
  // b c", giving "a b c". In the row that starts in the chunk before, "a s b" keeps "a " and gains
  // "sedilo b c". Bytes 0 and 1 form the first accented letter, so offset 1 is refused, as is 3 in
  // the two bytes of "ab".
  const std::vector<Row> rows = {
      {"empty log", {}, ""},
      {"chunks joined, empty ones skipped",
       {finalized(0, "a b"), finalized(1, ""), finalized(2, "c")},
       "a b c"},
      {"seam revision of the last chunk",
       {finalized(0, "hel"), ChunkSeamRevision{0, 1, "hello", 0, "hello"}, finalized(1, "world")},
       "hello world"},
      {"merge", {finalized(0, "a"), finalized(1, "b"), ChunksMerged{1, "b c", 1, " b c"}}, "a b c"},
      {"unordered", {finalized(1, "a")}, "error: chunk event replay is unordered"},
      {"revision before any chunk",
       {ChunkSeamRevision{0, 1, "x", 0, "x"}},
       "error: seam revision target is not the last chunk"},
      {"revision of an older chunk",
       {finalized(0, "a"), finalized(1, "b"), ChunkSeamRevision{0, 1, "x", 0, "x"}},
       "error: seam revision target is not the last chunk"},
      {"revision of the chunk before a merged one, then its merge",
       {finalized(0, "a s"), finalized(1, "b"), ChunkSeamRevision{0, 1, "sedilo", 2, "sedilo"},
        ChunksMerged{1, "b c", 8, " b c"}},
       "error: seam revision target is not the last chunk"},
      {"merge whose replacement starts in the chunk before",
       {finalized(0, "a s"), finalized(1, "b"), ChunksMerged{1, "b c", 2, "sedilo b c"}},
       "a sedilo b c"},
      {"revision of the chunk before the last without a merge",
       {finalized(0, "a s"), finalized(1, "b"), ChunkSeamRevision{0, 1, "sedilo", 2, "sedilo"},
        finalized(2, "c")},
       "error: seam revision target is not the last chunk"},
      {"merge of an older chunk",
       {finalized(0, "a"), finalized(1, "b"), ChunksMerged{0, "x", 0, "x"}},
       "error: merge target is not the last chunk"},
      {"offset inside a character",
       {finalized(0, "\xc3\xa9t\xc3\xa9"), ChunksMerged{0, "x", 1, "x"}},
       "error: chunk replacement offset is not a source UTF-8 boundary"},
      {"offset past the text",
       {finalized(0, "ab"), ChunksMerged{0, "x", 3, "x"}},
       "error: chunk replacement offset is not a source UTF-8 boundary"},
      {"invalidated",
       {finalized(0, "a"), ChunksInvalidated{"x"}},
       "error: cannot replay invalidated chunk events"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = replay_chunk_events(row.log);
    // Folds text and error into one string, so a row that fails with the wrong message is caught
    // as well as one that wrongly succeeds.
    EXPECT_EQ(out.ok() ? *out : "error: " + out.error().to_string(), row.want);
  }
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
