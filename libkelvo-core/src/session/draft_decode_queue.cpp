/*
 * Keeps decode jobs in one mutex-guarded line of at most kCapacity entries, with final jobs ahead
 * of partial ones. A push that needs room evicts partials, merges their audio into a later job of
 * the same recording where one can take it, hands the evicted jobs back to the caller, then rings
 * the doorbell that pop waits on. Every way out of the line also reports to
 * note_reread_job_removed, which completes the telemetry lines parked by defer_reread_line. After
 * close, push returns an error and pop returns nullopt.
 */
#include "libkelvo_core/session/draft_decode_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>

#include "libkelvo_core/refined_chunk/waterfall.h"

namespace libkelvo_core::session {

namespace {
// An absent value never wins: 5 and nothing give 5, and the result is empty only when both are.
template <typename T>
std::optional<T> min_present(const std::optional<T>& a, const std::optional<T>& b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}
}  // namespace

namespace {
// The pieces joined in order, in the buffer of the first non-empty one when only empty pieces
// precede it: appending to a kept buffer grows it geometrically, so a job that absorbs one
// evicted job after another is not copied whole each time.
std::vector<int16_t> join_reusing_first(std::initializer_list<std::vector<int16_t>*> pieces) {
  std::vector<int16_t> out;
  for (std::vector<int16_t>* piece : pieces) {
    // Tests the joined result rather than the position, so leading empty pieces are passed over.
    // Later pieces are copied and keep their samples.
    if (out.empty()) {
      out = std::move(*piece);
      piece->clear();
    } else {
      out.insert(out.end(), piece->begin(), piece->end());
    }
  }
  return out;
}
}  // namespace

// Puts the older job's samples in front of the newer one's, so time order holds only if the older
// job really precedes it. With several older jobs, call it from the latest to the earliest, since
// each call prepends.
void DraftDecodeJob::coalesce_audio_from_older(DraftDecodeJob& newer, DraftDecodeJob& older) {
  if (older.audio.empty() && older.ingest_audio.empty()) return;
  // A batch final takes no audio. audio_taken_over is left unset on the older job, which still
  // carries its samples.
  if (newer.final && newer.batch_mode) return;
  if (newer.final && newer.final_full_recording) {
    // For a full-recording final the older samples go only into ingest_audio, so newer.audio and
    // its decode request stay as they were.
    newer.ingest_audio = join_reusing_first({&older.ingest_audio, &older.audio, &newer.ingest_audio});
  } else if (!older.audio.empty() || !newer.audio.empty() || older.decode_wanted || newer.decode_wanted) {
    // Once either job has samples in audio or wants a decode, everything moves into audio,
    // ingest-only samples included, because one buffer is needed to keep them in order. The join
    // finishes before the assignment, so newer.audio can be both a piece and the target.
    newer.audio = join_reusing_first({&older.ingest_audio, &older.audio, &newer.ingest_audio, &newer.audio});
    newer.ingest_audio.clear();
    newer.decode_wanted = true;
    newer.partial_decode_seq = std::max(newer.partial_decode_seq, older.partial_decode_seq);
  } else {
    newer.ingest_audio = join_reusing_first({&older.ingest_audio, &older.audio, &newer.ingest_audio, &newer.audio});
    newer.audio.clear();
  }
  // Needed because appended pieces are copied: the older job can still hold samples that now also
  // belong to the newer one.
  older.audio_taken_over = true;
  // The merged job keeps the earliest enqueue time, so its delay covers the wait of the oldest
  // audio in it. Merging jobs enqueued at 100 ms and 250 ms and removing the result at 300 ms
  // gives 200 ms, not 50.
  newer.enqueued_at = std::min(newer.enqueued_at, older.enqueued_at);
  newer.trace_first_append_ms = min_present(newer.trace_first_append_ms, older.trace_first_append_ms);
  newer.trace_first_commit_ms = min_present(newer.trace_first_commit_ms, older.trace_first_commit_ms);
  newer.trace_first_partial_ms = min_present(newer.trace_first_partial_ms, older.trace_first_partial_ms);
}

// Moves the count instead of copying it, so a commit is not counted in both jobs. It is separate
// from the audio merge, which can return early.
void DraftDecodeJob::hand_over_replaced_commits(DraftDecodeJob& newer, DraftDecodeJob& older) {
  newer.replaced_commits = sat_add(newer.replaced_commits, older.replaced_commits);
  older.replaced_commits = 0;
}

DraftDecodeQueue::DraftDecodeQueue(std::shared_ptr<kelvo::Doorbell> wake,
                                   std::shared_ptr<const kelvo::Clock> clock)
    : wake_(std::move(wake)), clock_(std::move(clock)) {}

void DraftDecodeQueue::fetch_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends as soon as another thread has stored a value
  // at least as large as v.
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Stops at zero, since an unsigned counter would otherwise wrap to a huge depth.
void DraftDecodeQueue::depth_decrement() {
  uint64_t cur = depth_.load(std::memory_order_relaxed);
  while (cur > 0 && !depth_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) {
  }
}

// Lowers the depth for a job taken with try_pop or pop, which leave depth_ unchanged. Returns the
// depth after the decrement, or 0 if it was already zero. It takes no lock, hence the atomic loop.
uint64_t DraftDecodeQueue::note_taken_in() {
  uint64_t cur = depth_.load(std::memory_order_relaxed);
  while (cur > 0 && !depth_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) {
  }
  return cur > 0 ? cur - 1 : 0;
}

void DraftDecodeQueue::note_lag_ms(uint64_t lag_ms) { fetch_max(max_lag_ms_, lag_ms); }

// Strikes a job that leaves the queue off each parked line waiting for it, and records how long it
// was queued. Expects mu_ to be held. Skipping this call on a removal path would leave those lines
// parked for good.
void DraftDecodeQueue::note_reread_job_removed(Inner& inner, const DraftDecodeJob& job) {
  if (inner.pending_reread_lines.empty()) return;
  const auto now = clock_->now();
  uint64_t delay_us = 0;
  // A clock reading at or before the enqueue time counts as zero delay instead of turning into a
  // huge unsigned number.
  if (now > job.enqueued_at) {
    delay_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - job.enqueued_at).count());
  }
  // Rounds up, so a short wait does not show as none: 1500 us becomes 2 ms, 1000 us stays 1 ms.
  const uint64_t delay_ms = delay_us / 1000 + (delay_us % 1000 != 0 ? 1 : 0);
  std::vector<size_t> complete;
  for (size_t i = 0; i < inner.pending_reread_lines.size(); ++i) {
    auto& line = inner.pending_reread_lines[i];
    auto it = std::find(line.job_ids.begin(), line.job_ids.end(), job.job_id);
    if (it == line.job_ids.end()) continue;
    *it = line.job_ids.back();
    // The last id has filled the gap, so removal is cheap but the order of ids is not kept. Delays
    // are therefore listed in order of removal, not of job id.
    line.job_ids.pop_back();
    line.delays_us.push_back(delay_us);
    inner.live_job_delays.emplace_back(line.recording_id, delay_ms);
    if (line.job_ids.empty()) complete.push_back(i);
  }
  // Goes from the highest index down, because erasing an entry shifts those after it. With 0 and 2
  // complete, erasing 0 first would make index 2 point at the wrong line.
  for (auto it = complete.rbegin(); it != complete.rend(); ++it) {
    auto& line = inner.pending_reread_lines[*it];
    line.line["liveJobDelaysUs"] = line.delays_us;
    inner.finished_reread_lines.push_back(std::move(line.line));
    inner.pending_reread_lines.erase(inner.pending_reread_lines.begin() + static_cast<ptrdiff_t>(*it));
  }
}

