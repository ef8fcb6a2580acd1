/*
 * Holds the chunk state of one recording, from planned jobs to finished text. begin sets up a
 * planner, observe and finish_plan queue its jobs, pop_front hands them out, and complete takes
 * the decoded results back in index order. Where a forced cut made two chunks share audio,
 * complete removes the repeated words and may rewrite the last word of the previous chunk. Each
 * change is recorded as an event whose byte offsets refer to the joined text, so joining and
 * offset arithmetic must agree. After invalidate, planning and completing fail until begin or a
 * matching cancel resets the state.
 */
#include "libkelvo_core/refined_chunk/recording_chunks.h"

#include <algorithm>
#include <limits>

#include "kelvo/utf8.h"
#include "libkelvo_core/refined_chunk/unicode.h"

namespace libkelvo_core::refined_chunk {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

void sat_inc(uint64_t& counter) {
  if (counter != kMax) ++counter;
}

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Returns nullopt on overflow, so a caller can choose between giving up and saturating.
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

uint64_t sat_mul(uint64_t a, uint64_t b) { return checked_mul(a, b).value_or(kMax); }

double seconds(uint64_t samples) { return static_cast<double>(samples) / 16000.0; }

}  // namespace

kelvo::Result<DecodedChunk> decoded_from_reading(const PreparedChunk& prepared,
                                                 const std::optional<std::string>& reading) {
  DecodedChunk out{{}, prepared.job, prepared.active_samples, prepared.kept_start, prepared.kept_end, prepared.silent};
  // For a silent chunk the reading is not looked at, so callers may pass nullopt.
  if (prepared.silent) {
    out.active_samples = 0;
    return out;
  }
  if (!reading) return kelvo::Error::msg("Cohere returned no final chunk");
  out.text = std::string(trim_white_space(kelvo::utf8_lossy(*reading)));
  // Empty text is accepted only when no voice evidence covered the chunk and no window in it was
  // active. In other cases the missing words are reported as a failure, not stored as silence.
  if (out.text.empty() && !(prepared.verdict == VoiceVerdict::kUncovered && prepared.active_samples == 0)) {
    return kelvo::Error::msg("Cohere returned empty text for a non-silent chunk");
  }
  return out;
}

std::string join_texts(const std::vector<FinalizedChunk>& chunks) {
  std::vector<std::string_view> texts;
  texts.reserve(chunks.size());
  for (const auto& c : chunks) texts.push_back(c.text);
  return join_text_list(texts);
}

std::string PromotionSnapshot::seam_safe_last_text() const {
  const std::vector<WordSpan> ws = words(last_text);
  // Leaves out the last word, which a later seam revision may still replace: "We went home today"
  // gives "We went home". One or two words give an empty string.
  if (ws.size() <= 2) return {};
  return std::string(trim_white_space_end(std::string_view(last_text).substr(0, ws[ws.size() - 2].end)));
}

