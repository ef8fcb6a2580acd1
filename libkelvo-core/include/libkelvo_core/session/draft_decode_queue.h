// The bounded queue between the session's ingest and its decode worker.
//
// Full-queue policy (at most kCapacity jobs; the newest commit never waits):
//   - a final job supersedes every queued partial job of its recording and takes over their
//     audio; a second final of a recording that already has one queued is refused; finals
//     are placed ahead of partial jobs; when even then no room is left, the oldest partial
//     job of any recording is evicted, or, with only finals queued, the new final is refused;
//   - a pause-flush or reset job evicts the oldest partial jobs of its recording (taking
//     over their audio) and fails when there is none;
//   - another job without audio is refused; with audio it evicts the oldest partial jobs of
//     its recording, taking over their audio, and is refused when there is none.
// A job that takes over an evicted or superseded job's audio also takes over the commits that
// job stood for without answers of their own (those a pause boundary replaced with it).
// Every job that leaves without being decoded is listed in the push result so that the
// ingest can answer it. close() drops what is queued unanswered and wakes the worker.
// A worker that is behind also takes, with the partial job it pops, the partial jobs of the same
// recording queued right behind it (take_partial_run), not only when the queue is full.
//
// Thread safety: every operation may be called from any thread; the inner state is guarded
// by one mutex that is never held while another lock is taken or an event is emitted. The
// counters are atomics and are reporting aids only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kelvo/channel.h"
#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "kelvo/result.h"
#include "libkelvo_core/session/draft_decode_job.h"

namespace libkelvo_core::session {

struct DraftDecodeQueuePushResult {
  bool queued = false;
  std::vector<DraftDecodeJob> dropped;     // evicted, superseded or refused, in that order
  std::vector<DraftDecodeJob> duplicates;  // refused second finals
};

class DraftDecodeQueue {
 public:
  static constexpr size_t kCapacity = 8;

  // `wake` is rung after every successful push and at close; the decode worker waits on it
  // (it may share it with its other sources). `clock` times queue lags and re-read delays.
  DraftDecodeQueue(std::shared_ptr<kelvo::Doorbell> wake, std::shared_ptr<const kelvo::Clock> clock);

  // `session_dropped_jobs` is the session's count of dropped partial jobs so far, which the
  // job's `dropped_decode_jobs` reports together with this push's.
  kelvo::Result<DraftDecodeQueuePushResult> push(DraftDecodeJob job, uint64_t session_dropped_jobs);

  // The oldest job, or nothing when none is queued (closed or not).
  std::optional<DraftDecodeJob> try_pop();
  // Waits for the oldest job; nothing once the queue is closed and empty.
  std::optional<DraftDecodeJob> pop();
  bool is_closed_and_empty() const;

  void close();

  std::vector<DraftDecodeJob> take_non_final_at_or_before(uint64_t recording_id, uint64_t commit_index);
  // Worker intake of a live partial job of `recording_id`: removes and returns, oldest first,
  // the queued jobs at the front that are live partial jobs of that recording (not final, not a
  // pause flush, no pause reset), stopping at the first job that is not one, so the audio of
  // the returned jobs directly follows the popped job's and nothing queued is overtaken.
  std::vector<DraftDecodeJob> take_partial_run(uint64_t recording_id);
  bool can_enqueue_priority_non_final(uint64_t recording_id, bool reset, uint64_t commit_index) const;

  // Parks a "reread" telemetry line until the jobs queued now have left; returns it at once
  // when none is queued.
  std::optional<kelvo::Json> defer_reread_line(kelvo::Json line, uint64_t recording_id);
  // Finished lines and (recording id, delay ms) pairs, taken under the mutex.
  std::pair<std::vector<kelvo::Json>, std::vector<std::pair<uint64_t, uint64_t>>> take_reread_telemetry();

  // Worker intake: depth − 1 (saturating); returns the depth after it.
  uint64_t note_taken_in();
  // Worker intake: raises the maximum lag.
  void note_lag_ms(uint64_t lag_ms);

  uint64_t depth() const { return depth_.load(std::memory_order_acquire); }
  uint64_t max_depth() const { return max_depth_.load(std::memory_order_relaxed); }
  uint64_t max_lag_ms() const { return max_lag_ms_.load(std::memory_order_relaxed); }
  const kelvo::Clock& clock() const { return *clock_; }
  const std::shared_ptr<kelvo::Doorbell>& wake() const { return wake_; }

 private:
  struct PendingRereadLine {
    std::vector<uint64_t> job_ids;
    std::vector<uint64_t> delays_us;
    kelvo::Json line;
    uint64_t recording_id;
  };
  struct Inner {
    std::deque<DraftDecodeJob> jobs;
    bool closed = false;
    uint64_t last_job_id = 0;
    std::deque<PendingRereadLine> pending_reread_lines;
    std::deque<kelvo::Json> finished_reread_lines;
    std::deque<std::pair<uint64_t, uint64_t>> live_job_delays;
  };

  // Under mu_: bookkeeping for a job leaving the queue by any way.
  void note_reread_job_removed(Inner& inner, const DraftDecodeJob& job);
  // Under mu_: removes jobs_[index] with its bookkeeping and depth − 1.
  DraftDecodeJob remove_at(size_t index);
  void depth_decrement();
  static void fetch_max(std::atomic<uint64_t>& a, uint64_t v);

  const std::shared_ptr<kelvo::Doorbell> wake_;
  const std::shared_ptr<const kelvo::Clock> clock_;

  mutable std::mutex mu_;
  Inner inner_;  // guarded by mu_

  std::atomic<uint64_t> depth_{0};
  std::atomic<uint64_t> max_depth_{0};
  std::atomic<uint64_t> max_lag_ms_{0};
};

}  // namespace libkelvo_core::session
