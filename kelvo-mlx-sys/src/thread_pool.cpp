#include "kelvo_mlx_sys/thread_pool.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "kelvo/thread.h"

namespace kelvo_mlx_sys {

namespace {

// A decode step issues one job per projection, microseconds apart: a worker spins this long
// after its last job before it sleeps, so the next job does not pay a futex wake-up. It yields
// its core between short bursts of pauses: with more runnable threads than cores (the encoder's
// and the decoder's threads, other processes) a spinning worker would otherwise hold a core a
// thread of the running job is waiting for.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(250);
// A caller waiting for the helpers' last tasks spins this many pauses, then yields its core (a
// helper may share it on a busy machine).
constexpr int kCallerSpins = 4096;
// Sleeping workers one thread wakes for a job. A futex wake costs the caller tens of
// microseconds on a busy machine (the woken thread may take its core), so each woken worker
// wakes the next ones and the caller starts its own tasks after at most this many.
constexpr int kWakeFanout = 2;

constexpr uint64_t kClosed = uint64_t{1} << 31;
constexpr uint64_t kJoinedMask = kClosed - 1;

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

}  // namespace

ThreadPool::ThreadPool(int n_workers)
    : n_workers_(std::max(n_workers, 0)),
      mailboxes_(new Mailbox[static_cast<size_t>(n_workers_)]),
      ranges_(new Range[static_cast<size_t>(n_workers_) + 1]) {
  workers_.reserve(n_workers_);
  for (int i = 0; i < n_workers_; ++i) {
    workers_.emplace_back([this, i] {
      kelvo::set_current_thread_name("kelvo-kernels-" + std::to_string(i));
      worker_main(i);
    });
  }
}

ThreadPool::~ThreadPool() {
  stop_.store(true, std::memory_order_seq_cst);
  for (int i = 0; i < n_workers_; ++i) {
    mailboxes_[i].job.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(&mailboxes_[i].job);
  }
  for (auto& t : workers_) t.join();
}

int64_t ThreadPool::run_tasks(int part, std::atomic<uint64_t>& task_ns) {
  const bool timed = profiling_.load(std::memory_order_relaxed);
  const int n_parts = n_parts_;
  int64_t count = 0;
  uint64_t ns = 0;
  for (int k = 0; k < n_parts; ++k) {
    Range& range = ranges_[(part + k) % n_parts];
    for (;;) {
      const int64_t i = range.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= range.end) break;
      const uint64_t t0 = timed ? now_ns() : 0;
      (*task_)(i);
      if (timed) ns += now_ns() - t0;
      ++count;
    }
  }
  if (timed) task_ns.fetch_add(ns, std::memory_order_relaxed);
  return count;
}

void ThreadPool::help(uint32_t job_number, int part, Mailbox& box) {
  uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s >> 32) != job_number || (s & kClosed) != 0) return;  // finished without us
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      break;
    }
  }
  done_.fetch_add(run_tasks(part, box.task_ns), std::memory_order_release);
  state_.fetch_sub(1, std::memory_order_release);
}

void ThreadPool::set_profiling(bool on) {
  take_profile();
  profiling_.store(on, std::memory_order_relaxed);
}

ThreadPool::Profile ThreadPool::take_profile() {
  Profile p;
  p.jobs = jobs_.exchange(0);
  p.caller_wake_ns = caller_wake_ns_.exchange(0);
  p.caller_wait_ns = caller_wait_ns_.exchange(0);
  p.caller_task_ns = caller_task_ns_.exchange(0);
  for (int i = 0; i < n_workers_; ++i) {
    p.worker_task_ns.push_back(mailboxes_[i].task_ns.exchange(0));
  }
  return p;
}

void ThreadPool::worker_main(int index) {
  Mailbox& box = mailboxes_[index];
  uint32_t seen = 0;
  for (;;) {
    uint32_t job = box.job.load(std::memory_order_acquire);
    if (job == seen) {
      const auto spin_until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
      while (job == seen && std::chrono::steady_clock::now() < spin_until) {
        for (int k = 0; k < 32 && job == seen; ++k) {
          _mm_pause();
          job = box.job.load(std::memory_order_acquire);
        }
        if (job == seen) std::this_thread::yield();
      }
    }
    if (job == seen) {
      // Sleep; a waker clears `sleeping` after writing the mailbox, so one of the two sees the
      // other's write and no wake-up is lost (the flag is set again before every wait).
      do {
        box.sleeping.store(1, std::memory_order_seq_cst);
        job = box.job.load(std::memory_order_seq_cst);
        if (job != seen) break;
        futex_wait(&box.job, seen);
        job = box.job.load(std::memory_order_seq_cst);
      } while (job == seen);
      box.sleeping.store(0, std::memory_order_relaxed);
      if (stop_.load(std::memory_order_acquire)) return;
      wake_sleepers(index + 1, job);
    }
    if (stop_.load(std::memory_order_acquire)) return;
    seen = job;
    help(job, index + 1, box);
  }
}

