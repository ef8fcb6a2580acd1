// One decode request made by a commit. Built once by the ingest, moved through the decode
// queue to the decode worker, never copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/clock.h"
#include "libkelvo_core/session/activity_timestamps.h"
#include "libkelvo_core/session/pause_boundary_debug.h"
#include "libkelvo_core/session/silence_gap_tracker.h"

namespace libkelvo_core::session {

struct DraftDecodeJob {
  // Identity and order.
  uint64_t job_id = 0;  // given by the queue at push
  uint64_t recording_id = 0;
  uint64_t refined_recording_id = 0;
  uint64_t commit_index = 0;
  uint64_t partial_decode_seq = 0;
  bool final = false;
  bool pause_flush = false;
  bool reset_after_pause = false;
  bool decode_wanted = false;
  bool batch_mode = false;
  bool final_full_recording = false;

  // Audio, 16 kHz mono.
  std::vector<int16_t> audio;
  std::vector<int16_t> final_tail_audio;
  std::vector<int16_t> ingest_audio;

  // Decode parameters.
  uint64_t left_pad_tokens = 0;
  uint64_t right_pad_tokens = 0;
  uint64_t safe_total_tokens = 0;
  std::optional<uint64_t> max_new_tokens;
  std::optional<uint64_t> after_first_delta_cadence;
  std::optional<uint64_t> effective_after_first_delta_cadence;
  uint64_t every_n_cadence = 1;
  uint64_t partial_cadence = 1;
  bool partial_decode_enabled = true;
  bool streaming_encoder = true;
  bool wants_realtime_ingest = false;
  bool first_delta_seen = false;
  VoiceState voice_state = VoiceState::kNoEvidence;
  VoiceState final_tail_voice = VoiceState::kNoEvidence;  // kNoEvidence: not evaluated
  std::optional<std::string> language;
  std::string backend_name;

  // Timing (monotonic instants).
  kelvo::Clock::time_point enqueued_at{};
  kelvo::Clock::time_point arrived_at{};
  std::optional<kelvo::Clock::time_point> recording_first_audio_at;
  uint64_t ms_since_first_audio = 0;
  std::optional<uint64_t> commit_audio_ms;
  std::optional<uint64_t> wall_since_previous_commit_ms;
  std::optional<int64_t> commit_arrival_jitter_ms;
  std::optional<uint64_t> trace_first_append_ms;
  std::optional<uint64_t> trace_first_commit_ms;
  std::optional<uint64_t> trace_first_partial_ms;
  bool draft_metrics = false;

  // Reporting.
  uint64_t queue_depth_at_enqueue = 0;
  uint64_t max_queue_depth_at_enqueue = 0;
  uint64_t dropped_decode_jobs = 0;
  uint64_t audio_samples_total = 0;
  uint64_t raw_audio_buffered_samples = 0;
  uint64_t full_audio_buffered_samples = 0;
  uint64_t pause_tail_drained_samples = 0;
  uint64_t pause_mirror_discarded_samples = 0;
  PauseBoundaryDebug pause_boundary;
  // Commits without an answer of their own that this job's answer accounts for: the jobs a
  // pause boundary replaced with it, with the commits each of those stood for in turn, and what
  // it took over from a job it superseded in the queue ("pauseBoundaryReplacedCommits").
  uint64_t replaced_commits = 0;
  std::optional<std::string> vad_failure_stage;
  GapSnapshot gap_snapshot;
  std::optional<ActivityDoneRequest> activity_done;  // a final of a session with activity timestamps
  // The job left the queue and another job took its audio over (its buffers may be empty now).
  bool audio_taken_over = false;

  // The job carries audio, or carried audio that a newer job took over.
  bool has_any_audio() const { return !audio.empty() || !ingest_audio.empty() || audio_taken_over; }

  // Merges the audio of `older` (which left the queue in favour of `newer`) into `newer`,
  // keeping time order: older ingest, older audio, newer ingest, newer audio. A whole-recording
  // final (live) keeps its `audio` and takes the older audio as `ingest_audio`, so the draft
  // model's stream still hears every sample before the final decode; a batch final keeps its
  // own audio only. The merge reuses the older job's buffer, so a job that keeps absorbing the
  // evicted jobs of a fast client costs each push only the new audio; `older` is left with
  // `audio_taken_over` set.
  static void coalesce_audio_from_older(DraftDecodeJob& newer, DraftDecodeJob& older);
  // `older` left the queue in favour of `newer` and gets its own answer; the commits it stood
  // for without answers of their own (the jobs a pause boundary replaced with it) go over to
  // `newer`, whose answer then accounts for them.
  static void hand_over_replaced_commits(DraftDecodeJob& newer, DraftDecodeJob& older);
};

}  // namespace libkelvo_core::session
