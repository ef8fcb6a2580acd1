#include "libkelvo_pipe/frame_queue.h"

#include <gtest/gtest.h>

namespace libkelvo_pipe {
namespace {

QueuedFrame frame(FrameClass c, std::string bytes = "f") { return QueuedFrame{std::move(bytes), std::nullopt, c}; }

struct CapCase {
  FrameClass frame_class;
  size_t limit;
  PushOutcome over_limit;
};

TEST(FrameQueue, EachClassHasItsOwnCapAndOverflowRule) {
  const CapCase cases[] = {
      {FrameClass::kOrdinary, 16, PushOutcome::kClassFull},
      {FrameClass::kCertified, 256, PushOutcome::kClassFull},
      {FrameClass::kStopTerminal, 2, PushOutcome::kClassFull},
      {FrameClass::kActivityPartial, 16, PushOutcome::kDropped},
      {FrameClass::kActivityDone, 256, PushOutcome::kDropped},
  };
  for (const CapCase& c : cases) {
    FrameQueue q;
    // Other classes filled to their caps do not count against this one.
    for (FrameClass other : {FrameClass::kOrdinary, FrameClass::kStopTerminal, FrameClass::kActivityPartial}) {
      if (other == c.frame_class) continue;
      for (size_t i = 0; i < frame_class_limit(other); ++i) ASSERT_EQ(q.push(frame(other)), PushOutcome::kQueued);
    }
    for (size_t i = 0; i < c.limit; ++i) ASSERT_EQ(q.push(frame(c.frame_class)), PushOutcome::kQueued);
    EXPECT_EQ(q.queued(c.frame_class), c.limit);
    EXPECT_EQ(q.push(frame(c.frame_class)), c.over_limit);
    if (c.over_limit == PushOutcome::kDropped) {
      EXPECT_TRUE(q.is_open());
      EXPECT_EQ(q.activity_dropped(), 1u);
      EXPECT_EQ(q.push(frame(c.frame_class)), PushOutcome::kDropped);
      EXPECT_EQ(q.activity_dropped(), 2u);
    } else {
      EXPECT_FALSE(q.is_open());
      EXPECT_EQ(q.activity_dropped(), 0u);
      EXPECT_EQ(q.push(frame(FrameClass::kActivityDone)), PushOutcome::kClosed);
    }
  }
}

TEST(FrameQueue, OneOrderAcrossClassesAndPopFreesTheSlot) {
  FrameQueue q;
  std::atomic<bool> shutdown{false};
  ASSERT_EQ(q.push(frame(FrameClass::kActivityPartial, "a")), PushOutcome::kQueued);
  ASSERT_EQ(q.push(frame(FrameClass::kStopTerminal, "b")), PushOutcome::kQueued);
  ASSERT_EQ(q.push(frame(FrameClass::kOrdinary, "c")), PushOutcome::kQueued);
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
  EXPECT_FALSE(q.pop(shutdown).has_value());
  shutdown = false;
  EXPECT_EQ(q.pop(shutdown)->bytes, "y");
  EXPECT_FALSE(q.pop(shutdown).has_value());
}

TEST(FrameQueue, CloseWakesAWaitingPop) {
  FrameQueue q;
  std::atomic<bool> shutdown{false};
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
  q.start_writing(batch[1].frame_class);
  EXPECT_EQ(q.queued(FrameClass::kOrdinary), 1u);

  batch.clear();
  ASSERT_TRUE(q.pop_batch(shutdown, batch, 1));  // always at least one frame
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].bytes, "cccccccccc");
  shutdown = true;
  batch.clear();
  EXPECT_FALSE(q.pop_batch(shutdown, batch, 1 << 20));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(q.queued(FrameClass::kStopTerminal), 1u);
}

}  // namespace
}  // namespace libkelvo_pipe
