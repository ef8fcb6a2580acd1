/*
 * Tests a queue that keeps frames of all classes in one order while counting each class against
 * its own limit. Pushes and pops that may block run on a second thread and are released by a pop,
 * by moving a fake clock, or by closing the queue. Closing refuses new frames but leaves queued
 * ones to be popped, while a set shutdown flag makes a pop return nothing at once. Batched pops
 * add a second step, in which frames after the first count until the writer reports reaching them.
 */
#include "libkelvo_pipe/frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace libkelvo_pipe {
namespace {

// No acknowledgement sender is attached, as these tests never wait for one.
QueuedFrame frame(FrameClass c, std::string bytes = "f") { return QueuedFrame{std::move(bytes), std::nullopt, c}; }

// over_limit also picks the checks that follow: kDropped expects an open queue and a rising drop
// count, anything else a closed queue.
struct CapCase {
  FrameClass frame_class;
  size_t limit;
  PushOutcome over_limit;
};

TEST(FrameQueue, EachClassHasItsOwnCapAndOverflowRule) {
  // The limits are written out instead of being read from frame_class_limit, so a changed limit
  // fails here.
  const CapCase cases[] = {
      {FrameClass::kOrdinary, 16, PushOutcome::kClassFull},
      {FrameClass::kCertified, 256, PushOutcome::kClassFull},
      {FrameClass::kStopTerminal, 2, PushOutcome::kClassFull},
      {FrameClass::kActivityPartial, 16, PushOutcome::kDropped},
      {FrameClass::kActivityDone, 256, PushOutcome::kDropped},
  };
  for (const CapCase& c : cases) {
    // Each case needs a fresh queue, because overflowing some classes closes it for good.
    FrameQueue q;
    // Other classes filled to their caps do not count against this one.
    for (FrameClass other : {FrameClass::kOrdinary, FrameClass::kStopTerminal, FrameClass::kActivityPartial}) {
      if (other == c.frame_class) continue;
      // By the table's limits, the kCertified case starts with 16 + 2 + 16 = 34 frames of other
      // classes and must still take 256 of its own.
      for (size_t i = 0; i < frame_class_limit(other); ++i) ASSERT_EQ(q.push(frame(other)), PushOutcome::kQueued);
    }
    for (size_t i = 0; i < c.limit; ++i) ASSERT_EQ(q.push(frame(c.frame_class)), PushOutcome::kQueued);
    EXPECT_EQ(q.queued(c.frame_class), c.limit);
    EXPECT_EQ(q.push(frame(c.frame_class)), c.over_limit);
    if (c.over_limit == PushOutcome::kDropped) {
      EXPECT_TRUE(q.is_open());
      EXPECT_EQ(q.activity_dropped(), 1u);
      // Each refused frame adds to the count, not just the first one after the class fills.
      EXPECT_EQ(q.push(frame(c.frame_class)), PushOutcome::kDropped);
      EXPECT_EQ(q.activity_dropped(), 2u);
    } else {
      EXPECT_FALSE(q.is_open());
      EXPECT_EQ(q.activity_dropped(), 0u);
      // kActivityDone has room here, so only the closed state can refuse this frame.
      EXPECT_EQ(q.push(frame(FrameClass::kActivityDone)), PushOutcome::kClosed);
    }
  }
}

// A push that may wait, at a full Ordinary or Certified class: it queues once the writer takes a
// frame of the class, closes the queue when none leaves within its wait, and reports a queue
// closed while it waits. The other classes never wait.
TEST(FrameQueue, WaitingPushHoldsOnUntilTheWriterMakesRoom) {
  using namespace std::chrono_literals;
  kelvo::FakeClock clock;
  std::atomic<bool> shutdown{false};
  for (FrameClass c : {FrameClass::kOrdinary, FrameClass::kCertified}) {
    SCOPED_TRACE(static_cast<int>(c));
    FrameQueue q;
    for (size_t i = 0; i < frame_class_limit(c); ++i) ASSERT_EQ(q.push(frame(c)), PushOutcome::kQueued);
    auto waiting = std::async(std::launch::async, [&] { return q.push(frame(c, "late"), clock, 1s); });
    // These 20 ms are real time, while the push measures its second on the fake clock, which
    // stands still. It therefore cannot time out, and only the pop below can release it.
    EXPECT_NE(waiting.wait_for(20ms), std::future_status::ready);
    ASSERT_TRUE(q.pop(shutdown).has_value());
    EXPECT_EQ(waiting.get(), PushOutcome::kQueued);
    EXPECT_TRUE(q.is_open());
    // One frame left and the late one took its place, so the class is full again for the timeout
    // check.
    EXPECT_EQ(q.queued(c), frame_class_limit(c));

    // The clock is advanced in 100 ms steps until the push returns. A single jump of a second
    // could happen before the push starts its wait and leave it blocked.
    auto timed_out = std::async(std::launch::async, [&] { return q.push(frame(c), clock, 1s); });
    while (timed_out.wait_for(1ms) != std::future_status::ready) clock.advance(100ms);
    EXPECT_EQ(timed_out.get(), PushOutcome::kClassFull);
    EXPECT_FALSE(q.is_open());
  }
  FrameQueue q;
  for (size_t i = 0; i < frame_class_limit(FrameClass::kOrdinary); ++i) q.push(frame(FrameClass::kOrdinary));
  // The clock is not advanced in this part, so closing is what ends the wait, and the result is
  // kClosed, not kClassFull.
  auto closed = std::async(std::launch::async, [&] { return q.push(frame(FrameClass::kOrdinary), clock, 1s); });
  EXPECT_NE(closed.wait_for(20ms), std::future_status::ready);
  q.close();
  EXPECT_EQ(closed.get(), PushOutcome::kClosed);

  FrameQueue stop;
  for (size_t i = 0; i < frame_class_limit(FrameClass::kStopTerminal); ++i) stop.push(frame(FrameClass::kStopTerminal));
  // Called on the test's own thread, with nobody to pop or move the clock: if this class waited,
  // the test would hang.
  EXPECT_EQ(stop.push(frame(FrameClass::kStopTerminal), clock, 1s), PushOutcome::kClassFull);
}

TEST(FrameQueue, OneOrderAcrossClassesAndPopFreesTheSlot) {
  FrameQueue q;
  std::atomic<bool> shutdown{false};
  ASSERT_EQ(q.push(frame(FrameClass::kActivityPartial, "a")), PushOutcome::kQueued);
  ASSERT_EQ(q.push(frame(FrameClass::kStopTerminal, "b")), PushOutcome::kQueued);
  ASSERT_EQ(q.push(frame(FrameClass::kOrdinary, "c")), PushOutcome::kQueued);
  // This fills the stop-terminal limit of 2. Popping "b" later makes room for "e", which still
  // comes out last, behind "c" and "d".
  ASSERT_EQ(q.push(frame(FrameClass::kStopTerminal, "d")), PushOutcome::kQueued);
  EXPECT_EQ(q.pop(shutdown)->bytes, "a");
  EXPECT_EQ(q.pop(shutdown)->bytes, "b");
  // One stop-terminal slot is free again.
  ASSERT_EQ(q.push(frame(FrameClass::kStopTerminal, "e")), PushOutcome::kQueued);
  EXPECT_EQ(q.pop(shutdown)->bytes, "c");
  EXPECT_EQ(q.pop(shutdown)->bytes, "d");
  EXPECT_EQ(q.pop(shutdown)->bytes, "e");
}

TEST(FrameQueue, CloseKeepsQueuedFramesShutdownDropsThem) {
  FrameQueue q;
  std::atomic<bool> shutdown{false};
  ASSERT_EQ(q.push(frame(FrameClass::kOrdinary, "x")), PushOutcome::kQueued);
  ASSERT_EQ(q.push(frame(FrameClass::kOrdinary, "y")), PushOutcome::kQueued);
  q.close();
  EXPECT_EQ(q.push(frame(FrameClass::kOrdinary)), PushOutcome::kClosed);
  EXPECT_EQ(q.pop(shutdown)->bytes, "x");
  shutdown = true;
  // The flag wins over the queued "y" but does not remove it; once the flag is cleared, "y" comes
  // out.
  EXPECT_FALSE(q.pop(shutdown).has_value());
  shutdown = false;
  EXPECT_EQ(q.pop(shutdown)->bytes, "y");
  // Closed and empty gives nothing at once; an open, empty queue would make the pop wait.
  EXPECT_FALSE(q.pop(shutdown).has_value());
}

TEST(FrameQueue, CloseWakesAWaitingPop) {
  FrameQueue q;
  std::atomic<bool> shutdown{false};
  // The pop may start before or after the close and must return in both cases, or the join never
  // ends.
  std::thread popper([&] { EXPECT_FALSE(q.pop(shutdown).has_value()); });
  q.close();
  popper.join();
}

}  // namespace
}  // namespace libkelvo_pipe