// Takes a job out of the middle of the queue and lowers the depth at once, unlike try_pop. The
// caller must hold mu_, and indexes after the removed one shift down by one.
DraftDecodeJob DraftDecodeQueue::remove_at(size_t index) {
  DraftDecodeJob job = std::move(inner_.jobs[index]);
  inner_.jobs.erase(inner_.jobs.begin() + static_cast<ptrdiff_t>(index));
  note_reread_job_removed(inner_, job);
  depth_decrement();
  return job;
}

kelvo::Result<DraftDecodeQueuePushResult> DraftDecodeQueue::push(DraftDecodeJob job,
                                                                  uint64_t session_dropped_jobs) {
  DraftDecodeQueuePushResult result;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (inner_.closed) return kelvo::Error::msg("realtime decode worker closed");
    inner_.last_job_id = sat_add(inner_.last_job_id, 1);
    // The id is assigned before the job is accepted, so refused jobs leave gaps. Ids stay unique,
    // which parked lines rely on.
    job.job_id = inner_.last_job_id;
    auto& jobs = inner_.jobs;
    const auto oldest_partial_of = [&](uint64_t recording) -> std::optional<size_t> {
      for (size_t i = 0; i < jobs.size(); ++i) {
        if (!jobs[i].final && jobs[i].recording_id == recording) return i;
      }
      return std::nullopt;
    };
    // The job that takes over the audio of an evicted partial (which stood at `index`): the next
    // queued partial of its recording, which follows it in time, else the new job. Merging into
    // the new job while later partials stay queued would feed the evicted audio after theirs.
    const auto heir_of = [&](size_t index) -> DraftDecodeJob& {
      for (size_t k = index; k < jobs.size(); ++k) {
        if (!jobs[k].final && jobs[k].recording_id == job.recording_id) return jobs[k];
      }
      return job;
    };
    // Index where the job goes; nullopt when it is refused.
    std::optional<size_t> insert_at;

    if (job.final) {
      for (const auto& q : jobs) {
        if (q.final && q.recording_id == job.recording_id) {
          // The final already queued stays, and the new one goes back in duplicates before any
          // queued job is touched.
          result.duplicates.push_back(std::move(job));
          return result;
        }
      }
      std::vector<DraftDecodeJob> superseded;
      while (auto i = oldest_partial_of(job.recording_id)) superseded.push_back(remove_at(*i));
      // Runs from newest to oldest because each merge prepends. For partials P1, P2 and final F,
      // this builds P2+F, then P1+P2+F.
      for (auto it = superseded.rbegin(); it != superseded.rend(); ++it) {
        DraftDecodeJob::coalesce_audio_from_older(job, *it);
        DraftDecodeJob::hand_over_replaced_commits(job, *it);
      }
      for (auto& s : superseded) result.dropped.push_back(std::move(s));
      bool refused = false;
      // The final's own partials are already gone, so what is evicted here belongs to other
      // recordings and its audio must not be merged. A queue holding only finals refuses the job.
      while (jobs.size() > kCapacity - 1) {
        auto it = std::find_if(jobs.begin(), jobs.end(), [](const DraftDecodeJob& q) { return !q.final; });
        if (it == jobs.end()) {
          refused = true;
          break;
        }
        result.dropped.push_back(remove_at(static_cast<size_t>(it - jobs.begin())));
      }
      if (!refused) {
        auto it = std::find_if(jobs.begin(), jobs.end(), [](const DraftDecodeJob& q) { return !q.final; });
        // Inserting before the first partial keeps the finals in front, in arrival order: F1, P1,
        // P2 plus F2 becomes F1, F2, P1, P2. With no partial queued, this is the end.
        insert_at = static_cast<size_t>(it - jobs.begin());
      }
    } else if (job.pause_flush || job.reset_after_pause) {
      // The queue never exceeds kCapacity, so one eviction is enough, and the error below is
      // returned with the queue unchanged.
      while (jobs.size() > kCapacity - 1) {
        auto i = oldest_partial_of(job.recording_id);
        if (!i) return kelvo::Error::msg("realtime decode queue full for input pause boundary");
        DraftDecodeJob old = remove_at(*i);
        // After the removal, index *i already names the job that followed the evicted one, so the
        // search for an heir starts there.
        DraftDecodeJob& heir = heir_of(*i);
        DraftDecodeJob::coalesce_audio_from_older(heir, old);
        DraftDecodeJob::hand_over_replaced_commits(heir, old);
        result.dropped.push_back(std::move(old));
      }
      insert_at = jobs.size();
    } else {
      bool refused = false;
      if (jobs.size() >= kCapacity) {
        // A job without audio is not worth evicting another for, so it is refused when the queue
        // is full.
        if (!job.has_any_audio()) {
          refused = true;
        } else {
          while (jobs.size() > kCapacity - 1) {
            auto i = oldest_partial_of(job.recording_id);
            // Only partials of the same recording make way; other recordings keep their place and
            // the new job is refused.
            if (!i) {
              refused = true;
              break;
            }
            DraftDecodeJob old = remove_at(*i);
            DraftDecodeJob& heir = heir_of(*i);
            DraftDecodeJob::coalesce_audio_from_older(heir, old);
            DraftDecodeJob::hand_over_replaced_commits(heir, old);
            result.dropped.push_back(std::move(old));
          }
        }
      }
      if (!refused) insert_at = jobs.size();
    }

    if (!insert_at) {
      result.dropped.push_back(std::move(job));
      return result;
    }
    uint64_t partial_dropped = 0;
    for (const auto& d : result.dropped) {
      if (!d.final) ++partial_dropped;
    }
    // Computed ahead of the increment because the job must carry these figures before it is moved
    // into the queue.
    const uint64_t new_depth = sat_add(depth_.load(std::memory_order_relaxed), 1);
    job.queue_depth_at_enqueue = new_depth;
    job.max_queue_depth_at_enqueue = std::max(new_depth, max_depth_.load(std::memory_order_relaxed));
    job.dropped_decode_jobs = sat_add(session_dropped_jobs, partial_dropped);
    jobs.insert(jobs.begin() + static_cast<ptrdiff_t>(*insert_at), std::move(job));
    depth_.fetch_add(1, std::memory_order_acq_rel);
    fetch_max(max_depth_, new_depth);
    result.queued = true;
  }
  // Rings after the lock is released, so the woken thread does not run straight into a held mutex.
  wake_->ring();
  return result;
}

