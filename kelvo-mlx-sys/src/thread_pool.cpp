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

ThreadPool::ThreadPool(int n_workers) {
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

void ThreadPool::run_tasks(Job& job) {
  for (;;) {
    const int64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.n_tasks) break;
    (*job.task)(i);
    job.done.fetch_add(1, std::memory_order_release);
  }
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
    if (job) run_tasks(*job);
  }
}

void ThreadPool::parallel_for(int64_t n_tasks, int n_threads,
                              const std::function<void(int64_t)>& task) {
  if (n_tasks <= 0) return;
  n_threads = std::clamp(n_threads, 1, max_threads());
  if (n_threads == 1 || n_tasks == 1) {
    for (int64_t i = 0; i < n_tasks; ++i) task(i);
    return;
  }
  std::lock_guard<std::mutex> job_lock(job_mu_);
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
  run_tasks(*job);
  // Tasks claimed by helpers are still running: spin briefly, then yield so a helper that
  // shares this core on a busy machine can finish.
  for (int spins = 0; job->done.load(std::memory_order_acquire) != n_tasks; ++spins) {
    if (spins < 4096) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (job_ == job) job_.reset();
}

}  // namespace kelvo_mlx_sys
