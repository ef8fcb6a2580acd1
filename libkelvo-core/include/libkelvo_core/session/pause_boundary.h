// Pause boundaries. A pause commit (`force` and `pause`) flushes what the live streaming buffer
// still holds into one pause-flush job, so the words before the pause are decoded at once. With
// `reset_after_pause` the pause also closes the draft segment on both sides of the decode
// queue: the partial jobs still queued for the closed segment are folded into the flush, and
// any draft output for those commits must never reach the application.
//
// Thread safety: RealtimePauseBoundaryState is written by the session loop and read by the
// decode worker; each of its two maps has its own mutex and no call holds both. Everything
// else here runs on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/result.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/session/activity_timestamps.h"
#include "libkelvo_core/session/decode_worker_state.h"
#include "libkelvo_core/session/draft_decode_job.h"
#include "libkelvo_core/session/draft_decode_queue.h"
#include "libkelvo_core/session/draft_line.h"
#include "libkelvo_core/session/held_tail.h"
#include "libkelvo_core/session/metric_lines.h"
#include "libkelvo_core/session/pause_boundary_debug.h"
#include "libkelvo_core/session/realtime_session.h"

namespace libkelvo_core::session {

// Per-session record of boundaries and of the jobs they replaced. Entries live for the whole
// session; a new recording has a new id, so old entries stop matching.
class RealtimePauseBoundaryState {
 public:
  // Keeps the larger of the stored and the given commit index.
  void note_boundary(uint64_t recording_id, uint64_t commit_index);
  void note_replaced_jobs(uint64_t recording_id, std::span<const DraftDecodeJob> jobs);
  // True for a partial job whose commit lies at or before its recording's boundary and that a
  // boundary replaced; never for a final or a pause-flush job.
  bool should_drop_pre_boundary_output(const DraftDecodeJob& job) const;

  std::optional<uint64_t> boundary(uint64_t recording_id) const;

 private:
  mutable std::mutex boundary_mu_;
  std::unordered_map<uint64_t, uint64_t> boundary_commit_by_recording_;  // guarded by boundary_mu_
  mutable std::mutex replaced_mu_;
  std::unordered_map<uint64_t, std::unordered_set<uint64_t>> replaced_commits_by_recording_;  // guarded by replaced_mu_
};

struct NonFinalCommitAudio {
  std::vector<int16_t> audio;
  uint64_t tail_drained_samples = 0;
  uint64_t mirror_discarded_samples = 0;
  uint64_t right_pad_samples = 0;
};

struct NonFinalAudioRequest {
  uint64_t left_pad_tokens = 0;
  uint64_t right_pad_tokens = 0;
  uint64_t min_feed_tokens = 0;
  bool wants_realtime_ingest = false;
  bool partial_wanted = false;
  bool pause = false;            // already combined with "voice heard"
  bool right_pad_flush = false;  // likewise
};

// The audio of a non-final commit from the session's live buffer (the realtime buffer when the
// backend wants realtime ingest, else the plain one). A pause drains the live buffer and clears
// the other buffer's pending samples.
NonFinalCommitAudio take_non_final_audio_for_commit(RealtimeSession& session, const NonFinalAudioRequest& request);

// Puts the replaced jobs' audio (ingest audio, then audio, job by job) in front of the flush
// chunk; returns the number of samples put there (0 leaves `audio` untouched).
uint64_t prepend_pre_boundary_audio_to_pause_flush(std::vector<int16_t>& audio, std::span<const DraftDecodeJob> replaced);

// Session side of a boundary with reset: seals the stretch of the session's activity state
// (when it keeps one), resets the refined producer and starts the segment's bookkeeping afresh.
// `commit_count` and `recording_id` are kept, so commit indexes keep rising across a boundary.
void reset_draft_segment_after_pause_boundary(RealtimeSession& session, std::atomic<bool>& first_delta_emitted,
                                              ActivityTimestampState* activity = nullptr);

// Worker side of a boundary with reset, after the flush job's metric lines: a new draft line
// segment (the held word dropped, its generation bumped, the display-reset time kept), new
// segment counters and metrics (the slow-decode mark and the settings kept).
void reset_worker_segment_after_pause_boundary(DraftDecodeWorkerState& state,
                                               std::atomic<bool>& first_delta_emitted);

// Admission of a pause commit (under the queue lock). On refusal `stop_pending` and
// `reread_cancel` are set back to false and the commit fails.
kelvo::Status admit_pause_commit(const DraftDecodeQueue& queue, SessionSharedFlags& flags, uint64_t recording_id,
                                 bool reset_after_pause, uint64_t commit_index);

// With reset_after_pause: takes the queued partial jobs of the recording at or before the
// commit out of the queue and notes them and the boundary.
std::vector<DraftDecodeJob> replace_jobs_before_pause_boundary(DraftDecodeQueue& queue,
                                                               RealtimePauseBoundaryState& boundaries,
                                                               uint64_t recording_id, uint64_t commit_index);

// The pause-flush debug record of a flush job. `replaced_jobs` counts the queued jobs the
// boundary replaced ("pauseBoundaryDroppedJobs").
PauseBoundaryDebug pause_boundary_debug_for_job(uint64_t right_pad_samples, uint64_t replaced_jobs,
                                                bool reset_after_pause);

// The commits that a boundary's replaced jobs stand for: each job, and the commits it had
// itself absorbed without an answer of their own (the flush job's replaced_commits). The
// flush's answer accounts for all of them.
uint64_t replaced_commit_count(std::span<const DraftDecodeJob> replaced);

struct PauseFlushDebugRecord {
  uint64_t commit_index = 0;
  uint64_t audio_samples_total = 0;
  uint64_t safe_total_tokens = 0;
  uint64_t tail_drained_samples = 0;
  uint64_t mirror_discarded_samples = 0;
  PauseBoundaryDebug boundary;
  bool batch_mode = false;
};

// The record of the direct answer to a pause commit that produced no audio.
kelvo::Json pause_flush_debug_response(const std::string& model_id, const PauseFlushDebugRecord& record);
// Builds, checks and emits it as an ordinary response.
kelvo::Status send_pause_flush_debug_response(events::EventSink& sink, const std::string& model_id,
                                              const PauseFlushDebugRecord& record);

// Pause keys of the worker's session debug object; set-or-replace (an existing key keeps its
// place). The flush keys are set only for a pause-flush job.
void add_pause_boundary_session_debug(kelvo::Json& debug, const PauseBoundaryDebug& boundary);
void add_pause_flush_session_debug(kelvo::Json& debug, const DraftDecodeJob& job, const PauseBoundaryDebug& boundary);
void add_pause_flush_held_tail_session_debug(kelvo::Json& debug, const DraftDecodeJob& job,
                                             const DraftDecodeWorkerState& state);
// `pauseBoundaryReplacedCommits` of a job that carries commits without an answer of their own
// (replaced_commits > 0): a flush, a job that took over a coalesced flush's commits in the
// queue, a dropped answer. An application counts each commit once, by its own answer or in
// this figure of the answer that stands for it. Nothing otherwise.
void add_replaced_commits_session_debug(kelvo::Json& debug, const DraftDecodeJob& job);

}  // namespace libkelvo_core::session
