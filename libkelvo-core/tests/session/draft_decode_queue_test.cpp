/*
 * Checks which decode jobs a queue of eight keeps, merges or refuses, and where the audio of a
 * dropped job ends up. A lost, repeated or misplaced sample shows as a difference between two
 * short vectors. The fixture holds the queue, a fake clock and a running count of dropped
 * partials, which its push helper feeds back into the next call. The backlog cases build a fresh
 * queue per case, and the closing test puts a real thread behind the blocking pop.
 */
#include "libkelvo_core/session/draft_decode_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace libkelvo_core::session {
namespace {

using namespace std::chrono_literals;

// Fixture verbs: jobs are identified by their commit index; audio samples carry it too.
class SessionQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<kelvo::Doorbell> wake_ = std::make_shared<kelvo::Doorbell>();
  DraftDecodeQueue q_{wake_, clock_};
  uint64_t dropped_count_ = 0;

  // partial(1, 3) holds the samples {3, 3}. With samples = 0 there is no audio and decode_wanted
  // turns false, so a test that wants a decode without audio sets the flag afterwards.
  static DraftDecodeJob partial(uint64_t recording, uint64_t commit, size_t samples = 2) {
    DraftDecodeJob j;
    j.recording_id = recording;
    j.commit_index = commit;
    j.audio.assign(samples, static_cast<int16_t>(commit));
    j.decode_wanted = samples > 0;
    return j;
  }
  static DraftDecodeJob final_job(uint64_t recording, uint64_t commit, size_t samples = 2) {
    DraftDecodeJob j = partial(recording, commit, samples);
    j.final = true;
    return j;
  }
  // Stamps the job with the fake clock's time, so advancing the clock gives exact delays. The
  // result's value is read whatever the outcome, so a push that is expected to fail has to call
  // q_.push directly.
  DraftDecodeQueuePushResult push(DraftDecodeJob j) {
    j.enqueued_at = clock_->now();
    auto r = q_.push(std::move(j), dropped_count_);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    for (const auto& d : r->dropped) {
      if (!d.final) ++dropped_count_;
    }
    return std::move(r).value();
  }
  std::vector<uint64_t> drain_commits() {
    std::vector<uint64_t> out;
    while (auto j = q_.try_pop()) {
      q_.note_taken_in();
      out.push_back(j->commit_index);
    }
    return out;
  }
  // Pops every job; returns their audio in pop order (the last job kept in last_popped_).
  std::vector<int16_t> drain_audio() {
    std::vector<int16_t> out;
    while (auto j = q_.try_pop()) {
      q_.note_taken_in();
      out.insert(out.end(), j->audio.begin(), j->audio.end());
      last_popped_ = std::move(*j);
    }
    return out;
  }
  DraftDecodeJob last_popped_;
  static std::vector<uint64_t> commits(const std::vector<DraftDecodeJob>& jobs) {
    std::vector<uint64_t> out;
    for (const auto& j : jobs) out.push_back(j.commit_index);
    return out;
  }
};

TEST_F(SessionQueueTest, NinthPartialEvictsFirstWhoseAudioStaysInTimeOrder) {
  for (uint64_t c = 1; c <= 8; ++c) EXPECT_TRUE(push(partial(1, c)).queued);
  // With eight queued, job 1 leaves and its samples go in front of job 2's, which then holds {1,
  // 1, 2, 2}.
  auto r = push(partial(1, 9));
  EXPECT_TRUE(r.queued);
  EXPECT_EQ(commits(r.dropped), std::vector<uint64_t>{1});
  EXPECT_EQ(q_.depth(), 8u);
  EXPECT_EQ(q_.max_depth(), 8u);
  // The evicted audio goes to the job that follows it in time, so the worker still reads the
  // recording's audio in order.
  EXPECT_EQ(drain_audio(), (std::vector<int16_t>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9}));
  // The count passed in was still 0 when the ninth job was pushed, so the 1 is the eviction this
  // push caused.
  EXPECT_EQ(last_popped_.dropped_decode_jobs, 1u);
  EXPECT_EQ(last_popped_.queue_depth_at_enqueue, 8u);
}

TEST_F(SessionQueueTest, EvictedAudioJoinsTheNewJobWhenNoLaterPartialOfItsRecordingIsQueued) {
  push(partial(1, 1));
  // One job of recording 1 and seven of recording 2 fill the queue, so commit 9 finds no other job
  // of its recording to take the evicted samples.
  for (uint64_t c = 1; c <= 7; ++c) push(partial(2, c));
  auto r = push(partial(1, 9));
  EXPECT_TRUE(r.queued);
  EXPECT_EQ(commits(r.dropped), std::vector<uint64_t>{1});
  for (uint64_t c = 1; c <= 7; ++c) q_.try_pop();
  auto ninth = q_.try_pop();
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->audio, (std::vector<int16_t>{1, 1, 9, 9}));
}