namespace libkelvo_pipe {
namespace {

TEST(FrameQueue, BatchedPopCountsFramesUntilTheWriterReachesThem) {
  FrameQueue q;
  std::atomic<bool> shutdown{false};
  for (const char* b : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"})
    ASSERT_EQ(q.push(frame(FrameClass::kOrdinary, b)), PushOutcome::kQueued);
  ASSERT_EQ(q.push(frame(FrameClass::kStopTerminal, "dddddddddd")), PushOutcome::kQueued);
  std::vector<QueuedFrame> batch;
  ASSERT_TRUE(q.pop_batch(shutdown, batch, 25));  // two frames of 10 bytes fit, not three
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].bytes, "aaaaaaaaaa");
  // The first frame no longer counts; the second does until the writer reaches it.
  EXPECT_EQ(q.queued(FrameClass::kOrdinary), 2u);
  // Only the class is passed, so the caller must call this once for each batched frame after the
  // first, as it reaches them. Of three ordinary frames the count goes from 2 (one batched, one
  // queued) to 1.
  q.start_writing(batch[1].frame_class);
  EXPECT_EQ(q.queued(FrameClass::kOrdinary), 1u);

  batch.clear();
  // The limit of 1 is below the frame's 10 bytes; without this exception an oversized frame would
  // block everything behind it.
  ASSERT_TRUE(q.pop_batch(shutdown, batch, 1));  // always at least one frame
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].bytes, "cccccccccc");
  shutdown = true;
  batch.clear();
  // The byte limit has ample room, so the flag alone stops the pop, and the stop-terminal frame
  // stays queued and counted.
  EXPECT_FALSE(q.pop_batch(shutdown, batch, 1 << 20));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(q.queued(FrameClass::kStopTerminal), 1u);
}

}  // namespace
}  // namespace libkelvo_pipe