void ThreadPool::wake_sleepers(int first, uint32_t job_number) {
  int woken = 0;
  for (int i = first; i < n_workers_ && woken < kWakeFanout; ++i) {
    Mailbox& box = mailboxes_[i];
    if (box.job.load(std::memory_order_seq_cst) != job_number) return;
    if (box.sleeping.exchange(0, std::memory_order_seq_cst) != 0) {
      futex_wake(&box.job);
      ++woken;
    }
  }
}

void ThreadPool::let_waiting_callers_in() const {
  while (waiting_callers_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

void ThreadPool::parallel_for(int64_t n_tasks, int n_threads,
                              const std::function<void(int64_t)>& task) {
  run_job(n_tasks, n_threads, task, false);
}

void ThreadPool::parallel_for_background(int64_t n_tasks, int n_threads,
                                         const std::function<void(int64_t)>& task) {
  run_job(n_tasks, n_threads, task, true);
}

void ThreadPool::wait_for_foreground_pause() const {
  const uint64_t start = now_ns();
  const uint64_t max_wait = std::max<uint64_t>(kBackgroundMinWaitNs,
                                               kBackgroundShare * background_job_ns_.load(std::memory_order_relaxed));
  for (;;) {
    const uint64_t now = now_ns();
    if (now - start >= max_wait) return;
    if (foreground_callers_.load(std::memory_order_acquire) == 0) {
      const uint64_t end = foreground_end_ns_.load(std::memory_order_acquire);
      if (now >= end + static_cast<uint64_t>(kForegroundPauseNs)) return;
    }
    // Sleeping, not spinning: a spinning waiter would take a core from the foreground's job.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kForegroundPauseNs / 4));
  }
}

void ThreadPool::run_job(int64_t n_tasks, int n_threads, const std::function<void(int64_t)>& task,
                         bool background) {
  if (n_tasks <= 0) return;
  n_threads = std::clamp(n_threads, 1, max_threads());
  const bool timed = profiling_.load(std::memory_order_relaxed);
  if (timed) jobs_.fetch_add(1, std::memory_order_relaxed);
  if (n_threads == 1 || n_tasks == 1) {
    const uint64_t t0 = timed ? now_ns() : 0;
    for (int64_t i = 0; i < n_tasks; ++i) task(i);
    if (timed) caller_task_ns_.fetch_add(now_ns() - t0, std::memory_order_relaxed);
    return;
  }
  if (background) {
    wait_for_foreground_pause();
  } else {
    foreground_callers_.fetch_add(1, std::memory_order_acq_rel);
  }
  // When the job ends (every return below): a foreground caller leaves its mark, a background one
  // its job's time.
  struct JobEnd {
    ThreadPool* pool;
    bool background;
    uint64_t start;
    ~JobEnd() {
      const uint64_t end = now_ns();
      if (background) {
        pool->background_job_ns_.store(end - start, std::memory_order_relaxed);
        return;
      }
      pool->foreground_end_ns_.store(end, std::memory_order_release);
      pool->foreground_callers_.fetch_sub(1, std::memory_order_acq_rel);
    }
  } job_end{this, background, background ? now_ns() : 0};
  std::unique_lock<std::mutex> job_lock(job_mu_, std::try_to_lock);
  if (!job_lock.owns_lock()) {
    waiting_callers_.fetch_add(1, std::memory_order_acq_rel);
    job_lock.lock();
    waiting_callers_.fetch_sub(1, std::memory_order_acq_rel);
  }
  const int n_helpers = static_cast<int>(std::min<int64_t>(n_threads - 1, n_tasks - 1));
  const int n_parts = n_helpers + 1;
  task_ = &task;
  n_parts_ = n_parts;
  done_.store(0, std::memory_order_relaxed);
  for (int p = 0; p < n_parts; ++p) {
    ranges_[p].next.store(n_tasks * p / n_parts, std::memory_order_relaxed);
    ranges_[p].end = n_tasks * (p + 1) / n_parts;
  }
  const uint64_t post_start = timed ? now_ns() : 0;
  const uint32_t number = ++job_number_;
  state_.store(uint64_t{number} << 32, std::memory_order_seq_cst);
  for (int h = 0; h < n_helpers; ++h) {
    mailboxes_[h].job.store(number, std::memory_order_seq_cst);
  }
  wake_sleepers(0, number);
  if (timed) caller_wake_ns_.fetch_add(now_ns() - post_start, std::memory_order_relaxed);
  const int64_t mine = run_tasks(0, caller_task_ns_);
  // Every task is claimed; helpers may still be running their last ones.
  const uint64_t wait_start = timed ? now_ns() : 0;
  for (int spins = 0; done_.load(std::memory_order_acquire) + mine != n_tasks; ++spins) {
    if (spins < kCallerSpins) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  // Close the job and wait for helpers still inside it (they have nothing left to run), so the
  // next job may reuse the ranges and `task` may go.
  state_.fetch_or(kClosed, std::memory_order_acq_rel);
  for (int spins = 0; (state_.load(std::memory_order_acquire) & kJoinedMask) != 0; ++spins) {
    if (spins < kCallerSpins) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  if (timed) caller_wait_ns_.fetch_add(now_ns() - wait_start, std::memory_order_relaxed);
}

}  // namespace kelvo_mlx_sys