TEST_F(SessionQueueTest, PartialWithoutAudioAtFullQueueIsRefused) {
  for (uint64_t c = 1; c <= 8; ++c) push(partial(1, c));
  // A job with zero samples does not push out one that has audio, even in its own recording; it is
  // handed back itself.
  auto r = push(partial(1, 9, 0));
  EXPECT_FALSE(r.queued);
  EXPECT_EQ(commits(r.dropped), std::vector<uint64_t>{9});
  EXPECT_EQ(q_.depth(), 8u);
}

TEST_F(SessionQueueTest, PartialOfAnotherRecordingAtFullQueueIsRefused) {
  for (uint64_t c = 1; c <= 8; ++c) push(partial(1, c));
  auto r = push(partial(2, 1));
  EXPECT_FALSE(r.queued);
  // This 1 is the refused commit of recording 2, not commit 1 of recording 1, which the drain
  // below still finds in place.
  EXPECT_EQ(commits(r.dropped), std::vector<uint64_t>{1});
  EXPECT_EQ(drain_commits(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(SessionQueueTest, FinalSupersedesPartialsOfItsRecordingOldestAudioFirst) {
  push(partial(1, 1));
  // An empty partial adds no samples to the final but is still superseded and reported in dropped.
  push(partial(1, 2, 0));
  push(partial(1, 3));
  auto r = push(final_job(1, 4));
  EXPECT_TRUE(r.queued);
  EXPECT_EQ(commits(r.dropped), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(q_.depth(), 1u);
  auto f = q_.try_pop();
  EXPECT_EQ(f->audio, (std::vector<int16_t>{1, 1, 3, 3, 4, 4}));
}

// A whole-recording final decodes the recording it carries; the superseded partials' audio
// still reaches the draft model's stream, in time order, before the final decode over it.
// A batch final keeps its own audio only.
TEST_F(SessionQueueTest, WholeRecordingFinalStreamsTheSupersededAudio) {
  push(partial(1, 1));
  push(partial(1, 2, 3));
  DraftDecodeJob f = final_job(1, 3);
  f.final_full_recording = true;
  f.decode_wanted = false;  // as the ingest makes it: the final's decode is its own
  auto r = push(std::move(f));
  for (const auto& d : r.dropped) EXPECT_TRUE(d.has_any_audio()) << d.commit_index;  // answered "coalesced"
  auto popped = q_.try_pop();
  EXPECT_EQ(popped->audio, (std::vector<int16_t>{3, 3}));
  EXPECT_EQ(popped->ingest_audio, (std::vector<int16_t>{1, 1, 2, 2, 2}));
  EXPECT_FALSE(popped->decode_wanted);

  push(partial(2, 1));
  DraftDecodeJob batch = final_job(2, 2);
  // With batch_mode set, the earlier {1, 1} of recording 2 reaches neither audio nor ingest_audio,
  // where an ordinary live final would have it merged in front.
  batch.batch_mode = true;
  push(std::move(batch));
  popped = q_.try_pop();
  EXPECT_EQ(popped->audio, (std::vector<int16_t>{2, 2}));
  EXPECT_TRUE(popped->ingest_audio.empty());
}

// A fast client keeps the queue full: each push evicts the oldest partial into the next one.
// The job that absorbs them holds every sample once, in order, and each evicted job still
// counts as carrying audio for its answer.
TEST_F(SessionQueueTest, RepeatedEvictionKeepsEverySampleInOrder) {
  // Pushes 9 to 40 evict one job each. Job 1 goes into job 2, that one into job 3, and so on until
  // job 33 holds commits 1 to 33. Its 99 samples and the 21 in the seven jobs behind it make the
  // 120 expected.
  std::vector<int16_t> expected;
  for (uint64_t c = 1; c <= 40; ++c) {
    auto r = push(partial(1, c, 3));
    for (const auto& d : r.dropped) {
      EXPECT_TRUE(d.has_any_audio()) << d.commit_index;
    }
    expected.insert(expected.end(), 3, static_cast<int16_t>(c));
  }
  EXPECT_EQ(drain_audio(), expected);
}

TEST_F(SessionQueueTest, DuplicateFinalIsRefusedAndConsumesAnId) {
  push(final_job(1, 1));
  // A second final for a recording comes back in duplicates, not in dropped. Ids start at 1 and
  // the refused job uses up 2, which leaves 3 for the partial pushed next.
  auto r = push(final_job(1, 2));
  EXPECT_FALSE(r.queued);
  ASSERT_EQ(r.duplicates.size(), 1u);
  EXPECT_EQ(r.duplicates[0].job_id, 2u);
  EXPECT_TRUE(r.dropped.empty());
  push(partial(2, 1));
  q_.try_pop();
  EXPECT_EQ(q_.try_pop()->job_id, 3u);
}

TEST_F(SessionQueueTest, FinalAtQueueFullOfFinalsIsRefused) {
  for (uint64_t rec = 1; rec <= 8; ++rec) push(final_job(rec, 1));
  auto r = push(final_job(9, 1));
  EXPECT_FALSE(r.queued);
  ASSERT_EQ(r.dropped.size(), 1u);
  EXPECT_TRUE(r.dropped[0].final);
  EXPECT_EQ(r.dropped[0].recording_id, 9u);
}

TEST_F(SessionQueueTest, FinalGoesAheadOfOtherRecordingsPartials) {
  push(final_job(1, 1));
  push(partial(2, 1));
  push(partial(2, 2));
  // The final passes recording 2's partials but not the final queued earlier, so the drain gives
  // recording 1, recording 3, then recording 2 twice.
  push(final_job(3, 5));
  EXPECT_EQ(drain_commits(), (std::vector<uint64_t>{1, 5, 1, 2}));
}

TEST_F(SessionQueueTest, FinalAtFullQueueEvictsOldestPartialOfAnyRecording) {
  for (uint64_t c = 1; c <= 8; ++c) push(partial(2, c));
  // A partial may not evict another recording's job, but a final may, and it then goes to the
  // front.
  auto r = push(final_job(3, 1));
  EXPECT_TRUE(r.queued);
  EXPECT_EQ(commits(r.dropped), std::vector<uint64_t>{1});
  EXPECT_EQ(q_.try_pop()->recording_id, 3u);
}

TEST_F(SessionQueueTest, PauseFlushEvictsOrFails) {
  for (uint64_t c = 1; c <= 8; ++c) push(partial(1, c));
  DraftDecodeJob pause = partial(1, 9);
  pause.pause_flush = true;
  pause.enqueued_at = clock_->now();
  auto ok = q_.push(std::move(pause), 0);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(commits(ok->dropped), std::vector<uint64_t>{1});
  EXPECT_EQ(drain_audio(), (std::vector<int16_t>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9}));
  for (uint64_t c = 1; c <= 8; ++c) push(partial(1, c));

  // Recording 2 has nothing to evict here. An ordinary partial would come back with queued false;
  // a pause flush turns the same refusal into an error.
  DraftDecodeJob other = partial(2, 1);
  other.pause_flush = true;
  auto fail = q_.push(std::move(other), 0);
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().to_string(), "realtime decode queue full for input pause boundary");
}

TEST_F(SessionQueueTest, TakeNonFinalAtOrBefore) {
  for (uint64_t c = 1; c <= 6; ++c) push(partial(1, c));
  push(final_job(2, 1));
  // The bound is inclusive and applies to one recording's partials. Commit 6 stays, and so does
  // recording 2's final, which is the 1 at the front of the drain below.
  auto taken = q_.take_non_final_at_or_before(1, 5);
  EXPECT_EQ(commits(taken), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(q_.depth(), 2u);
  EXPECT_EQ(drain_commits(), (std::vector<uint64_t>{1, 6}));
}

TEST_F(SessionQueueTest, PriorityCheck) {
  for (uint64_t c = 1; c <= 7; ++c) push(partial(1, c));
  // Seven queued jobs leave one free place. With eight queued, recording 2 is refused, and
  // recording 1 passes with the last argument at 3 but not at 0.
  EXPECT_TRUE(q_.can_enqueue_priority_non_final(2, false, 0));
  push(partial(1, 8));
  EXPECT_FALSE(q_.can_enqueue_priority_non_final(2, false, 0));
  EXPECT_TRUE(q_.can_enqueue_priority_non_final(1, true, 3));
  EXPECT_FALSE(q_.can_enqueue_priority_non_final(1, true, 0));
  q_.close();
  // Closing also empties the queue, so this refusal comes from the closed state, not from lack of
  // room.
  EXPECT_FALSE(q_.can_enqueue_priority_non_final(1, false, 0));
}

TEST_F(SessionQueueTest, CloseDropsJobsAndRefusesPushes) {
  push(partial(1, 1));
  q_.close();
  EXPECT_TRUE(q_.is_closed_and_empty());
  EXPECT_FALSE(q_.pop().has_value());
  auto r = q_.push(partial(1, 2), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "realtime decode worker closed");
}

TEST_F(SessionQueueTest, CoalescedIngestOnlyAudioStaysIngest) {
  DraftDecodeJob older = partial(1, 1, 0);
  older.ingest_audio = {1, 1};
  older.trace_first_commit_ms = 30;
  DraftDecodeJob newer = partial(1, 2, 0);
  newer.ingest_audio = {2};
  newer.trace_first_commit_ms = 20;
  newer.trace_first_partial_ms = 50;
  // The older samples go in front, and as neither job wants a decode they stay in ingest_audio.
  // The smaller trace time wins, 20 over 30, and a time the older job never set leaves the newer
  // 50 alone.
  DraftDecodeJob::coalesce_audio_from_older(newer, older);
  EXPECT_EQ(newer.ingest_audio, (std::vector<int16_t>{1, 1, 2}));
  EXPECT_TRUE(newer.audio.empty());
  EXPECT_FALSE(newer.decode_wanted);
  EXPECT_EQ(newer.trace_first_commit_ms, 20u);
  EXPECT_EQ(newer.trace_first_partial_ms, 50u);

  EXPECT_TRUE(older.audio_taken_over);
  EXPECT_TRUE(older.has_any_audio());

  DraftDecodeJob older2 = partial(1, 1, 0);
  older2.ingest_audio = {1, 1};
  older2.partial_decode_seq = 5;
  DraftDecodeJob decoding = partial(1, 3, 0);
  // Once the newer job wants a decode, the older ingest-only samples go into its audio, and the
  // larger partial_decode_seq, 5 over 2, is kept.
  decoding.decode_wanted = true;
  decoding.partial_decode_seq = 2;
  DraftDecodeJob::coalesce_audio_from_older(decoding, older2);
  EXPECT_EQ(decoding.audio, (std::vector<int16_t>{1, 1}));
  EXPECT_EQ(decoding.partial_decode_seq, 5u);
}

TEST_F(SessionQueueTest, RereadLineWaitsForQueuedJobs) {
  auto at_once = q_.defer_reread_line(kelvo::Json::object(), 4);
  ASSERT_TRUE(at_once);
  EXPECT_EQ((*at_once)["liveJobsArrivedDuringPass"], kelvo::Json::array());
  EXPECT_TRUE((*at_once)["liveJobDelaysUs"].empty());

  push(partial(4, 7));
  push(partial(4, 8));
  EXPECT_FALSE(q_.defer_reread_line(kelvo::Json{{"kind", "reread"}}, 4));
  clock_->advance(3ms);
  const std::optional<DraftDecodeJob> first = q_.try_pop();
  ASSERT_TRUE(first);
  auto early = q_.take_reread_telemetry();
  EXPECT_TRUE(early.first.empty());
  EXPECT_EQ(early.second, (std::vector<std::pair<uint64_t, uint64_t>>{{4, 3}}));
  clock_->advance(1500us);
  // Leaving through this call counts like a pop: it ends the second job's wait at 3 + 1.5 = 4.5 ms
  // and completes the held line.
  const std::vector<DraftDecodeJob> taken = q_.take_non_final_at_or_before(4, 8);
  ASSERT_EQ(taken.size(), 1u);
  auto [lines, delays] = q_.take_reread_telemetry();
  ASSERT_EQ(lines.size(), 1u);
  // The ids of the jobs that were queued when the line was made, in queue order.
  EXPECT_EQ(lines[0]["liveJobsArrivedDuringPass"], (kelvo::Json{first->job_id, taken[0].job_id}));
  EXPECT_NE(first->job_id, taken[0].job_id);
  EXPECT_EQ(lines[0]["liveJobDelaysUs"], (kelvo::Json{3000, 4500}));
  // The same 4.5 ms are 4500 in the line but 5 here, in whole milliseconds with the half not cut
  // off. The pair read earlier is gone, since reading the telemetry clears it.
  EXPECT_EQ(delays, (std::vector<std::pair<uint64_t, uint64_t>>{{4, 5}}));
}

// The worker's intake of a backlog: behind the live partial job it popped, it takes the live
// partial jobs of the same recording queued at the front, oldest first, and stops at the first
// job that is anything else; the depth counts what is left.
class SessionBacklogQueueTest : public SessionQueueTest {
 protected:
  static DraftDecodeJob pause_flush(uint64_t recording, uint64_t commit, bool reset) {
    DraftDecodeJob j = partial(recording, commit);
    j.pause_flush = !reset;
    j.reset_after_pause = reset;
    return j;
  }
  static DraftDecodeJob batch(uint64_t recording, uint64_t commit) {
    DraftDecodeJob j = partial(recording, commit);
    j.batch_mode = true;
    return j;
  }
};

TEST_F(SessionBacklogQueueTest, TakesTheLivePartialRunBehindThePoppedJob) {
  struct Case {
    const char* name;
    std::vector<DraftDecodeJob> behind;  // pushed after the popped partial job (recording 1, commit 1)
    std::vector<uint64_t> taken;
    std::vector<uint64_t> left;          // commit indexes still queued, in order
  };
  // Order in the queue decides, not order of pushing: in the fifth row the final of recording 2 is
  // pushed last but goes in front of partial 2, so the run is empty from the start.
  const Case cases[] = {
      {"three partials", {partial(1, 2), partial(1, 3), partial(1, 4)}, {2, 3, 4}, {}},
      {"a pause flush ends the run", {partial(1, 2), pause_flush(1, 3, false), partial(1, 4)}, {2}, {3, 4}},
      {"a pause reset ends the run", {partial(1, 2), partial(1, 3), pause_flush(1, 4, true)}, {2, 3}, {4}},
      {"another recording first", {partial(2, 7), partial(1, 2)}, {}, {7, 2}},
      {"another recording's final goes to the front", {partial(1, 2), final_job(2, 5)}, {}, {5, 2}},
      {"a batch job", {batch(1, 2), partial(1, 3)}, {}, {2, 3}},
      {"nothing behind", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A queue per case keeps leftover jobs and a raised max depth out of the next row.
    DraftDecodeQueue q(wake_, clock_);
    ASSERT_TRUE(q.push(partial(1, 1), 0)->queued);
    const std::optional<DraftDecodeJob> popped = q.try_pop();
    ASSERT_TRUE(popped.has_value());
    q.note_taken_in();
    for (const DraftDecodeJob& j : c.behind) ASSERT_TRUE(q.push(j, 0)->queued);
    const std::vector<DraftDecodeJob> taken = q.take_partial_run(1);
    EXPECT_EQ(commits(taken), c.taken);
    std::vector<uint64_t> left;
    EXPECT_EQ(q.depth(), c.left.size());
    while (auto j = q.try_pop()) left.push_back(j->commit_index);
    EXPECT_EQ(left, c.left);
  }
}

// The worker blocked in a decode while nine commits arrive: the ninth evicts the first, is
// answered "coalesced", and the worker then sees 8 jobs in order with the depth never above 8.
TEST_F(SessionQueueTest, GatedWorkerSeesNineCommitsAsEight) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  std::vector<uint64_t> seen;
  push(partial(1, 0));  // the job the worker parks on
  std::thread worker([&] {
    bool first = true;
    while (auto j = q_.pop()) {
      q_.note_taken_in();
      if (first) {
        first = false;
        std::unique_lock<std::mutex> lk(gate_mu);
        // The predicate is checked before sleeping, so a gate opened early is not missed. The
        // parked job is skipped, which is why commit 0 is absent from seen.
        gate_cv.wait(lk, [&] { return gate_open; });
        continue;
      }
      seen.push_back(j->commit_index);
    }
  });
  while (q_.depth() != 0) std::this_thread::yield();  // the worker holds the first job
  std::vector<uint64_t> dropped;
  for (uint64_t c = 1; c <= 9; ++c) {
    for (const auto& d : push(partial(1, c)).dropped) dropped.push_back(d.commit_index);
    EXPECT_LE(q_.depth(), 8u);
  }
  EXPECT_EQ(dropped, std::vector<uint64_t>{1});
  {
    std::lock_guard<std::mutex> g(gate_mu);
    gate_open = true;
  }
  gate_cv.notify_all();
  while (q_.depth() != 0) std::this_thread::yield();
  // Closing drops whatever is queued, so it has to wait until the depth is 0. It then ends the
  // worker's pop loop, and seen is read after the join, when no other thread touches it.
  q_.close();
  worker.join();
  EXPECT_EQ(seen, (std::vector<uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(q_.max_depth(), 8u);
}

}  // namespace
}  // namespace libkelvo_core::session
