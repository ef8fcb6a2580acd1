// The chunk ledger of one recording: its planner, the planned chunks not yet decoded, the
// finalized chunk texts in order and the chunk events that tell the application how the
// refined transcript grows. Decoded chunks enter in strict order through `complete`, which
// drops words repeated in a forced cut's overlap and lets a chunk that completes a word cut
// in half revise the previous chunk's last word. Every event is recorded twice: in a queue
// still to be sent and in the recording's full log, which the stop replays as a proof.
//
// Byte offsets in events are offsets into the joined refined transcript (`join_texts` of the
// finalized chunks). Counters saturate. Not thread-safe: owned by the decode worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/backend.h"
#include "kelvo_vad/silero_vad.h"
#include "libkelvo_core/events/chunk_event.h"
#include "libkelvo_core/refined_chunk/chunk_planner.h"
#include "libkelvo_core/refined_chunk/chunk_prepare.h"
#include "libkelvo_core/refined_chunk/chunk_text.h"
#include "libkelvo_core/settings/modes.h"

namespace libkelvo_core::refined_chunk {

// A decoded chunk on its way into the ledger.
struct DecodedChunk {
  std::string text;
  ChunkJob job;
  uint64_t active_samples = 0;
  uint64_t kept_start = 0;
  uint64_t kept_end = 0;
  bool silent = false;
};

// A prepared chunk with the refined model's reading of it (absent: the model returned none).
// A silent chunk reads as empty text whatever the reading. Otherwise the reading is made valid
// UTF-8 (U+FFFD for invalid bytes) and trimmed; no reading fails with "Cohere returned no
// final chunk"; an empty one is the chunk's empty text when VAD did not cover the chunk and no
// window was active (nothing was said), else it fails with "Cohere returned empty text for a
// non-silent chunk".
kelvo::Result<DecodedChunk> decoded_from_reading(const PreparedChunk& prepared,
                                                 const std::optional<std::string>& reading);

struct FinalizedChunk {
  std::string text;  // trimmed
  ChunkJob job;
  uint64_t active_samples = 0;
  uint64_t kept_start = 0;
  uint64_t kept_end = 0;
};

// `join_texts` of the given chunks.
std::string join_texts(const std::vector<FinalizedChunk>& chunks);

// What of the finalized text may be certified: everything but the newest chunk, and the newest.
struct PromotionSnapshot {
  std::string prefix_text;  // join_texts of every finalized chunk but the newest
  std::string last_text;
  uint64_t last_end = 0;
  uint64_t last_kept_len = 0;
  uint32_t last_chunk_idx = 0;
  bool last_tail_forced = false;

  // The newest chunk's text up to the end of its second-to-last word (trailing white space
  // trimmed) when it has more than 2 words, else empty: the part a seam revision can no
  // longer change.
  std::string seam_safe_last_text() const;
};

// How many leading words of `text` (the reading of `next`) repeat the end of `previous`. A match
// of 2 or 3 words must be exact and one of 4 to 6 words may hold one mismatch; besides, when
// `previous` ends at a forced cut, a match of any length may differ in `previous`'s last word
// alone when the word read in its place completes it (`completes_cut_word`). The shortest
// such match wins. Only when there is none, a match may also differ in `text`'s first word,
// where the overlap began inside a word (a fragment of its end, or a misread), besides the
// split word, when another word of the match is read alike or that first word is a fragment
// of the end (`ends_cut_word`).
struct OverlapDrop {
  std::string text;  // `text` without the repeated words, or trimmed when none were dropped
  size_t dropped = 0;
  // At a forced cut, when the match differs in `previous`'s last word and the word of `text`
  // read in its place completes it: that word, which replaces the fragment.
  std::optional<WordSpan> split_word;
};
OverlapDrop drop_overlap(const FinalizedChunk& previous, const DecodedChunk& next, std::string_view text);

// One chunk completed during a stop.
struct StopChunkCompletion {
  uint64_t active_samples = 0;
  uint64_t decoded_samples = 0;  // kept_end - kept_start, 0 when negative
  uint32_t chunk_idx = 0;
  bool merged_back = false;
};

// The chunk layer's figures of one stop.
struct ChunkDecodeStats {
  std::optional<uint64_t> head_speech_windows;
  std::vector<StopChunkCompletion> completions;
  std::optional<kelvo::Json> tail_trim;
  std::chrono::nanoseconds drain{0};
  uint64_t chunks_active = 0;
  uint64_t chunks_zero_active = 0;

  void note_completed(StopChunkCompletion completion);
};

// The refined text of a whole recording, assembled at its stop.
struct StopAssembly {
  std::string text;
};

// A final chunk with fewer loud samples than this is read again together with the chunk
// before it, when the two fit in one model input of at most kMaxMergeSpanSamples.
inline constexpr uint64_t kMergeBackActiveLimit = 128000;
inline constexpr uint64_t kMaxMergeSpanSamples = 559840;
// Head chunks go to the model in batches of at most this many.
inline constexpr size_t kStopBatchSize = 4;

// Replays a recording's chunk event log from an empty text and returns the text the
// application holds. A seam revision or a merge targets the last finalized chunk. Errors:
// "chunk event replay is unordered", "seam revision target is not the last chunk", "merge
// target is not the last chunk", "chunk replacement offset is not a source UTF-8 boundary",
// "cannot replay invalidated chunk events".
kelvo::Result<std::string> replay_chunk_events(const std::vector<ChunkEvent>& log);

class RecordingChunks {
 public:
  RecordingChunks(uint64_t head_samples, bool parallel_stop_decode, bool head_discount_enabled)
      : head_samples_(head_samples),
        parallel_stop_decode_(parallel_stop_decode),
        head_discount_enabled_(head_discount_enabled) {}