// Finds how many leading words of `text` repeat the end of `previous`. Speaking rate first limits
// how many words the shared audio can hold; then a strict pass and a looser pass compare the tail
// of one with the head of the other. With no match the trimmed text comes back with a count of 0.
OverlapDrop drop_overlap(const FinalizedChunk& previous, const DecodedChunk& next, std::string_view text) {
  OverlapDrop none{std::string(trim_white_space(text)), 0, std::nullopt};
  const uint64_t overlap = next.job.head_overlap;
  // At least 1, because it becomes a divisor below.
  const uint64_t p = std::max<uint64_t>(sat_sub(previous.kept_end, previous.kept_start), 1);
  const std::vector<WordSpan> pw = words(previous.text);
  const std::vector<WordSpan> tw = words(text);
  const uint64_t n_p = pw.size();
  const uint64_t n_t = tw.size();

  // The words `previous` spends on `overlap` samples at its own rate, times 1.5, rounded up.
  const uint64_t numerator = sat_mul(sat_mul(3, n_p), overlap);
  const uint64_t denominator = sat_mul(2, p);
  // For 10 words in 160000 samples and an overlap of 16000, this is 480000 / 320000, rounded up to
  // 2.
  const uint64_t expected = numerator / denominator + (numerator % denominator != 0 ? 1 : 0);

  // Only a reading denser in words per sample of new audio than `previous` repeats words.
  const uint64_t fresh = sat_sub(sat_sub(next.kept_end, next.kept_start), overlap);
  const std::optional<uint64_t> previous_density = checked_mul(n_p, fresh);
  if (!previous_density) return none;
  // Compares n_t / fresh with n_p / p by cross-multiplying, which avoids dividing by zero when
  // nothing is fresh. With 10 previous words in 160000 samples and 80000 fresh ones, 5 new words
  // only equal the rate and return here, while 6 go on.
  if (!(sat_mul(n_t, p) > *previous_density)) return none;

  const uint64_t m = std::min({expected, n_p, n_t});
  // A single shared word is too weak as evidence. The test also guarantees that both word lists
  // are non-empty for the indexing below.
  if (m <= 1) return none;
  const uint64_t longest = std::min<uint64_t>(m, 6);
  // A forced cut leaves a fragment of the word it split as `previous`'s last word; the same word
  // read whole in its place may differ in a match of any length.
  auto completes_split = [&](uint64_t k) {
    return previous.job.tail_forced && completes_cut_word(pw.back().text, tw[k - 1].text);
  };
  auto dropped = [&](uint64_t k, bool split) {
    OverlapDrop out{drop_prefix_words(text, k), k, std::nullopt};
    // The span holds offsets into the `text` passed in, not into the shortened copy in `out`.
    if (split) out.split_word = tw[k - 1];
    return out;
  };
  // The shortest match wins. For "to the market" followed by "the market was", k = 2 lines up "the
  // market" and leaves "was".
  for (uint64_t k = 2; k <= longest; ++k) {
    uint64_t mismatches = 0;
    std::optional<uint64_t> mismatch_at;
    for (uint64_t i = 0; i < k; ++i) {
      if (pw[n_p - k + i].text != tw[i].text) {
        ++mismatches;
        mismatch_at = i;
      }
    }
    const bool split = mismatches == 1 && *mismatch_at == k - 1 && completes_split(k);
    // Two or three words must agree fully, apart from a split last word; from four words on, one
    // misread word is tolerated at any position.
    if (!split && mismatches > (k >= 4 ? 1u : 0u)) continue;
    return dropped(k, split);
  }
  // The overlap second mostly begins inside a word, which the next reading writes as a fragment
  // of its end or misreads. Only when nothing else matched, that first word may differ too
  // (besides the split word), with at least one word read alike or the fragment as evidence.
  for (uint64_t k = 2; k <= longest; ++k) {
    const WordSpan& lead = pw[n_p - k];
    // With equal first words this pass has nothing extra to excuse, and the strict pass has
    // already judged that length.
    if (lead.text == tw[0].text) continue;
    uint64_t alike = 0;
    bool split = false;
    bool other = false;
    for (uint64_t i = 1; i < k; ++i) {
      if (pw[n_p - k + i].text == tw[i].text) {
        ++alike;
      } else if (i == k - 1 && completes_split(k)) {
        split = true;
      } else {
        other = true;
      }
    }
    // For "we are going home" followed by "ing home now", k = 2 has "home" alike and drops both
    // words. With no word alike, only the split word matched, so the first word must be a visible
    // fragment like "ing" of "going".
    if (other || (alike == 0 && !ends_cut_word(lead.text, tw[0].text))) continue;
    return dropped(k, split);
  }
  return none;
}

void ChunkDecodeStats::note_completed(StopChunkCompletion completion) {
  sat_inc(completion.active_samples != 0 ? chunks_active : chunks_zero_active);
  completions.push_back(completion);
}

// Leaves recording_ and planner_ alone; begin and cancel set those themselves, together, before
// calling this.
void RecordingChunks::reset_state() {
  queued_.clear();
  finalized_.clear();
  pending_events_.clear();
  event_log_.clear();
  chunks_cut_ = 0;
  overlap_dedups_ = 0;
  seam_revisions_ = 0;
  stop_merges_ = 0;
  invalidated_ = false;
}

void RecordingChunks::begin(uint64_t id) {
  recording_ = id;
  planner_.emplace(id);
  reset_state();
}

void RecordingChunks::cancel(uint64_t id) {
  // A late cancel for an earlier recording is ignored and cannot wipe the current one.
  if (recording_ != id) return;
  recording_.reset();
  planner_.reset();
  reset_state();
}

kelvo::Status RecordingChunks::check_recording(uint64_t id) const {
  // An empty recording_ equals no id, so passing this check also means that planner_ is set, which
  // observe and finish_plan rely on.
  if (recording_ != id) return kelvo::Error::msg("chunk state belongs to another recording");
  return kelvo::ok_status();
}

