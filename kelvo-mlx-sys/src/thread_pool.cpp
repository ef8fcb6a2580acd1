#include "kelvo_mlx_sys/thread_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>

#include "kelvo/thread.h"

namespace kelvo_mlx_sys {

namespace {
// A decode step issues one job per projection, tens of microseconds apart: workers spin that
// long before sleeping so the next job does not pay a futex wake-up.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(200);
}  // namespace

ThreadPool::ThreadPool(int n_workers)
    : task_ns_(new std::atomic<uint64_t>[static_cast<size_t>(std::max(n_workers, 0)) + 1]) {
  for (int i = 0; i <= std::max(n_workers, 0); ++i) task_ns_[i] = 0;
  workers_.reserve(std::max(n_workers, 0));
  for (int i = 0; i < n_workers; ++i) {
    workers_.emplace_back([this, i] {
      kelvo::set_current_thread_name("kelvo-kernels-" + std::to_string(i));
      worker_main(i);
    });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

namespace {
uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

void ThreadPool::run_tasks(Job& job, size_t slot) {
  const bool timed = profiling_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.n_tasks) break;
    const uint64_t t0 = timed ? now_ns() : 0;
    (*job.task)(i);
    if (timed) task_ns_[slot].fetch_add(now_ns() - t0, std::memory_order_relaxed);
    job.done.fetch_add(1, std::memory_order_release);
  }
}

void ThreadPool::set_profiling(bool on) {
  take_profile();
  profiling_.store(on, std::memory_order_relaxed);
}

ThreadPool::Profile ThreadPool::take_profile() {
  Profile p;
  p.jobs = jobs_.exchange(0);
  p.caller_wait_ns = caller_wait_ns_.exchange(0);
  p.caller_task_ns = task_ns_[workers_.size()].exchange(0);
  for (size_t i = 0; i < workers_.size(); ++i) p.worker_task_ns.push_back(task_ns_[i].exchange(0));
  return p;
}

void ThreadPool::worker_main(int index) {
  uint64_t seen = 0;
  for (;;) {
    // Wait for a new generation: spin a little, then sleep.
    const auto spin_until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    uint64_t gen = generation_.load(std::memory_order_acquire);
    while (gen == seen && std::chrono::steady_clock::now() < spin_until) {
      for (int k = 0; k < 64; ++k) _mm_pause();
      gen = generation_.load(std::memory_order_acquire);
    }
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return stop_ || generation_.load(std::memory_order_acquire) != seen; });
      if (stop_) return;
      seen = generation_.load(std::memory_order_acquire);
      if (job_ && index < job_->n_helpers) job = job_;
    }
    if (job) run_tasks(*job, static_cast<size_t>(index));
  }
}

void ThreadPool::let_waiting_callers_in() const {
  while (waiting_callers_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

void ThreadPool::parallel_for(int64_t n_tasks, int n_threads,
                              const std::function<void(int64_t)>& task) {
  if (n_tasks <= 0) return;
  n_threads = std::clamp(n_threads, 1, max_threads());
  const bool timed = profiling_.load(std::memory_order_relaxed);
  if (timed) jobs_.fetch_add(1, std::memory_order_relaxed);
  if (n_threads == 1 || n_tasks == 1) {
    const uint64_t t0 = timed ? now_ns() : 0;
    for (int64_t i = 0; i < n_tasks; ++i) task(i);
    if (timed) task_ns_[workers_.size()].fetch_add(now_ns() - t0, std::memory_order_relaxed);
    return;
  }
  std::unique_lock<std::mutex> job_lock(job_mu_, std::try_to_lock);
  if (!job_lock.owns_lock()) {
    waiting_callers_.fetch_add(1, std::memory_order_acq_rel);
    job_lock.lock();
    waiting_callers_.fetch_sub(1, std::memory_order_acq_rel);
  }
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->n_tasks = n_tasks;
  job->n_helpers = static_cast<int>(std::min<int64_t>(n_threads - 1, n_tasks - 1));
  {
    std::lock_guard<std::mutex> lock(mu_);
    job_ = job;
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  run_tasks(*job, workers_.size());
  // Tasks claimed by helpers are still running: spin briefly, then yield so a helper that
  // shares this core on a busy machine can finish.
  const uint64_t wait_start = timed ? now_ns() : 0;
  for (int spins = 0; job->done.load(std::memory_order_acquire) != n_tasks; ++spins) {
    if (spins < 4096) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  if (timed) caller_wait_ns_.fetch_add(now_ns() - wait_start, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu_);
  if (job_ == job) job_.reset();
}

}  // namespace kelvo_mlx_sys