std::optional<DraftDecodeJob> DraftDecodeQueue::try_pop() {
  std::lock_guard<std::mutex> g(mu_);
  if (inner_.jobs.empty()) return std::nullopt;
  DraftDecodeJob job = std::move(inner_.jobs.front());
  inner_.jobs.pop_front();
  note_reread_job_removed(inner_, job);
  return job;
}

bool DraftDecodeQueue::is_closed_and_empty() const {
  std::lock_guard<std::mutex> g(mu_);
  return inner_.closed && inner_.jobs.empty();
}

// Blocks until a job is available or the queue is closed and empty. It loops because a stored ring
// may belong to a job that was already taken.
std::optional<DraftDecodeJob> DraftDecodeQueue::pop() {
  for (;;) {
    if (auto job = try_pop()) return job;
    if (is_closed_and_empty()) return std::nullopt;
    // A ring given after the checks above stays stored, so no wake-up is lost.
    wake_->wait();
  }
}

// Discards the queued jobs, but reports each removal first. Parked lines wait only for queued
// jobs, so all of them are complete once the loop ends.
void DraftDecodeQueue::close() {
  std::vector<kelvo::Json> lines;
  {
    std::lock_guard<std::mutex> g(mu_);
    inner_.closed = true;
    while (!inner_.jobs.empty()) {
      DraftDecodeJob job = std::move(inner_.jobs.front());
      inner_.jobs.pop_front();
      note_reread_job_removed(inner_, job);
    }
    lines.assign(std::make_move_iterator(inner_.finished_reread_lines.begin()),
                 std::make_move_iterator(inner_.finished_reread_lines.end()));
    inner_.finished_reread_lines.clear();
  }
  // Written outside the lock, so output does not hold up other users of the queue.
  for (const auto& line : lines) refined_chunk::write_waterfall_line(line);
  wake_->ring();
}