kelvo::Result<std::vector<uint32_t>> RecordingChunks::observe(uint64_t id, uint64_t pcm_len, uint64_t quiet_len) {
  KELVO_TRY(check_recording(id));
  if (invalidated_) return kelvo::Error::msg("chunk final state was invalidated");
  return queue_jobs(planner_->observe(pcm_len, quiet_len));
}

kelvo::Result<std::vector<uint32_t>> RecordingChunks::finish_plan(uint64_t id, uint64_t pcm_len) {
  KELVO_TRY(check_recording(id));
  if (invalidated_) return kelvo::Error::msg("chunk final state was invalidated");
  return queue_jobs(planner_->finish(pcm_len));
}

kelvo::Result<std::vector<uint32_t>> RecordingChunks::queue_jobs(kelvo::Result<std::vector<ChunkJob>> jobs) {
  // A planner error queues nothing and leaves the cut counter unchanged.
  if (!jobs.ok()) return std::move(jobs).error();
  std::vector<uint32_t> indices;
  for (const ChunkJob& job : *jobs) {
    sat_inc(chunks_cut_);
    queued_.push_back(job);
    indices.push_back(job.chunk_idx);
  }
  return indices;
}

kelvo::Status RecordingChunks::requeue_front(uint64_t id, const ChunkJob& job) {
  KELVO_TRY(check_recording(id));
  if (job.recording != id) return kelvo::Error::msg("queued chunk belongs to another recording");
  // Goes to the front so that a job taken with pop_front keeps its place, since completions must
  // arrive in index order. It was counted when first queued and is not counted again.
  queued_.push_front(job);
  return kelvo::ok_status();
}

RecordingChunks::WordReplacement RecordingChunks::replace_last_word(size_t chunk, std::string_view word) {
  FinalizedChunk& previous = finalized_[chunk];
  // The chunk has words, so the joined text up to it ends with its text.
  const uint64_t chunk_from =
      join_texts(std::vector<FinalizedChunk>(finalized_.begin(), finalized_.begin() + chunk + 1)).size() -
      previous.text.size();
  const std::vector<WordSpan> pw = words(previous.text);
  // For a single word the replacement starts at 0 and so covers punctuation before it. complete
  // uses the same rule for seam_from_byte. Whatever follows the last word, such as a full stop, is
  // replaced as well.
  const uint64_t s = pw.size() == 1 ? 0 : pw.back().start;
  std::string revised = previous.text.substr(0, s);
  revised.append(word);
  revised = std::string(trim_white_space(revised));
  // With earlier text "Hello there" and this chunk "we reco", the joined text has 19 bytes, the
  // chunk starts at 12 and its last word at 3, so from_byte is 15. The clamp is for a blank word,
  // where trimming can leave `revised` shorter than `s` and substr would throw.
  WordReplacement out{chunk_from + s, revised.substr(std::min<size_t>(s, revised.size()))};
  previous.text = std::move(revised);
  return out;
}

void RecordingChunks::revise_last_word(size_t chunk, std::string revised_word) {
  // Reads the word through a view, so it has to run before the string is moved into the event
  // below.
  WordReplacement replaced = replace_last_word(chunk, revised_word);
  ChunkSeamRevision event;
  event.revises_chunk_idx = finalized_[chunk].job.chunk_idx;
  event.frozen_tail_word_count = 1;
  event.revised_tail_text = std::move(revised_word);
  event.replace_from_byte = replaced.from_byte;
  event.replacement_text = std::move(replaced.text);
  sat_inc(seam_revisions_);
  record_event(std::move(event));
}

