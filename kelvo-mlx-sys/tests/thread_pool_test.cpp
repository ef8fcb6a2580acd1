// The pool's hand-off: a job reaches every worker it was given, whether the workers were spinning
// or asleep, and whichever of them wakes which.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "kelvo_mlx_sys/thread_pool.h"

namespace kelvo_mlx_sys {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a job of `n_threads` tasks that each wait until all of them have started, so it completes
// only when every thread the job was given has come (a worker left asleep would hold it up).
// Returns false when they did not all come within the deadline.
bool all_threads_meet(ThreadPool& pool, int n_threads) {
  std::atomic<int> arrived{0};
  std::atomic<bool> late{false};
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  pool.parallel_for(n_threads, n_threads, [&](int64_t) {
    arrived.fetch_add(1);
    while (arrived.load() < n_threads) {
      if (Clock::now() > deadline) {
        late = true;
        return;
      }
      std::this_thread::yield();
    }
  });
  return !late.load() && arrived.load() == n_threads;
}

TEST(ThreadPool, EveryWorkerOfAJobComesWhetherSpinningOrAsleep) {
  // Jobs of `threads` after a pause of `pause_us`: past a few hundred microseconds idle workers
  // sleep, so the sequences mix jobs whose workers all sleep, all spin, or partly each (a small
  // job keeps its own workers spinning while the others sleep).
  struct Step {
    int threads;
    int pause_us;
  };
  const std::vector<std::vector<Step>> cases = {
      {{8, 3000}, {8, 3000}, {8, 3000}},
      {{8, 0}, {8, 0}, {8, 0}},
      {{2, 3000}, {8, 0}, {3, 3000}, {8, 0}},
      {{5, 3000}, {5, 3000}, {8, 1000}, {4, 0}, {8, 2000}},
      {{8, 3000}, {2, 0}, {7, 1000}, {8, 100}},
  };
  ThreadPool pool(7);
  for (size_t c = 0; c < cases.size(); ++c) {
    for (int round = 0; round < 20; ++round) {
      for (size_t s = 0; s < cases[c].size(); ++s) {
        const Step& step = cases[c][s];
        std::this_thread::sleep_for(std::chrono::microseconds(step.pause_us));
        ASSERT_TRUE(all_threads_meet(pool, step.threads))
            << "case " << c << " round " << round << " step " << s << ": " << step.threads
            << " threads after " << step.pause_us << " us";
      }
    }
  }
}

TEST(ThreadPool, EveryTaskRunsOnceAcrossSleepingWorkers) {
  ThreadPool pool(7);
  for (int64_t n_tasks : {1, 7, 8, 9, 31, 1025}) {
    for (int threads : {1, 2, 3, 8}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::vector<std::atomic<int>> runs(static_cast<size_t>(n_tasks));
      pool.parallel_for(n_tasks, threads, [&](int64_t i) { runs[static_cast<size_t>(i)] += 1; });
      for (int64_t i = 0; i < n_tasks; ++i) {
        ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1)
            << "task " << i << " of " << n_tasks << " on " << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace kelvo_mlx_sys
