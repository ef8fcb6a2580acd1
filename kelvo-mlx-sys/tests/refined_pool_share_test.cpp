// The refined model's share of the pool: the thread cap setting, long products cut into short
// jobs that let a waiting caller (the draft model) have the pool between two of them, and the
// background jobs that give way to other callers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/thread_pool.h"

namespace kelvo_mlx_sys {
namespace {

TEST(RefinedPoolShare, SettingTable) {
  struct Case {
    const char* setting;
    int default_threads;
    int share;
  };
  for (const Case& c :
       {Case{nullptr, 8, 6}, Case{"3", 8, 3}, Case{"20", 8, 8}, Case{"0", 8, 6}, Case{"x", 8, 6},
        Case{"-2", 8, 6}, Case{nullptr, 2, 1}, Case{nullptr, 1, 1}, Case{"1", 1, 1}}) {
    EXPECT_EQ(refined_share(c.setting, c.default_threads), c.share)
        << (c.setting ? c.setting : "unset") << " of " << c.default_threads;
  }
  EXPECT_GE(device().refined_threads(), 1);
  EXPECT_LE(device().refined_threads(), device().default_threads());
}

TEST(RefinedPoolShare, WaitingCallerIsCountedAndLetIn) {
  ThreadPool pool(2);
  std::atomic<bool> release{false}, started{false};
  std::thread holder([&] {
    pool.parallel_for(2, 2, [&](int64_t) {
      started = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!started) std::this_thread::yield();
  std::atomic<bool> waiter_done{false};
  std::thread waiter([&] {
    pool.parallel_for(2, 2, [](int64_t) {});
    waiter_done = true;
  });
  while (pool.waiting_callers() == 0) std::this_thread::yield();
  EXPECT_EQ(pool.waiting_callers(), 1);
  EXPECT_FALSE(waiter_done);
  release = true;
  holder.join();
  // The long computation's next job waits here until the waiting caller has the pool.
  pool.let_waiting_callers_in();
  EXPECT_EQ(pool.waiting_callers(), 0);
  waiter.join();
  EXPECT_TRUE(waiter_done);
}

TEST(RefinedPoolShare, ShortJobsLetAnotherCallerInBeforeTheyEnd) {
  ThreadPool pool(3);
  constexpr int kJobs = 200;
  std::atomic<int> jobs_done{0};
  std::atomic<int> other_done_at{-1};
  std::thread long_computation([&] {
    for (int j = 0; j < kJobs; ++j) {
      if (j > 0) pool.let_waiting_callers_in();
      pool.parallel_for(4, 4, [](int64_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
      jobs_done = j + 1;
    }
  });
  while (jobs_done < 5) std::this_thread::yield();
  pool.parallel_for(4, 4, [](int64_t) {});
  other_done_at = jobs_done.load();
  long_computation.join();
  EXPECT_LT(other_done_at.load(), kJobs);
}

// Background jobs (the refined model's) run every task exactly once, on the caller alone or on
// the pool, while another caller keeps issuing jobs that they give way to.
TEST(RefinedPoolShare, BackgroundJobsRunEveryTaskOnceBesideAForegroundCaller) {
  ThreadPool pool(3);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> foreground_tasks{0};
  std::thread foreground([&] {
    while (!stop) pool.parallel_for(8, 4, [&](int64_t) { foreground_tasks.fetch_add(1); });
  });
  struct Case {
    int64_t n_tasks;
    int n_threads;
  };
  for (const Case& c : {Case{1, 4}, Case{5, 1}, Case{7, 2}, Case{33, 4}, Case{1025, 3}}) {
    std::vector<std::atomic<int>> runs(static_cast<size_t>(c.n_tasks));
    for (int job = 0; job < 20; ++job) {
      pool.parallel_for_background(c.n_tasks, c.n_threads, [&](int64_t i) { runs[i].fetch_add(1); });
    }
    for (int64_t i = 0; i < c.n_tasks; ++i) {
      ASSERT_EQ(runs[i].load(), 20) << "task " << i << " of " << c.n_tasks << " on " << c.n_threads;
    }
  }
  stop = true;
  foreground.join();
  EXPECT_EQ(foreground_tasks.load() % 8, 0);
}

}  // namespace
}  // namespace kelvo_mlx_sys
