/*
 * Tests the channel, one-shot, doorbell and thread helpers. Timeouts run on a fake clock that a
 * background thread pushes forward, so they do not depend on how long the machine takes.
 * Disconnection is provoked by moving an endpoint into a block-local variable, which is destroyed
 * when the block closes.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kelvo/channel.h"
#include "kelvo/thread.h"

namespace kelvo {
namespace {

TEST(BaseChannel, DrainsThenReportsDisconnection) {
  auto [tx, rx] = channel<int>();
  {
    // A second sender, dropped at the end of this block. The channel has to stay connected until
    // tx goes as well, and values already sent must still arrive.
    auto tx2 = tx;
    tx.send(1);
    tx2.send(2);
  }
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kDisconnected);
}

TEST(BaseChannel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

// Moves a fake clock forward in small steps until stopped, so a waiter times out whenever it
// took its deadline (a single jump could land before the waiter reads the clock).
class ClockDriver {
 public:
  explicit ClockDriver(FakeClock& clock) : thread_([this, &clock] {
    while (!stop_) {
      clock.advance(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }) {}
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ because members are initialised in this order, and the new thread
  // reads stop_ at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(BaseChannel, TimedReceiveOnFakeClock) {
  FakeClock clock;
  auto [tx, rx] = channel<int>();
  std::atomic<int> status{-1};
  std::thread t([&, rx = std::move(rx)]() mutable {
    status = static_cast<int>(rx.recv_timeout(clock, std::chrono::milliseconds(100)).status);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status.load(), -1);  // real time passing does not time it out
  {
    // The join sits inside the driver's scope: the clock must keep moving until the waiter has
    // returned.
    ClockDriver driver(clock);
    t.join();
  }
  EXPECT_EQ(status.load(), static_cast<int>(RecvStatus::kTimeout));
}

TEST(BaseChannel, WakesBlockedReceiverAcrossThreads) {
  auto [tx, rx] = channel<std::string>();
  // The thread owns the sender, so once it has ended the channel is disconnected and the second
  // recv gives nullopt.
  std::thread t([tx = std::move(tx)] { tx.send("hello"); });
  EXPECT_EQ(rx.recv(), "hello");
  t.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BaseOneShot, ValueDroppedAndTimeout) {
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(rx.recv(), 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
  {
    FakeClock clock;
    auto [tx, rx] = oneshot<int>();
    {
      ClockDriver driver(clock);
      EXPECT_EQ(rx.recv_timeout(clock, std::chrono::milliseconds(200)).status, RecvStatus::kTimeout);
    }
    // A timeout does not close the one-shot: the receiver still exists, so a later send succeeds.
    EXPECT_TRUE(tx.send(1));
  }
}

TEST(BaseOneShot, TryRecvNeverWaits) {
  {
    auto [tx, rx] = oneshot<int>();
    // With a live sender and no value yet, try_recv reports kTimeout; kDisconnected is kept for a
    // sender that is gone.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::kTimeout);
    EXPECT_TRUE(tx.send(3));
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, RecvStatus::kValue);
    EXPECT_EQ(got.value, 3);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().status, RecvStatus::kDisconnected);
  }
}

TEST(BaseDoorbell, PermitIsStoredOnce) {
  FakeClock clock;
  Doorbell bell;
  bell.ring();
  bell.ring();
  // Nobody advances the clock and the wait is zero, so this can succeed only on a stored permit.
  // Two rings left one, and the second wait finds none.
  EXPECT_TRUE(bell.wait_for(clock, std::chrono::milliseconds(0)));
  EXPECT_FALSE(bell.wait_for(clock, std::chrono::milliseconds(0)));
}

TEST(BaseThread, NamesAreTruncatedOnCharacterBoundaries) {
  EXPECT_EQ(os_thread_name("realtime-decode-worker"), "realtime-decode");
  EXPECT_EQ(os_thread_name("short"), "short");
  // 14 ASCII bytes then a two-byte character: the cut must not split it.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");
}

TEST(BaseThread, ExceptionInBodyDoesNotTerminate) {
  auto t = spawn_named("thrower", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t.ok());
  t->join();
  char name[32] = {};
  auto t2 = spawn_named("cohere-resident-runtime", [&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  // The thread writes into the local buffer, so it must be joined before name is read.
  t2->join();
  EXPECT_STREQ(name, "cohere-resident");
}

}  // namespace
}  // namespace kelvo
