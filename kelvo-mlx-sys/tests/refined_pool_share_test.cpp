// The refined model's share of the pool: the thread cap setting, and long products cut into short
// jobs that let a waiting caller (the draft model) have the pool between two of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace kelvo_mlx_sys
