// The process-wide worker pool of the native kernels.
//
// One pool per process (Device::pool()). A kernel splits its output into fixed chunks (tasks)
// and calls parallel_for; which thread runs which task does not matter for the result, so a
// kernel's output is the same for every thread count. The calling thread runs tasks too.
//
// Thread safety: parallel_for may be called from any thread. Calls from different threads run
// one after another (one job at a time); a task must not call parallel_for itself, and must not
// throw. Pool threads never evaluate MLX graphs.
#pragma once

#include <atomic>
#include <condition_variable>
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
  int max_threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs task(i) for every i in [0, n_tasks) on at most `n_threads` threads (clamped to
  // 1..max_threads(); the caller is one of them) and returns when all are done.
  void parallel_for(int64_t n_tasks, int n_threads, const std::function<void(int64_t)>& task);

  // Callers blocked in parallel_for behind the running job. A long computation split into short
  // jobs waits between them while this is non-zero, so other callers get the pool in between.
  int waiting_callers() const { return waiting_callers_.load(std::memory_order_acquire); }
  // Yields until no caller is waiting (returns at once when none is).
  void let_waiting_callers_in() const;

  // Where a stretch of jobs spent its time, for the decoder's profile line: while profiling is on
  // every task is timed (two clock reads per task).
  struct Profile {
    uint64_t jobs = 0;
    uint64_t caller_task_ns = 0;        // tasks run by the calling threads
    uint64_t caller_wait_ns = 0;        // callers waiting for helpers' last tasks
    std::vector<uint64_t> worker_task_ns;  // per worker
  };
  void set_profiling(bool on);
  // The counts since profiling was switched on or last taken; resets them.
  Profile take_profile();

 private:
  // One parallel_for. Shared with the helpers that join it, so a helper that wakes late (after
  // every task was claimed) only touches its own reference and the caller need not wait for it.
  struct Job {
    const std::function<void(int64_t)>* task = nullptr;  // called only for claimed tasks
    int64_t n_tasks = 0;
    int n_helpers = 0;  // workers with index < n_helpers join
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
  };

  void worker_main(int index);
  // slot: the worker's index, or workers_.size() for a caller.
  void run_tasks(Job& job, size_t slot);

  std::atomic<bool> profiling_{false};
  // Per worker, then the callers (one slot: callers run one job at a time).
  std::unique_ptr<std::atomic<uint64_t>[]> task_ns_;
  std::atomic<uint64_t> jobs_{0};
  std::atomic<uint64_t> caller_wait_ns_{0};

  std::vector<std::thread> workers_;

  std::mutex job_mu_;  // one job at a time
  std::atomic<int> waiting_callers_{0};

  std::mutex mu_;
  std::condition_variable wake_;
  std::shared_ptr<Job> job_;  // guarded by mu_
  bool stop_ = false;         // guarded by mu_
  std::atomic<uint64_t> generation_{0};
};

}  // namespace kelvo_mlx_sys