kelvo::Status RecordingChunks::complete(uint64_t id, DecodedChunk decoded) {
  KELVO_TRY(check_recording(id));
  if (invalidated_) return kelvo::Error::msg("chunk final state was invalidated");
  if (decoded.job.recording != id) return kelvo::Error::msg("decoded chunk belongs to another recording");
  // Keeps each chunk's index equal to its position in finalized_. A repeated or skipped result is
  // refused before any state changes.
  if (decoded.job.chunk_idx != finalized_.size()) {
    return kelvo::Error::msg("chunk completions must be ordered and gap-free");
  }

  std::string text(trim_white_space(decoded.text));
  // Only a chunk that re-hears audio from before a forced cut can repeat words, and there must be
  // an earlier chunk to compare with.
  if (!text.empty() && decoded.job.head_forced && decoded.job.head_overlap > 0 && !finalized_.empty()) {
    const size_t previous = finalized_.size() - 1;
    OverlapDrop drop = drop_overlap(finalized_[previous], decoded, text);
    if (drop.dropped > 0) {
      sat_inc(overlap_dedups_);
      // The new reading completes the word the cut split.
      if (drop.split_word) {
        // The span indexes the full `text`, so the revision has to come before `text` is replaced
        // by the shortened version.
        revise_last_word(previous,
                         text.substr(drop.split_word->start, drop.split_word->end - drop.split_word->start));
      }
      text = std::move(drop.text);
    } else if (finalized_[previous].job.tail_forced) {
      const std::vector<WordSpan> pw = words(finalized_[previous].text);
      const std::vector<WordSpan> tw = words(text);
      // No repeated run was found, but the first new word may be a fuller reading of the cut one.
      // After "we reco", the text "record it" changes the previous chunk to "we record" and leaves
      // "it" for this one.
      if (!pw.empty() && !tw.empty() && seam_revision_accepts(pw.back().text, tw.front().text)) {
        // Copied out first, with any punctuation before the word, because the next statement
        // overwrites `text`.
        std::string revised_word(trim_white_space(std::string_view(text).substr(0, tw.front().end)));
        text = drop_prefix_words(text, 1);
        revise_last_word(previous, std::move(revised_word));
      }
    }
  }

  // Joined after a possible revision and before this chunk is added, so the offset below fits the
  // text as it now stands.
  const std::string joined = join_texts(finalized_);
  ChunkFinalized event;
  event.chunk_idx = decoded.job.chunk_idx;
  event.audio_start_s = seconds(decoded.job.start);
  event.audio_end_s = seconds(decoded.job.end);
  event.forced_cut = decoded.job.tail_forced;
  event.seam_open = decoded.job.tail_forced;
  if (decoded.job.tail_forced) {
    const std::vector<WordSpan> tw = words(text);
    if (!tw.empty()) {
      const uint64_t gap = !joined.empty() && !text.empty() ? 1 : 0;
      // Marks where the last word begins, the part a later revision may replace. After "Hello
      // there", the text "we reco" gives 11 + 1 + 3 = 15, the same offset replace_last_word
      // computes. Without words the field is left unset.
      event.seam_from_byte = joined.size() + gap + (tw.size() == 1 ? 0 : tw.back().start);
    }
  }
  event.text = text;
  record_event(std::move(event));
  // `text` is moved only here, after the event has taken its copy. A revision event for the
  // previous chunk is already recorded by then, so consumers see it before this chunk.
  finalized_.push_back(
      FinalizedChunk{std::move(text), decoded.job, decoded.active_samples, decoded.kept_start, decoded.kept_end});
  return kelvo::ok_status();
}

std::optional<PromotionSnapshot> RecordingChunks::promotion_snapshot() const {
  if (finalized_.empty()) return std::nullopt;
  const FinalizedChunk& last = finalized_.back();
  PromotionSnapshot snap;
  // The last chunk is kept apart from the prefix because its final word can still change.
  snap.prefix_text = join_texts(std::vector<FinalizedChunk>(finalized_.begin(), finalized_.end() - 1));
  snap.last_text = last.text;
  snap.last_end = last.job.end;
  snap.last_kept_len = sat_sub(last.kept_end, last.kept_start);
  snap.last_chunk_idx = last.job.chunk_idx;
  snap.last_tail_forced = last.job.tail_forced;
  return snap;
}

void RecordingChunks::record_event(ChunkEvent event) {
  // The log keeps a copy until the next reset, while the pending queue is drained by
  // pop_pending_event. The copy has to come before the move.
  event_log_.push_back(event);
  pending_events_.push_back(std::move(event));
}

std::optional<ChunkJob> RecordingChunks::pop_front() {
  if (queued_.empty()) return std::nullopt;
  ChunkJob job = queued_.front();
  queued_.pop_front();
  return job;
}

void RecordingChunks::invalidate() {
  // Finished text and recorded events stay readable; only jobs still waiting are dropped.
  invalidated_ = true;
  queued_.clear();
}

std::optional<ChunkEvent> RecordingChunks::pop_pending_event() {
  if (pending_events_.empty()) return std::nullopt;
  ChunkEvent event = std::move(pending_events_.front());
  pending_events_.pop_front();
  return event;
}

}  // namespace libkelvo_core::refined_chunk
