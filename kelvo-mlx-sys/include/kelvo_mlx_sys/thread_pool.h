// The process-wide worker pool of the native kernels.
//
// One pool per process (Device::pool()). A kernel splits its output into fixed chunks (tasks)
// and calls parallel_for; which thread runs which task does not matter for the result, so a
// kernel's output is the same for every thread count. The calling thread runs tasks too.
//
// A job's tasks are cut into one contiguous range per thread (the caller takes the first), so
// each thread streams its own stretch of a weight matrix; a thread that has finished its range
// takes the next tasks of the others', so a descheduled helper delays a job by one task at most.
// Only the workers a job needs are woken: each has its own mailbox, spins on it for a while
// after a job (a decode step issues its jobs microseconds apart) and then sleeps on a futex.
// Sleepers are woken in a tree: the caller wakes at most two, each woken worker the next two of
// the job's sleepers, so the caller is not held up by a futex call per worker.
//
// Thread safety: parallel_for may be called from any thread. Calls from different threads run
// one after another (one job at a time); a task must not call parallel_for itself, and must not
// throw. Pool threads never evaluate MLX graphs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo_mlx_sys {

class ThreadPool {
 public:
  // `n_workers` threads besides the callers.
  explicit ThreadPool(int n_workers);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Threads a job may use: the workers plus the caller.
  int max_threads() const { return n_workers_ + 1; }

  // Runs task(i) for every i in [0, n_tasks) on at most `n_threads` threads (clamped to
  // 1..max_threads(); the caller is one of them) and returns when all are done.
  void parallel_for(int64_t n_tasks, int n_threads, const std::function<void(int64_t)>& task);

  // parallel_for for work that gives way to every other caller (the refined model beside the live
  // draft): a job on the pool starts once no other caller is inside parallel_for and the last
  // other job ended kForegroundPauseNs ago, or once it has waited kBackgroundShare times as long
  // as the last background job took (at least kBackgroundMinWaitNs), so beside a caller that
  // never pauses it still advances, with about 2% of the pool's time. The live draft needs about
  // nine tenths of an 8-core pool: a larger forced share (a third once) slowed it past real time
  // and it fell behind; the draft's own pauses leave the refined model enough to read chunks.
  // One thread alone runs at once, ungated.
  void parallel_for_background(int64_t n_tasks, int n_threads, const std::function<void(int64_t)>& task);
  static constexpr int64_t kForegroundPauseNs = 200'000;
  static constexpr int64_t kBackgroundMinWaitNs = 5'000'000;
  static constexpr int64_t kBackgroundShare = 50;

  // Callers blocked in parallel_for behind the running job. A long computation split into short
  // jobs waits between them while this is non-zero, so other callers get the pool in between.
  int waiting_callers() const { return waiting_callers_.load(std::memory_order_acquire); }
  // Yields until no caller is waiting (returns at once when none is).
  void let_waiting_callers_in() const;

  // Where a stretch of jobs spent its time, for the decoder's profile line: while profiling is on
  // every task is timed (two clock reads per task).
  struct Profile {
    uint64_t jobs = 0;
    uint64_t caller_task_ns = 0;           // tasks run by the calling threads
    uint64_t caller_wake_ns = 0;           // callers handing jobs out (mailboxes, wake-ups)
    uint64_t caller_wait_ns = 0;           // callers waiting for helpers' last tasks
    std::vector<uint64_t> worker_task_ns;  // per worker
  };
  void set_profiling(bool on);
  // The counts since profiling was switched on or last taken; resets them.
  Profile take_profile();

 private:
  // One thread's stretch of the running job's tasks; `next` is claimed by its owner first and
  // by the others once they have finished their own.
  struct alignas(64) Range {
    std::atomic<int64_t> next{0};
    int64_t end = 0;
  };
  // A worker's mailbox: the number of the last job it was given (futex word), and whether it
  // sleeps on it.
  struct alignas(64) Mailbox {
    std::atomic<uint32_t> job{0};
    std::atomic<uint32_t> sleeping{0};
    std::atomic<uint64_t> task_ns{0};
  };

  void run_job(int64_t n_tasks, int n_threads, const std::function<void(int64_t)>& task, bool background);
  // Sleeps until a background job may start (see parallel_for_background).
  void wait_for_foreground_pause() const;
  void worker_main(int index);
  // Claims and runs tasks of the current job as part `part` (own range first); returns the
  // number run.
  int64_t run_tasks(int part, std::atomic<uint64_t>& task_ns);
  // A helper given job `job_number`: joins it unless it is already closed, runs its share, and
  // leaves.
  void help(uint32_t job_number, int part, Mailbox& box);
  // Wakes the first kWakeFanout sleeping workers of mailboxes [first, ...) given job
  // `job_number`, stopping at the first mailbox given another job.
  void wake_sleepers(int first, uint32_t job_number);

  // Constant after construction.
  const int n_workers_;
  std::unique_ptr<Mailbox[]> mailboxes_;
  std::unique_ptr<Range[]> ranges_;  // one per thread of a job (max_threads())
  std::vector<std::thread> workers_;

  // The running job, written by its caller (holding job_mu_) before the job is opened in
  // state_ and left alone until every helper that joined it has left.
  std::mutex job_mu_;  // one job at a time
  const std::function<void(int64_t)>* task_ = nullptr;
  int n_parts_ = 0;
  std::atomic<int64_t> done_{0};
  // Job number (high 32 bits), closed flag (bit 31) and helpers inside the job (low bits). A
  // helper joins only the open job it was given, so a late one never touches a finished job.
  std::atomic<uint64_t> state_{uint64_t{1} << 31};
  uint32_t job_number_ = 0;

  std::atomic<int> waiting_callers_{0};
  // Callers of parallel_for (not background) using the pool, and when the last one's job ended
  // (steady clock, ns).
  std::atomic<int> foreground_callers_{0};
  std::atomic<uint64_t> foreground_end_ns_{0};
  // How long the last background job took, from its start to its end (ns).
  std::atomic<uint64_t> background_job_ns_{0};
  std::atomic<bool> stop_{false};

  std::atomic<bool> profiling_{false};
  std::atomic<uint64_t> jobs_{0};
  std::atomic<uint64_t> caller_task_ns_{0};
  std::atomic<uint64_t> caller_wake_ns_{0};
  std::atomic<uint64_t> caller_wait_ns_{0};
};

}  // namespace kelvo_mlx_sys