  // Starts recording `id` afresh.
  void begin(uint64_t id);
  // Plans chunks from a new length and quiet run; returns the indices of the new jobs.
  kelvo::Result<std::vector<uint32_t>> observe(uint64_t id, uint64_t pcm_len, uint64_t quiet_len);
  // Ends the plan at a recording of `pcm_len` samples (ChunkPlanner::finish) and queues the
  // remaining jobs; returns their indices. Errors as `observe`.
  kelvo::Result<std::vector<uint32_t>> finish_plan(uint64_t id, uint64_t pcm_len);
  // Puts a job back at the front of the queue. Errors: "chunk state belongs to another
  // recording", "queued chunk belongs to another recording".
  kelvo::Status requeue_front(uint64_t id, const ChunkJob& job);
  // Returns to the idle state when `id` is the current recording (settings kept).
  void cancel(uint64_t id);
  // Accepts the next chunk's text. Checks everything first: a refused completion changes
  // nothing. Errors: "chunk state belongs to another recording", "chunk final state was
  // invalidated", "decoded chunk belongs to another recording", "chunk completions must be
  // ordered and gap-free".
  kelvo::Status complete(uint64_t id, DecodedChunk decoded);
  std::optional<PromotionSnapshot> promotion_snapshot() const;
  void record_event(ChunkEvent event);

  // The oldest queued job, taken off the queue.
  std::optional<ChunkJob> pop_front();
  // Marks the recording's chunk pass invalidated and empties the queue; `observe` and
  // `complete` refuse until the next `begin` or `cancel`.
  void invalidate();
  // The next pending event, taken off the queue.
  std::optional<ChunkEvent> pop_pending_event();

  // The stop of recording `id`: ends the plan at the whole `pcm`, runs the tail-trim valve on
  // the final job, decodes every queued chunk (the head jobs singly or, with parallel stop
  // decode and two or more of them, in batches of up to 4; then the final job, merged back
  // into the last finalized chunk when it is short), joins the chunk texts and proves the
  // result against the replayed event log. `stats` is filled as far as the assembly got;
  // chunks completed before an error stay finalized. The chunk events of the stop are left
  // pending for the caller to send.
  kelvo::Result<StopAssembly> assemble_stop_with_stats_and_tail_trim(
      uint64_t id, std::span<const int16_t> pcm, std::optional<std::span<const kelvo_vad::VoiceEvidence>> evidence,
      std::string_view solid_prefix, float rms_floor, kelvo_mlx_cohere::runtime::CohereBackend& runtime,
      std::string_view language, uint64_t max_tokens, ChunkDecodeStats& stats, uint64_t draft_horizon,
      TailTrimMode tail_trim_mode);

  std::optional<uint64_t> recording() const { return recording_; }
  const std::deque<ChunkJob>& queued() const { return queued_; }
  const std::vector<FinalizedChunk>& finalized() const { return finalized_; }
  const std::deque<ChunkEvent>& pending_events() const { return pending_events_; }
  const std::vector<ChunkEvent>& event_log() const { return event_log_; }
  const std::optional<ChunkPlanner>& planner() const { return planner_; }
  uint64_t chunks_cut() const { return chunks_cut_; }
  uint64_t overlap_dedups() const { return overlap_dedups_; }
  uint64_t seam_revisions() const { return seam_revisions_; }
  uint64_t stop_merges() const { return stop_merges_; }
  uint64_t head_samples() const { return head_samples_; }
  bool parallel_stop_decode() const { return parallel_stop_decode_; }
  bool head_discount_enabled() const { return head_discount_enabled_; }
  bool invalidated() const { return invalidated_; }

 private:
  kelvo::Status check_recording(uint64_t id) const;
  void reset_state();
  kelvo::Result<std::vector<uint32_t>> queue_jobs(kelvo::Result<std::vector<ChunkJob>> jobs);
  // Where an edit of the joined text begins, and the text from there on.
  struct WordReplacement {
    uint64_t from_byte = 0;
    std::string text;
  };
  // Replaces the last word of finalized chunk `chunk` (which has words) with `word`; returns the
  // byte of the joined text where that word begins and the chunk's revised text from there.
  WordReplacement replace_last_word(size_t chunk, std::string_view word);
  // Replaces the last word of finalized chunk `chunk` (which has words) with `revised_word`,
  // counts the revision and records its "chunk.seam_revision" event.
  void revise_last_word(size_t chunk, std::string revised_word);
  // The stop's merge-back of the final chunk into the last finalized one. When the merged
  // reading completes the word a forced cut split at the end of the chunk before, the merge's
  // "chunks.merged" replacement starts at that word and carries it whole (no seam revision).
  void merge_back(DecodedChunk merged, ChunkDecodeStats& stats);

  std::optional<uint64_t> recording_;
  std::deque<ChunkJob> queued_;
  std::vector<FinalizedChunk> finalized_;
  std::deque<ChunkEvent> pending_events_;
  std::vector<ChunkEvent> event_log_;
  std::optional<ChunkPlanner> planner_;
  uint64_t chunks_cut_ = 0;
  uint64_t overlap_dedups_ = 0;
  uint64_t seam_revisions_ = 0;
  uint64_t stop_merges_ = 0;
  // Settings, kept across begin and cancel.
  uint64_t head_samples_ = 0;
  bool parallel_stop_decode_ = false;
  bool head_discount_enabled_ = false;
  bool invalidated_ = false;
};

}  // namespace libkelvo_core::refined_chunk
