/*
 * Checks how a pause in the input closes one segment of a live recording and opens the next.
 * Queued partial jobs up to the pause commit are taken out and remembered, the live buffer is
 * drained into the flush audio, and session and worker state are cleared while the recording goes
 * on. RealtimePauseBoundaryState links these steps: it needs both the replaced jobs and the
 * boundary before it drops late output. The tests call the helpers separately on hand-built state,
 * and two of them compare debug JSON as exact text.
 */
#include "libkelvo_core/session/pause_boundary.h"

#include <gtest/gtest.h>

#include <memory>

#include "session_test_support.h"

namespace libkelvo_core::session {
namespace {

// With both flags left false this is an ordinary partial. It carries no audio and no pause
// counters; tests that need them fill them in afterwards.
DraftDecodeJob job_at(uint64_t recording, uint64_t commit, bool final = false, bool pause_flush = false) {
  DraftDecodeJob j;
  j.recording_id = recording;
  j.commit_index = commit;
  j.final = final;
  j.pause_flush = pause_flush;
  return j;
}

// A constant non-zero value lets a check tell real audio from the zeros used as padding.
std::vector<int16_t> samples(size_t n, int16_t v) { return std::vector<int16_t>(n, v); }

// A recording's boundary only rises: 5 stays when 3 arrives and later becomes 9. Recordings do not
// affect each other, and one without a boundary gives nullopt, not 0.
TEST(SessionFinalPauseBoundary, BoundaryKeepsTheLargestCommitOfItsRecording) {
  RealtimePauseBoundaryState s;
  s.note_boundary(1, 5);
  s.note_boundary(1, 3);  // lower: no change
  s.note_boundary(2, 2);
  EXPECT_EQ(s.boundary(1), 5u);
  s.note_boundary(1, 9);
  EXPECT_EQ(s.boundary(1), 9u);
  EXPECT_EQ(s.boundary(2), 2u);
  EXPECT_EQ(s.boundary(3), std::nullopt);
}

// Output is dropped only if three things hold at once: the job is a plain partial, its commit was
// replaced, and its recording has a boundary at or above that commit. In recording 1 commits 2 and
// 3 are replaced and the boundary is 4, so commit 3 is dropped. Commit 1 lies below 4 too but was
// not replaced, so its output stays.
TEST(SessionFinalPauseBoundary, DropDecisionTable) {
  RealtimePauseBoundaryState s;
  std::vector<DraftDecodeJob> replaced = {job_at(1, 2), job_at(1, 3)};
  s.note_replaced_jobs(1, replaced);
  s.note_boundary(1, 4);
  s.note_replaced_jobs(2, std::vector<DraftDecodeJob>{job_at(2, 1)});  // replaced but no boundary noted
  struct Row {
    const char* what;
    DraftDecodeJob job;
    bool drop;
  } rows[] = {
      {"replaced partial at or before the boundary", job_at(1, 3), true},
      {"final in the replaced set", job_at(1, 3, /*final=*/true), false},
      {"pause flush in the replaced set", job_at(1, 2, false, /*pause_flush=*/true), false},
      {"partial taken in before the boundary (not replaced)", job_at(1, 1), false},
      {"partial above the boundary", job_at(1, 5), false},
      {"recording without a boundary", job_at(2, 1), false},
      {"other recording", job_at(7, 2), false},
  };
  for (const auto& r : rows) EXPECT_EQ(s.should_drop_pre_boundary_output(r.job), r.drop) << r.what;
}

// realtime_commit_state is the live buffer and commit_state its mirror. A token is 1280 samples
// here, so the pads asked for in request() are 2560 zeros on the left and 3840 on the right.
class SessionFinalPauseAudio : public ::testing::Test {
 protected:
  RealtimeSession session_;
  // pause asks for everything pending, right_pad adds the closing zeros, and partial alone asks
  // for whole tokens. With none of them set, nothing is taken.
  NonFinalAudioRequest request(bool pause, bool right_pad, bool partial = false) {
    NonFinalAudioRequest r;
    r.left_pad_tokens = 2;
    r.right_pad_tokens = 3;
    r.min_feed_tokens = 3;
    r.wants_realtime_ingest = true;
    r.partial_wanted = partial;
    r.pause = pause;
    r.right_pad_flush = right_pad;
    return r;
  }
};

TEST_F(SessionFinalPauseAudio, PauseDrainsTheLiveBufferUnalignedAndClearsTheMirror) {
  session_.realtime_commit_state.push_audio(samples(3000, 7));
  // Filled to a different length than the live buffer, so that swapped counters would show: 3000
  // drained against 4500 discarded.
  session_.commit_state.push_audio(samples(4500, 7));
  NonFinalCommitAudio out = take_non_final_audio_for_commit(session_, request(true, false));
  EXPECT_EQ(out.tail_drained_samples, 3000u);
  EXPECT_EQ(out.mirror_discarded_samples, 4500u);
  EXPECT_EQ(out.right_pad_samples, 0u);
  // 2560 pad samples and 3000 of audio make 5560, which is no multiple of 1280: a plain pause
  // neither fills up nor holds back the last token.
  ASSERT_EQ(out.audio.size(), 2 * 1280 + 3000u);  // left pad in front, no alignment
  EXPECT_EQ(out.audio.front(), 0);
  EXPECT_EQ(out.audio.back(), 7);
  EXPECT_TRUE(session_.realtime_commit_state.pending.empty());
  EXPECT_TRUE(session_.commit_state.pending.empty());
  // The mirror keeps everything but its pending samples.
  EXPECT_TRUE(session_.commit_state.needs_left_pad);
  // Only real samples count as committed; the 2560 zeros of the left pad do not.
  EXPECT_EQ(session_.realtime_commit_state.committed, 3000u);
}

TEST_F(SessionFinalPauseAudio, RightPadFlushCases) {
  // Nothing pending and no chunk handed out yet: no chunk, no right pad.
  NonFinalCommitAudio none = take_non_final_audio_for_commit(session_, request(true, true));
  EXPECT_TRUE(none.audio.empty());
  EXPECT_EQ(none.right_pad_samples, 0u);
  // Once a chunk was handed out, the same commit gives right-pad zeros only.
  session_.realtime_commit_state.push_audio(samples(1280, 5));
  // Hands out one whole token together with its left pad. That uses up the pad, which is why the
  // later chunks in this test have none in front.
  ASSERT_TRUE(session_.realtime_commit_state.take_next_token_aligned_chunk_with_min_tokens(2, 1));
  NonFinalCommitAudio pad = take_non_final_audio_for_commit(session_, request(true, true));
  EXPECT_EQ(pad.audio, std::vector<int16_t>(3 * 1280, 0));
  EXPECT_EQ(pad.right_pad_samples, 3u * 1280);
  EXPECT_EQ(pad.tail_drained_samples, 0u);
  // With pending audio: zero-filled to a token, then the right pad.
  session_.realtime_commit_state.push_audio(samples(100, 5));
  NonFinalCommitAudio tail = take_non_final_audio_for_commit(session_, request(true, true));
  // The 100 samples are filled up to 1280 and followed by 3840 zeros, 5120 in all. The drained
  // count still reports the 100 real ones.
  EXPECT_EQ(tail.audio.size(), 1280u + 3 * 1280);
  EXPECT_EQ(tail.tail_drained_samples, 100u);
}

TEST_F(SessionFinalPauseAudio, PartialAndNeither) {
  session_.realtime_commit_state.push_audio(samples(3000, 4));
  session_.commit_state.push_audio(samples(3000, 4));
  NonFinalCommitAudio partial = take_non_final_audio_for_commit(session_, request(false, false, /*partial=*/true));
  // Of the 3000 samples two whole tokens, 2560, go out behind 2560 zeros of left pad. The other
  // 440 stay pending for a later commit and so do not count as drained.
  EXPECT_EQ(partial.audio.size(), 2 * 1280 + 2 * 1280u);
  EXPECT_EQ(partial.tail_drained_samples, 0u);
  EXPECT_EQ(partial.mirror_discarded_samples, 0u);
  EXPECT_EQ(session_.commit_state.pending.size(), 3000u);  // the mirror is untouched
  // Takes nothing, so the 440 samples left by the partial must still be there afterwards.
  NonFinalCommitAudio neither = take_non_final_audio_for_commit(session_, request(false, false));
  EXPECT_TRUE(neither.audio.empty());
  EXPECT_EQ(session_.realtime_commit_state.pending.size(), 3000u - 2 * 1280);
}

// The flush takes over the audio of the jobs it replaced, oldest first, so that no samples go
// missing or change order. Within a job ingest_audio goes ahead of audio. The result counts the
// samples added, here 1 + 2 + 1 = 4; jobs without audio give 0 and leave the flush as it was.
TEST(SessionFinalPauseBoundary, PrependPutsReplacedAudioInQueueOrderAheadOfTheFlush) {
  std::vector<int16_t> flush = {9, 9};
  std::vector<DraftDecodeJob> empty_jobs = {job_at(1, 1), job_at(1, 2)};
  EXPECT_EQ(prepend_pre_boundary_audio_to_pause_flush(flush, empty_jobs), 0u);
  EXPECT_EQ(flush, (std::vector<int16_t>{9, 9}));

  std::vector<DraftDecodeJob> jobs = {job_at(1, 1), job_at(1, 2)};
  jobs[0].ingest_audio = {1};
  jobs[0].audio = {2, 2};
  jobs[1].audio = {3};
  EXPECT_EQ(prepend_pre_boundary_audio_to_pause_flush(flush, jobs), 4u);
  EXPECT_EQ(flush, (std::vector<int16_t>{1, 2, 2, 3, 9, 9}));
}

// The recording goes on across a pause, so its id and commit_count survive; counting from 0 again
// would reuse commit indexes. What is measured from the start of a segment goes back to zero or
// empty.
TEST(SessionFinalPauseBoundary, SegmentResetKeepsCommitIndexesAndRecording) {
  RealtimeSession s;
  std::atomic<bool> first_delta{true};
  s.recording_id = 4;
  s.commit_count = 6;
  s.recording_samples = 5000;
  s.samples_since_commit = 100;
  s.recording_pcm = samples(5000, 1);
  s.partial_decode_seq = 3;
  s.dropped_job_count = 2;
  s.realtime_commit_state.push_audio(samples(200, 1));
  s.refined_recording_id = 10;
  s.refined_begin_sent = true;
  s.flags->stop_pending = true;
  // The optional holds a value, though only the epoch, so the has_value() check later can show
  // that the reset emptied it.
  s.recording_first_audio_at = kelvo::Clock::time_point{};
  s.trace_first_commit_at = kelvo::Clock::time_point{};
  reset_draft_segment_after_pause_boundary(s, first_delta);
  EXPECT_EQ(s.recording_id, 4u);
  EXPECT_EQ(s.commit_count, 6u);
  EXPECT_EQ(s.recording_samples, 0u);
  EXPECT_EQ(s.samples_since_commit, 0u);
  EXPECT_TRUE(s.recording_pcm.empty());
  EXPECT_EQ(s.partial_decode_seq, 0u);
  EXPECT_EQ(s.dropped_job_count, 0u);
  EXPECT_TRUE(s.realtime_commit_state.pending.empty());
  // The first chunk of the next segment gets a left pad again, as at the start of a recording.
  EXPECT_TRUE(s.realtime_commit_state.needs_left_pad);
  EXPECT_FALSE(s.recording_first_audio_at.has_value());
  EXPECT_FALSE(s.trace_first_commit_at.has_value());
  EXPECT_EQ(s.refined_recording_id, 11u);  // the refined producer starts a new recording
  EXPECT_FALSE(s.refined_begin_sent);
  EXPECT_FALSE(s.flags->stop_pending.load());
  EXPECT_FALSE(first_delta.load());
}

// What describes the segment is cleared, but what was learned about decode speed is kept, since a
// pause does not make a slow decoder faster.
TEST(SessionFinalPauseBoundary, WorkerSegmentResetKeepsTheSlowDecodeMark) {
  DraftDecodeWorkerState st;
  st.settings.held_tail_release_ms = 450;
  st.last_wire_text = "w1 w2";
  st.last_snapshot_text = "w1 w2";
  st.committed_sample_mark = 9000;
  st.held_tail_counters.held_tail_pending_count = 2;
  // A delay found at run time, which the reset clears, unlike held_tail_release_ms above, which is
  // a setting and keeps its 450.
  st.held_tail_release_delay_ms = 700;
  // Counts on from 4 to 5 instead of returning to 0, so a generation noted before the pause no
  // longer matches.
  st.held_tail_generation = 4;
  st.last_display_reset_at = kelvo::Clock::time_point{} + std::chrono::seconds(3);
  st.segment_first_commit_at = kelvo::Clock::time_point{};
  st.last_decode_done_at = kelvo::Clock::time_point{};
  st.last_decoded_commit = 6;
  st.max_decoded_commit_lag = 2;
  st.partial_decode_budget_tokens = 30;
  st.partial_decode_attempts = 5;
  st.metrics.aggregates.note(300, 40, 0.5, 320);
  st.metrics.first_delta.first_decode_start_ms = 90;
  st.metrics.first_delta.first_non_empty_delta_ms = 200;
  st.metrics.first_delta.no_visible_delta_attempts = 3;
  st.metrics.first_delta_metrics_logged = true;
  st.metrics.last_live_metrics_at = kelvo::Clock::time_point{};
  // At 16 kHz 1280 samples last 80 ms, so walls of 300, 400 and 500 ms are each too slow. This has
  // to happen before the reset: behind_run 3 and slow_decode_mark 5, the same number as the last
  // argument, must outlast it.
  for (uint64_t w : {300, 400, 500}) st.note_draft_decode_wall(w, 1280, 5);  // three behind real time
  std::atomic<bool> first_delta{true};
  reset_worker_segment_after_pause_boundary(st, first_delta);
  EXPECT_TRUE(st.last_wire_text.empty());
  EXPECT_TRUE(st.last_snapshot_text.empty());
  EXPECT_EQ(st.committed_sample_mark, 0u);
  EXPECT_EQ(st.held_tail_counters.held_tail_pending_count, 0u);
  EXPECT_FALSE(st.held_tail_release_delay_ms.has_value());
  EXPECT_EQ(st.held_tail_generation, 5u);
  // Unlike the other time points checked here this one must still be set; which time it holds is
  // not checked.
  EXPECT_TRUE(st.last_display_reset_at.has_value());
  EXPECT_FALSE(st.segment_first_commit_at.has_value());
  EXPECT_FALSE(st.last_decode_done_at.has_value());
  EXPECT_EQ(st.last_decoded_commit, 0u);
  EXPECT_EQ(st.max_decoded_commit_lag, 0u);
  EXPECT_EQ(st.partial_decode_budget_tokens, 0u);
  EXPECT_EQ(st.partial_decode_attempts, 0u);
  EXPECT_EQ(st.metrics.aggregates.decode_wall_count, 0u);
  EXPECT_FALSE(st.metrics.first_delta.first_decode_start_ms.has_value());
  EXPECT_FALSE(st.metrics.first_delta.first_non_empty_delta_ms.has_value());
  EXPECT_EQ(st.metrics.first_delta.no_visible_delta_attempts, 0u);
  EXPECT_FALSE(st.metrics.first_delta_metrics_logged);
  EXPECT_FALSE(st.metrics.last_live_metrics_at.has_value());
  EXPECT_TRUE(st.metrics.slow.slow_decode_seen);
  EXPECT_EQ(st.metrics.slow.slow_decode_mark, 5u);
  EXPECT_EQ(st.metrics.slow.behind_run, 3u);
  EXPECT_EQ(st.settings.held_tail_release_ms, 450u);
  EXPECT_FALSE(first_delta.load());
}

// Eight final jobs fill the queue, and a final may not be replaced, so the pause commit of
// recording 9 finds no slot. Both flags are raised before the call to show that a refusal lowers
// them.
TEST(SessionFinalPauseBoundary, AdmissionRefusesAFullQueueWithoutAReplaceableJob) {
  auto wake = std::make_shared<kelvo::Doorbell>();
  auto clock = std::make_shared<kelvo::FakeClock>();
  DraftDecodeQueue queue(wake, clock);
  SessionSharedFlags flags;
  for (uint64_t r = 1; r <= 8; ++r) {
    DraftDecodeJob f = job_at(r, 1, /*final=*/true);
    ASSERT_TRUE(queue.push(std::move(f), 0).ok());
  }
  flags.stop_pending = true;
  flags.reread_cancel = true;
  kelvo::Status st = admit_pause_commit(queue, flags, 9, true, 2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "realtime decode queue full for input pause boundary");
  EXPECT_FALSE(flags.stop_pending.load());
  EXPECT_FALSE(flags.reread_cancel.load());
  // With room left the commit is admitted and the flags stay as they are.
  DraftDecodeQueue roomy(wake, clock);
  flags.stop_pending = true;
  EXPECT_TRUE(admit_pause_commit(roomy, flags, 9, true, 2).ok());
  EXPECT_TRUE(flags.stop_pending.load());
}

// The range includes the boundary and is limited to one recording. With boundary 2, commits 1 and
// 2 of recording 1 come out in queue order, while its commit 3 and the job of recording 2 stay,
// hence a depth of 2.
TEST(SessionFinalPauseBoundary, ReplacedJobsLeaveTheQueueAndAreNoted) {
  auto wake = std::make_shared<kelvo::Doorbell>();
  DraftDecodeQueue queue(wake, std::make_shared<kelvo::FakeClock>());
  for (uint64_t c : {1, 2, 3}) {
    DraftDecodeJob j = job_at(1, c);
    j.audio = {1};
    ASSERT_TRUE(queue.push(std::move(j), 0).ok());
  }
  DraftDecodeJob other = job_at(2, 1);
  other.audio = {1};
  ASSERT_TRUE(queue.push(std::move(other), 0).ok());
  RealtimePauseBoundaryState b;
  auto replaced = replace_jobs_before_pause_boundary(queue, b, 1, 2);
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[0].commit_index, 1u);
  EXPECT_EQ(replaced[1].commit_index, 2u);
  EXPECT_EQ(queue.depth(), 2u);
  // The same call has filled the boundary state as well, so late output of a replaced job is
  // recognised without further notes from the caller.
  EXPECT_EQ(b.boundary(1), 2u);
  EXPECT_TRUE(b.should_drop_pre_boundary_output(job_at(1, 2)));
  EXPECT_FALSE(b.should_drop_pre_boundary_output(job_at(1, 3)));
}

// Comparing exact text makes the key order part of the check. The commit index 5 also appears as
// pauseFlushCommitIndex and commitsSeen. With no reset applied there is no
// pauseBoundaryResetReason key, and the held-tail source reads "unavailable" because no worker
// counters are added.
TEST(SessionFinalPauseBoundary, DirectPauseAnswerRecord) {
  RecordingSink sink;
  PauseFlushDebugRecord rec;
  rec.commit_index = 5;
  rec.audio_samples_total = 16000;
  rec.safe_total_tokens = 32;
  rec.boundary = pause_boundary_debug_for_job(0, 0, false);
  ASSERT_TRUE(send_pause_flush_debug_response(sink, "model-4bit", rec).ok());
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(kelvo::write_json_compact(sink.events()[0]),
            R"({"type":"response.done","response":{"status":"completed","model":"model-4bit","commit_index":5,)"
            R"("final":false,"audio_samples_total":16000,"chunk_samples":0,"safe_total_tokens":32,)"
            R"("session_debug":{"mode":"live","pauseFlush":true,"pauseFlushCommitIndex":5,)"
            R"("pauseHeldTailMetricSource":"unavailable","pauseTailDrainedSamples":0,)"
            R"("pauseMirrorDiscardedSamples":0,"decodeQueueDepth":0,"maxDecodeQueueDepth":0,)"
            R"("droppedDecodeJobs":0,"audioSamplesTotal":16000,"commitsSeen":5,)"
            R"("pauseBoundaryResetApplied":false,"pauseRightPadSamples":0,"pauseBoundaryDroppedJobs":0}}})");
  // A sink that cannot take the event must show in the returned status.
  sink.set_failing(true);
  EXPECT_FALSE(send_pause_flush_debug_response(sink, "model-4bit", rec).ok());
}

// New keys are appended in the order of the two calls. pauseBoundaryResetReason appears because
// the boundary record says a reset was applied, and a release delay that is not set is written as
// null instead of being left out.
TEST(SessionFinalPauseBoundary, WorkerPauseKeysSetOrReplaceInPlace) {
  DraftDecodeJob job = job_at(1, 7, false, /*pause_flush=*/true);
  job.pause_tail_drained_samples = 4000;
  job.pause_mirror_discarded_samples = 12;
  kelvo::Json debug = kelvo::Json::object();
  debug["mode"] = "live";
  debug["pauseFlush"] = false;  // an existing key keeps its place
  add_pause_flush_session_debug(debug, job, pause_boundary_debug_for_job(1280, 2, true));
  DraftDecodeWorkerState st;
  st.held_tail_counters.held_tail_pending_count = 3;
  st.held_tail_counters.held_tail_timed_release_count = 2;
  add_pause_flush_held_tail_session_debug(debug, job, st);
  EXPECT_EQ(
      kelvo::write_json_compact(debug),
      R"({"mode":"live","pauseFlush":true,"pauseFlushCommitIndex":7,"pauseTailDrainedSamples":4000,)"
      R"("pauseMirrorDiscardedSamples":12,"pauseBoundaryResetApplied":true,"pauseRightPadSamples":1280,)"
      R"("pauseBoundaryDroppedJobs":2,"pauseBoundaryResetReason":"pause_boundary",)"
      R"("pauseHeldTailPendingCount":3,"pauseHeldTailTimedReleaseCount":2,)"
      R"("pauseHeldTailReleaseDelayMs":null,"pauseHeldTailMetricSource":"worker"})");
  kelvo::Json untouched = kelvo::Json::object();
  add_pause_flush_session_debug(untouched, job_at(1, 8), {});
  // Set so that there would be a value to write. Both functions go by the job's pause_flush flag
  // and must add nothing for an ordinary partial.
  st.held_tail_release_delay_ms = 700;
  add_pause_flush_held_tail_session_debug(untouched, job_at(1, 8), st);
  EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace libkelvo_core::session
