/*
 * Ends a segment of a recording at a pause in the speech and starts the next one without starting
 * a new recording. For a pause with reset, the commit handler first asks for admission, then takes
 * the older queued jobs out, joins their audio to the pause job and, once that job is queued,
 * resets the session's segment state. RealtimePauseBoundaryState remembers, per recording, the
 * latest boundary and the commits that were replaced, so late output of those commits can be
 * recognised. Its two maps have a mutex each, and no method holds both at once. The remaining
 * functions report what happened as debug fields or as a direct response.
 */
#include "libkelvo_core/session/pause_boundary.h"

#include <algorithm>
#include <utility>

#include "libkelvo_core/session/responses.h"

namespace libkelvo_core::session {

using mlx_voxtral_realtime::streaming::kSamplesPerToken;

// The boundary of a recording only moves forward: noting commit 5 and then commit 3 leaves it at
// 5.
void RealtimePauseBoundaryState::note_boundary(uint64_t recording_id, uint64_t commit_index) {
  std::lock_guard<std::mutex> g(boundary_mu_);
  auto [it, inserted] = boundary_commit_by_recording_.try_emplace(recording_id, commit_index);
  if (!inserted) it->second = std::max(it->second, commit_index);
}

// An empty list returns early, before operator[] would create an empty set for the recording.
void RealtimePauseBoundaryState::note_replaced_jobs(uint64_t recording_id, std::span<const DraftDecodeJob> jobs) {
  if (jobs.empty()) return;
  std::lock_guard<std::mutex> g(replaced_mu_);
  auto& set = replaced_commits_by_recording_[recording_id];
  for (const auto& job : jobs) set.insert(job.commit_index);
}

// Returns a copy made under the lock, so the caller holds nothing that a later note_boundary could
// change.
std::optional<uint64_t> RealtimePauseBoundaryState::boundary(uint64_t recording_id) const {
  std::lock_guard<std::mutex> g(boundary_mu_);
  auto it = boundary_commit_by_recording_.find(recording_id);
  if (it == boundary_commit_by_recording_.end()) return std::nullopt;
  return it->second;
}

// True for a non-final, non-flush job whose commit was replaced by a boundary at or after it. With
// the boundary at 7 and commit 5 in the replaced set, commit 5 is dropped; commit 6 outside the
// set is kept, and so is commit 8. The boundary alone is not enough, because the audio of a job
// that was not replaced is not part of the pause job.
bool RealtimePauseBoundaryState::should_drop_pre_boundary_output(const DraftDecodeJob& job) const {
  if (job.final || job.pause_flush) return false;
  const std::optional<uint64_t> b = boundary(job.recording_id);
  // boundary() has released its mutex by the time replaced_mu_ is taken below. Keep it so, since
  // holding both would create a lock order that the other methods must follow.
  if (!b || job.commit_index > *b) return false;
  std::lock_guard<std::mutex> g(replaced_mu_);
  auto it = replaced_commits_by_recording_.find(job.recording_id);
  return it != replaced_commits_by_recording_.end() && it->second.contains(job.commit_index);
}

// Takes the audio for a pause or a partial decode from the buffer that feeds the backend in use.
// handle_append puts the same samples in both buffers; "live" is the one read here and "mirror"
// the other. With neither a pause nor a wanted partial, the result is empty and both buffers keep
// their samples.
NonFinalCommitAudio take_non_final_audio_for_commit(RealtimeSession& session, const NonFinalAudioRequest& request) {
  StreamingCommitState& live = request.wants_realtime_ingest ? session.realtime_commit_state : session.commit_state;
  StreamingCommitState& mirror = request.wants_realtime_ingest ? session.commit_state : session.realtime_commit_state;
  NonFinalCommitAudio out;
  if (request.pause) {
    // Read before the flush below, which takes samples out of the buffer.
    out.tail_drained_samples = live.pending.size();
    std::optional<std::vector<int16_t>> chunk =
        request.right_pad_flush
            ? live.take_final_flush_chunk_with_left_pad_if_needed(request.left_pad_tokens, request.right_pad_tokens)
            : live.take_pause_flush_chunk_with_left_pad_if_needed(request.left_pad_tokens);
    // Padding is reported only when the flush produced audio, so a pause with nothing to flush
    // shows 0.
    if (request.right_pad_flush && chunk && !chunk->empty()) {
      out.right_pad_samples = sat_mul(request.right_pad_tokens, kSamplesPerToken);
    }
    // The mirror holds samples that the flush has just covered. Left in place, they would be
    // joined to audio that comes after the pause.
    out.mirror_discarded_samples = mirror.pending.size();
    mirror.pending.clear();
    if (chunk) out.audio = std::move(*chunk);
  } else if (request.partial_wanted) {
    // With realtime ingest a single token is enough to feed; otherwise the configured minimum
    // applies.
    const uint64_t min_tokens = request.wants_realtime_ingest ? 1 : request.min_feed_tokens;
    if (auto chunk = live.take_next_token_aligned_chunk_with_min_tokens(request.left_pad_tokens, min_tokens)) {
      out.audio = std::move(*chunk);
    }
  }
  return out;
}

// Puts the audio of the replaced jobs in front of the pause audio, in the order of the list, so
// nothing said before the pause is lost with those jobs. Within a job, ingest_audio goes before
// audio. Jobs with 100 and 300 samples before a flush of 200 give 600 samples and a return value
// of 400. If the jobs hold no audio, the flush is left untouched and 0 is returned.
uint64_t prepend_pre_boundary_audio_to_pause_flush(std::vector<int16_t>& audio,
                                                   std::span<const DraftDecodeJob> replaced) {
  uint64_t count = 0;
  for (const auto& job : replaced) count = sat_add(count, sat_add(job.ingest_audio.size(), job.audio.size()));
  if (count == 0) return 0;
  std::vector<int16_t> joined;
  joined.reserve(static_cast<size_t>(std::min<uint64_t>(sat_add(count, audio.size()), SIZE_MAX)));
  for (const auto& job : replaced) {
    joined.insert(joined.end(), job.ingest_audio.begin(), job.ingest_audio.end());
    joined.insert(joined.end(), job.audio.begin(), job.audio.end());
  }
  joined.insert(joined.end(), audio.begin(), audio.end());
  audio = std::move(joined);
  return count;
}

// Clears what belongs to one segment but leaves recording_id and commit_count alone, so commit
// indexes keep rising within the recording and remain comparable with the stored boundary.
// reset_draft_recording_metrics_after_final_response is the fuller reset that changes those as
// well.
void reset_draft_segment_after_pause_boundary(RealtimeSession& s, std::atomic<bool>& first_delta_emitted,
                                              ActivityTimestampState* activity) {
  // Must come first: sealing needs the current evidence and sample count, and the end message
  // needs the current refined recording id, all of which are replaced further down.
  if (activity) {
    activity->seal_stretch(s.voice_evidence, s.recording_samples);
    s.send_refined(refined_control::ActivityContextEnd{s.refined_recording_id});
  }
  reset_refined_producer(s);
  s.recording_pcm.clear();
  s.append_samples.clear();
  s.recording_samples = 0;
  s.samples_since_commit = 0;
  s.commit_state = StreamingCommitState{};
  s.realtime_commit_state = StreamingCommitState{};
  s.partial_decode_seq = 0;
  s.recording_first_audio_at.reset();
  s.last_audio_commit_at.reset();
  s.gap_tracker.reset();
  reset_voice_evidence(s);
  s.trace_first_append_at.reset();
  s.trace_first_commit_at.reset();
  s.trace_first_partial_enqueued_at.reset();
  s.dropped_job_count = 0;
  first_delta_emitted.store(false, std::memory_order_relaxed);
}

// The worker's half of the reset. It clears first_delta_emitted as well, so a delta that the
// worker reported for the old segment does not count for the new one.
void reset_worker_segment_after_pause_boundary(DraftDecodeWorkerState& state,
                                               std::atomic<bool>& first_delta_emitted) {
  state.reset_line_for_segment();
  state.reset_segment_figures();
  first_delta_emitted.store(false, std::memory_order_relaxed);
}

// Refuses the pause when the queue cannot take it. handle_commit has raised both flags by then,
// and no pause job will follow to justify them, so a refusal lowers them before returning the
// error.
kelvo::Status admit_pause_commit(const DraftDecodeQueue& queue, SessionSharedFlags& flags, uint64_t recording_id,
                                 bool reset_after_pause, uint64_t commit_index) {
  if (queue.can_enqueue_priority_non_final(recording_id, reset_after_pause, commit_index)) return kelvo::ok_status();
  flags.stop_pending.store(false, std::memory_order_release);
  flags.reread_cancel.store(false, std::memory_order_release);
  return kelvo::Error::msg("realtime decode queue full for input pause boundary");
}

std::vector<DraftDecodeJob> replace_jobs_before_pause_boundary(DraftDecodeQueue& queue,
                                                               RealtimePauseBoundaryState& boundaries,
                                                               uint64_t recording_id, uint64_t commit_index) {
  std::vector<DraftDecodeJob> replaced = queue.take_non_final_at_or_before(recording_id, commit_index);
  // The replaced commits are recorded before the boundary is. In the other order, a check between
  // the two calls would see the new boundary without its commits and let old output through.
  boundaries.note_replaced_jobs(recording_id, replaced);
  boundaries.note_boundary(recording_id, commit_index);
  return replaced;
}

// The drop count and the reason are filled in for a boundary with reset only; the padding is
// reported either way.
PauseBoundaryDebug pause_boundary_debug_for_job(uint64_t right_pad_samples, uint64_t replaced_jobs,
                                                bool reset_after_pause) {
  PauseBoundaryDebug d;
  d.right_pad_samples = right_pad_samples;
  d.dropped_jobs = reset_after_pause ? replaced_jobs : 0;
  if (reset_after_pause) d.reset_reason = "pause_boundary";
  d.reset_applied = reset_after_pause;
  return d;
}

// Counts commits, not jobs, because a replaced job may itself stand for earlier ones: jobs with
// replaced_commits of 0 and 2 give 1 + 3 = 4.
uint64_t replaced_commit_count(std::span<const DraftDecodeJob> replaced) {
  uint64_t count = 0;
  for (const auto& job : replaced) count = sat_add(count, sat_add(1, job.replaced_commits));
  return count;
}

void add_pause_boundary_session_debug(kelvo::Json& debug, const PauseBoundaryDebug& boundary) {
  debug["pauseBoundaryResetApplied"] = boundary.reset_applied;
  debug["pauseRightPadSamples"] = boundary.right_pad_samples;
  debug["pauseBoundaryDroppedJobs"] = boundary.dropped_jobs;
  // Without a reason the key is left out, not set to null.
  if (boundary.reset_reason) debug["pauseBoundaryResetReason"] = *boundary.reset_reason;
}

void add_pause_flush_session_debug(kelvo::Json& debug, const DraftDecodeJob& job, const PauseBoundaryDebug& boundary) {
  if (!job.pause_flush) return;
  debug["pauseFlush"] = true;
  debug["pauseFlushCommitIndex"] = job.commit_index;
  debug["pauseTailDrainedSamples"] = job.pause_tail_drained_samples;
  debug["pauseMirrorDiscardedSamples"] = job.pause_mirror_discarded_samples;
  add_pause_boundary_session_debug(debug, boundary);
}

// Marks its figures with the source "worker", in contrast to the "unavailable" of
// pause_flush_debug_response, where no worker took part. An unset release delay is written as
// null.
void add_pause_flush_held_tail_session_debug(kelvo::Json& debug, const DraftDecodeJob& job,
                                             const DraftDecodeWorkerState& state) {
  if (!job.pause_flush) return;
  debug["pauseHeldTailPendingCount"] = state.held_tail_counters.held_tail_pending_count;
  debug["pauseHeldTailTimedReleaseCount"] = state.held_tail_counters.held_tail_timed_release_count;
  debug["pauseHeldTailReleaseDelayMs"] =
      state.held_tail_release_delay_ms ? kelvo::Json(*state.held_tail_release_delay_ms) : kelvo::Json();
  debug["pauseHeldTailMetricSource"] = "worker";
}

void add_replaced_commits_session_debug(kelvo::Json& debug, const DraftDecodeJob& job) {
  if (job.replaced_commits == 0) return;
  debug["pauseBoundaryReplacedCommits"] = job.replaced_commits;
}

// Builds the answer to a pause that creates no job. The queue figures and chunk_samples are
// constant zeros because nothing was queued or decoded, and "final" is false since the recording
// goes on. The commit index also serves as the number of commits seen, as the session counts
// commits from 1.
kelvo::Json pause_flush_debug_response(const std::string& model_id, const PauseFlushDebugRecord& record) {
  kelvo::Json debug = kelvo::Json::object();
  debug["mode"] = record.batch_mode ? "batch" : "live";
  debug["pauseFlush"] = true;
  debug["pauseFlushCommitIndex"] = record.commit_index;
  debug["pauseHeldTailMetricSource"] = "unavailable";
  debug["pauseTailDrainedSamples"] = record.tail_drained_samples;
  debug["pauseMirrorDiscardedSamples"] = record.mirror_discarded_samples;
  debug["decodeQueueDepth"] = 0;
  debug["maxDecodeQueueDepth"] = 0;
  debug["droppedDecodeJobs"] = 0;
  debug["audioSamplesTotal"] = record.audio_samples_total;
  debug["commitsSeen"] = record.commit_index;
  add_pause_boundary_session_debug(debug, record.boundary);

  kelvo::Json response = kelvo::Json::object();
  response["status"] = "completed";
  response["model"] = model_id;
  response["commit_index"] = record.commit_index;
  response["final"] = false;
  response["audio_samples_total"] = record.audio_samples_total;
  response["chunk_samples"] = 0;
  response["safe_total_tokens"] = record.safe_total_tokens;
  response["session_debug"] = std::move(debug);
  kelvo::Json v = kelvo::Json::object();
  v["type"] = "response.done";
  v["response"] = std::move(response);
  return v;
}

kelvo::Status send_pause_flush_debug_response(events::EventSink& sink, const std::string& model_id,
                                              const PauseFlushDebugRecord& record) {
  return emit_response_done(sink, pause_flush_debug_response(model_id, record));
}

}  // namespace libkelvo_core::session