std::vector<DraftDecodeJob> DraftDecodeQueue::take_non_final_at_or_before(uint64_t recording_id,
                                                                          uint64_t commit_index) {
  std::vector<DraftDecodeJob> taken;
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < inner_.jobs.size();) {
    const auto& q = inner_.jobs[i];
    if (q.recording_id == recording_id && !q.final && q.commit_index <= commit_index) {
      // The index stays put, since the next job has moved into this slot.
      taken.push_back(remove_at(i));
    } else {
      ++i;
    }
  }
  return taken;
}

// Tells whether a full queue could still make room through a partial of this recording; with
// reset, only one up to commit_index counts. The lock ends with the call, so another thread's push
// can outdate the answer.
bool DraftDecodeQueue::can_enqueue_priority_non_final(uint64_t recording_id, bool reset,
                                                      uint64_t commit_index) const {
  std::lock_guard<std::mutex> g(mu_);
  if (inner_.closed) return false;
  if (inner_.jobs.size() <= kCapacity - 1) return true;
  return std::any_of(inner_.jobs.begin(), inner_.jobs.end(), [&](const DraftDecodeJob& q) {
    return q.recording_id == recording_id && !q.final && (!reset || q.commit_index <= commit_index);
  });
}

// Parks the line until every job now queued, of any recording, has left. With jobs 7 and 8 queued,
// it is finished when the second of them goes. With none queued, the line comes straight back to
// the caller.
std::optional<kelvo::Json> DraftDecodeQueue::defer_reread_line(kelvo::Json line, uint64_t recording_id) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<uint64_t> ids;
  for (const auto& q : inner_.jobs) ids.push_back(q.job_id);
  line["liveJobsArrivedDuringPass"] = ids;
  line["liveJobDelaysUs"] = kelvo::Json::array();
  if (ids.empty()) return line;
  inner_.pending_reread_lines.push_back({std::move(ids), {}, std::move(line), recording_id});
  return std::nullopt;
}

// Hands over the finished lines and the pairs of recording id and delay in milliseconds, and
// empties both stores so nothing is reported twice. Lines still waiting for jobs stay parked.
std::pair<std::vector<kelvo::Json>, std::vector<std::pair<uint64_t, uint64_t>>>
DraftDecodeQueue::take_reread_telemetry() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<kelvo::Json> lines(std::make_move_iterator(inner_.finished_reread_lines.begin()),
                                 std::make_move_iterator(inner_.finished_reread_lines.end()));
  std::vector<std::pair<uint64_t, uint64_t>> delays(inner_.live_job_delays.begin(),
                                                    inner_.live_job_delays.end());
  inner_.finished_reread_lines.clear();
  inner_.live_job_delays.clear();
  return {std::move(lines), std::move(delays)};
}

}  // namespace libkelvo_core::session
