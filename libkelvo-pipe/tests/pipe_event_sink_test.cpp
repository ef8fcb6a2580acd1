/*
 * Exercises the sink that queues event frames by class and writes them to the event pipe from a
 * writer of its own. Most tests build a SinkFixture, block the writer inside one large frame, fill
 * a class to its limit, and then either advance the fake clock until a wait runs out or let the
 * application read again. What arrives at FakeApp is compared with the status of each call. Across
 * the tests one rule recurs: the first reason for closing sticks, and later emits and closes
 * repeat it.
 */
#include "libkelvo_pipe/pipe_event_sink.h"

#include <fcntl.h>

#include <future>

#include <gtest/gtest.h>

#include "kelvo/json.h"
#include "libkelvo_pipe/frame.h"
#include "libkelvo_pipe/testing/fake_app.h"
#include "pipe_test_util.h"

namespace libkelvo_pipe {
namespace {

using testing::FakeApp;
using testing::FakeAppOptions;

constexpr char kOrdinaryFull[] = "pipe event writer queue full; closing session";
constexpr char kCertifiedFull[] = "certified pipe event queue full; closing session";

// Builds a frame in place: begin_event_frame leaves room for the length and opens the envelope,
// the event object is appended, and end_event_frame adds the last brace and fills in the length.
// The message goes through the JSON writer, which quotes and escapes it.
std::string warning_frame(const std::string& message) {
  std::string frame = begin_event_frame();
  frame += R"({"type":"warning","message":)";
  kelvo::append_json_string(frame, message);
  frame += "}";
  EXPECT_TRUE(end_event_frame(frame).ok());
  return frame;
}

// A sink on the event pipe of a FakeApp, with a fake clock for every deadline.
struct SinkFixture {
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<kelvo::FakeClock> clock = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<PipeEventSink> sink;

  explicit SinkFixture(FakeAppOptions options = {}) {
    auto made = FakeApp::with_pipes(std::move(options));
    EXPECT_TRUE(made.ok());
    app = std::move(made).value();
    // Both helper ends now belong to the fixture. The sink has no use for the command end, which
    // is closed at once; the event end passes to the sink, so the fixture must not close it.
    FakeApp::HelperFds fds = app->take_helper_fds();
    ::close(fds.command_fd);
    auto created = PipeEventSink::create(fds.event_fd, clock);
    EXPECT_TRUE(created.ok());
    sink = std::move(created).value();
  }

  // The application stops reading and the writer is left blocked inside one large frame.
  static FakeAppOptions stalled() {
    FakeAppOptions o;
    o.start_paused = true;
    // Far smaller than the 32 KiB frame of block_writer, so with reading paused that frame cannot
    // be written whole.
    o.event_pipe_capacity = 4096;
    return o;
  }
  void block_writer() {
    ASSERT_TRUE(sink->emit_frame(FrameClass::kOrdinary, warning_frame(std::string(32 * 1024, 'z'))).ok());
    // Bytes in the pipe prove that the writer has taken the frame and begun to write it. A frame
    // being written no longer counts as queued, so each class starts a test with its full limit
    // free.
    ASSERT_TRUE(test::eventually([&] { return app->unread_event_bytes() > 0; }));
    ASSERT_EQ(sink->queued(FrameClass::kOrdinary), 0u);
  }

  // Advances the fake clock until `pending` is ready (whenever its waiter started).
  template <typename T>
  T advance_until(std::future<T>& pending) {
    // Each round gives the waiter 1 ms of real time and then moves the fake clock by 50 ms. Small
    // steps work even if the waiter sets its deadline after the first advances; a 250 ms deadline
    // takes at least five of them.
    while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      clock->advance(std::chrono::milliseconds(50));
    return pending.get();
  }
};

std::string status_text(const kelvo::Status& s) { return s.ok() ? "ok" : s.error().to_string(); }

TEST(PipeEventSink, WarningFrameBytes) {
  const std::string body = R"({"version":1,"type":"event","event":{"type":"warning","message":"hi"}})";
  ASSERT_EQ(body.size(), 70u);
  // The body is 70 bytes, 0x46, so the length bytes are 46 00 00 00. The explicit size of 4 keeps
  // the three zeros.
  EXPECT_EQ(warning_frame("hi"), std::string("\x46\x00\x00\x00", 4) + body);
  EXPECT_GE(begin_event_frame().capacity(), 296u);
}

TEST(PipeEventSink, FrameOverTheLimitIsRefusedAndTheSinkStaysOpen) {
  std::string frame = begin_event_frame();
  frame += R"({"type":"warning","message":")";
  // Sized so that the finished body is one byte over the limit. The 4 length bytes do not count
  // towards the body; the 3 stand for the quote and brace added below and the envelope's brace
  // added by end_event_frame.
  frame += std::string(kMaxFrameBody + 1 - (frame.size() - 4) - 3, 'x');
  frame += "\"}";
  auto ended = end_event_frame(frame);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().to_string(), "pipe frame exceeds size limit");

  // The refusal happens while the frame is being built, before a sink is involved, so a normal
  // frame still goes through.
  SinkFixture f;
  ASSERT_TRUE(f.sink->emit_frame(FrameClass::kOrdinary, warning_frame("after")).ok());
  EXPECT_TRUE(f.sink->close().ok());
  auto events = f.app->wait_for_end();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event["message"], "after");
}

TEST(PipeEventSink, WritesEveryClassInEmitOrderAndDrainsOnClose) {
  FakeAppOptions paused;
  paused.start_paused = true;
  SinkFixture f(paused);
  const FrameClass order[] = {FrameClass::kOrdinary, FrameClass::kCertified, FrameClass::kActivityPartial,
                              FrameClass::kActivityDone};
  // Ten frames per class stay below the limit of 16 for ordinary and partial activity frames, so
  // no emit has to wait and none is dropped. The number in each message shows whether order holds
  // across classes and not just within one.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(f.sink->emit_frame(order[i % 4], warning_frame(std::to_string(i))).ok());
  f.app->resume_reading();
  EXPECT_TRUE(f.sink->close().ok());
  auto events = f.app->wait_for_end();
  EXPECT_FALSE(f.app->stream_error().has_value());
  ASSERT_EQ(events.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(events[i].event["message"], std::to_string(i));
}

// The application reads nothing for longer than the wait for room: the emit that finds sixteen
// ordinary frames queued closes the sink, and the queued frames are still written.
TEST(PipeEventSink, OrdinaryOverflowClosesAndQueuedFramesStillArrive) {
  SinkFixture f(SinkFixture::stalled());
  f.block_writer();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(f.sink->emit_frame(FrameClass::kOrdinary, warning_frame("q")).ok());
  // The emit runs on another thread because it waits for room on the fake clock, which this thread
  // has to advance.
  auto over = std::async(std::launch::async,
                         [&] { return f.sink->emit_frame(FrameClass::kOrdinary, warning_frame("over")); });
  EXPECT_EQ(status_text(f.advance_until(over)), kOrdinaryFull);
  // After the overflow every class is refused, not just the full one, and the original reason
  // follows a fixed prefix.
  EXPECT_EQ(status_text(f.sink->emit_frame(FrameClass::kActivityDone, warning_frame("late"))),
            std::string("pipe event sink closed: ") + kOrdinaryFull);
  f.app->resume_reading();
  auto events = f.app->wait_for_end();
  EXPECT_EQ(events.size(), 17u);  // the large frame and the sixteen queued ones
  // Draining the queue does not clear the reason: close still returns the overflow although the
  // queued frames arrived.
  EXPECT_EQ(status_text(f.sink->close()), kOrdinaryFull);
}

TEST(PipeEventSink, CertifiedOverflowClosesWithItsOwnReason) {
  SinkFixture f(SinkFixture::stalled());
  f.block_writer();
  // Certified frames have a much higher limit than ordinary ones: 256 are queued here, and with
  // the large frame that makes the 257 events expected below.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.sink->emit_frame(FrameClass::kCertified, warning_frame("c")).ok());
  auto over = std::async(std::launch::async,
                         [&] { return f.sink->emit_frame(FrameClass::kCertified, warning_frame("over")); });
  EXPECT_EQ(status_text(f.advance_until(over)), kCertifiedFull);
  f.app->resume_reading();
  EXPECT_EQ(f.app->wait_for_end().size(), 257u);
  EXPECT_EQ(status_text(f.sink->close()), kCertifiedFull);
}

// An application that reads its events, only later than the helper produces them: the emits
// that find their class full wait for the writer instead of closing the session, and every
// frame arrives in emit order. The fake clock never moves, so no wait runs out.
TEST(PipeEventSink, FullClassWaitsForAReaderThatCatchesUp) {
  for (FrameClass c : {FrameClass::kOrdinary, FrameClass::kCertified}) {
    SCOPED_TRACE(static_cast<int>(c));
    SinkFixture f(SinkFixture::stalled());
    f.block_writer();
    const int extra = 5;
    // Five more than fit: 21 ordinary or 261 certified frames, so the producer must block before
    // it is done.
    const int total = static_cast<int>(frame_class_limit(c)) + extra;
    auto producer = std::async(std::launch::async, [&] {
      for (int i = 0; i < total; ++i) {
        kelvo::Status st = f.sink->emit_frame(c, warning_frame(std::to_string(i)));
        if (!st.ok()) return st;
      }
      return kelvo::ok_status();
    });
    // Waiting for a full queue first makes the next check meaningful; otherwise the producer might
    // merely not have started.
    ASSERT_TRUE(test::eventually([&] { return f.sink->queued(c) == frame_class_limit(c); }));
    EXPECT_NE(producer.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);  // held back
    f.app->resume_reading();
    EXPECT_EQ(status_text(producer.get()), "ok");
    EXPECT_EQ(status_text(f.sink->close()), "ok");
    auto events = f.app->wait_for_end();
    ASSERT_EQ(events.size(), static_cast<size_t>(total) + 1);
    // Index 0 is the large frame from block_writer, hence the offset of one.
    for (int i = 0; i < total; ++i) EXPECT_EQ(events[i + 1].event["message"], std::to_string(i));
  }
}

TEST(PipeEventSink, ThirdStopTerminalWhileTwoWaitClosesTheSink) {
  SinkFixture f(SinkFixture::stalled());
  f.block_writer();
  // A stop-terminal emit returns only after its frame is written or has failed, so each one needs
  // a thread of its own while the writer is blocked.
  auto first = std::async(std::launch::async,
                          [&] { return f.sink->emit_frame(FrameClass::kStopTerminal, warning_frame("s1")); });
  // The second emit starts only once the first is queued, which fixes the order s1, s2 checked at
  // the end.
  ASSERT_TRUE(test::eventually([&] { return f.sink->queued(FrameClass::kStopTerminal) == 1; }));
  auto second = std::async(std::launch::async,
                           [&] { return f.sink->emit_frame(FrameClass::kStopTerminal, warning_frame("s2")); });
  ASSERT_TRUE(test::eventually([&] { return f.sink->queued(FrameClass::kStopTerminal) == 2; }));
  // Called on this thread with the clock standing still, so it has to be refused at once instead
  // of waiting for room. The reason is the one used for certified frames.
  EXPECT_EQ(status_text(f.sink->emit_frame(FrameClass::kStopTerminal, warning_frame("s3"))), kCertifiedFull);
  // The two queued stop-terminal frames are still written and acknowledged.
  f.app->resume_reading();
  EXPECT_EQ(status_text(first.get()), "ok");
  EXPECT_EQ(status_text(second.get()), "ok");
  auto events = f.app->wait_for_end();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event["message"], "s2");
  EXPECT_EQ(status_text(f.sink->close()), kCertifiedFull);
}

TEST(PipeEventSink, ActivityOverflowDropsCountsAndReportsOnce) {
  SinkFixture f(SinkFixture::stalled());
  f.block_writer();
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(f.sink->emit_frame(FrameClass::kActivityPartial, warning_frame("p")).ok());
  // A full activity class costs the frame, not the session: the emit still returns ok, and the
  // loss shows only in the counter.
  EXPECT_TRUE(f.sink->emit_frame(FrameClass::kActivityPartial, warning_frame("dropped")).ok());
  EXPECT_EQ(f.sink->activity_dropped(), 1u);
  EXPECT_FALSE(f.sink->closed_reason().has_value());
  // Ordinary frames still get through beside a full activity class.
  EXPECT_TRUE(f.sink->emit_frame(FrameClass::kOrdinary, warning_frame("o")).ok());
  f.app->resume_reading();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(f.sink->close().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pipe event sink dropped 1 activity frames because their queues were full\n");
  auto events = f.app->wait_for_end();
  // The large frame, sixteen partial frames and the ordinary one; the dropped frame is absent.
  ASSERT_EQ(events.size(), 18u);
  EXPECT_EQ(events.back().event["message"], "o");
  ::testing::internal::CaptureStderr();
  // Destroying the sink must not print the drop count again, since close has already reported it.
  f.sink.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PipeEventSink, StopTerminalWithoutAcknowledgementTimesOutAndShutsTheWriterDown) {
  SinkFixture f(SinkFixture::stalled());
  f.block_writer();
  auto pending = std::async(std::launch::async,
                            [&] { return f.sink->emit_frame(FrameClass::kStopTerminal, warning_frame("done")); });
  const std::string reason =
      "stop-terminal pipe event flush failed before deadline: timed out waiting on channel; closing session";
  // The frame cannot be acknowledged while the writer is stuck, so advancing the clock reaches the
  // flush deadline and the sink closes itself.
  EXPECT_EQ(status_text(f.advance_until(pending)), reason);
  EXPECT_EQ(f.sink->closed_reason(), reason);
  // The writer stops without the application reading a byte more.
  auto finished = std::async(std::launch::async, [&] { return f.sink->close(); });
  EXPECT_EQ(status_text(f.advance_until(finished)), reason);
  EXPECT_EQ(status_text(f.sink->emit_frame(FrameClass::kOrdinary, warning_frame("x"))),
            "pipe event sink closed: " + reason);
}

TEST(PipeEventSink, FinishDeadlineShutsDownAStuckWriter) {
  SinkFixture f(SinkFixture::stalled());
  f.block_writer();
  ASSERT_TRUE(f.sink->emit_frame(FrameClass::kOrdinary, warning_frame("never")).ok());
  auto finished = std::async(std::launch::async, [&] { return f.sink->finish(std::chrono::milliseconds(250)); });
  EXPECT_EQ(status_text(f.advance_until(finished)), "pipe event writer did not drain within 250 ms");
  // A later finish reports the same reason; the first reason is never replaced.
  EXPECT_EQ(status_text(f.sink->finish(std::chrono::seconds(1))), "pipe event writer did not drain within 250 ms");
  EXPECT_EQ(status_text(f.sink->emit_frame(FrameClass::kOrdinary, warning_frame("x"))),
            "pipe event sink closed: pipe event writer did not drain within 250 ms");
}

TEST(PipeEventSink, ReaderGoneBecomesTheClosedReason) {
  // SIGPIPE keeps its default action in this test binary: the process must survive.
  SinkFixture f;
  f.app->close_event_end();
  const std::string failure =
      "pipe event writer failed: write pipe event frame: Broken pipe (os error 32)";
  // A stop-terminal frame is used because its emit waits for the writer's result. An ordinary emit
  // returns once the frame is queued and could miss the broken pipe.
  EXPECT_EQ(status_text(f.sink->emit_frame(FrameClass::kStopTerminal, warning_frame("done"))), failure);
  EXPECT_EQ(f.sink->closed_reason(), failure);
  EXPECT_EQ(status_text(f.sink->emit_frame(FrameClass::kOrdinary, warning_frame("x"))),
            "pipe event sink closed: " + failure);
  EXPECT_EQ(status_text(f.sink->close()), failure);
  // close returned the failure to its caller, who reports it: the drop does not print it again.
  ::testing::internal::CaptureStderr();
  f.sink.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PipeEventSink, DropWithoutCloseReportsTheFailureOnce) {
  SinkFixture f;
  f.app->close_event_end();
  const std::string failure =
      "pipe event writer failed: write pipe event frame: Broken pipe (os error 32)";
  // Returning the failure from an emit does not count as reporting it: without a call to close,
  // the destructor still prints it, as checked below.
  EXPECT_EQ(status_text(f.sink->emit_frame(FrameClass::kStopTerminal, warning_frame("done"))), failure);
  ::testing::internal::CaptureStderr();
  f.sink.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pipe event sink failed to close during drop: " + failure + "\n");
}

TEST(PipeEventSink, IdleCloseSucceedsTwiceThenEmitsAreRefused) {
  SinkFixture f;
  EXPECT_TRUE(f.sink->close().ok());
  // An orderly close leaves a closed reason that emits report, but a repeated close does not treat
  // it as a failure.
  EXPECT_TRUE(f.sink->close().ok());
  EXPECT_EQ(status_text(f.sink->emit_frame(FrameClass::kOrdinary, warning_frame("x"))),
            "pipe event sink closed: pipe event writer closed");
  EXPECT_TRUE(f.app->wait_for_end().empty());
  EXPECT_TRUE(f.app->stream_ended());
}

TEST(PipeEventSink, InheritedEventDescriptorBecomesCloseOnExec) {
  // A child the helper starts must not hold the event stream open after the helper ends.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Confirms the starting state: pipe, unlike pipe2 with O_CLOEXEC, leaves the flag clear, so
  // finding it set later must be the work of create.
  ASSERT_EQ(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  auto sink = PipeEventSink::create(fds[1], std::make_shared<kelvo::FakeClock>());
  ASSERT_TRUE(sink.ok());
  // Must be read before close, after which the descriptor number is no longer valid. The sink
  // closes that end, so the test closes just the read end.
  EXPECT_EQ(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE((*sink)->close().ok());
  ::close(fds[0]);
}

TEST(PipeEventSinkWrite, ShutdownInterruptsAWriteToAFullPipe) {
  test::Pipe out, wake;
  ASSERT_GT(::fcntl(out.read_fd, F_SETPIPE_SZ, 4096), 0);
  // A blocking write to a full pipe would sleep in the kernel, where the wake descriptor could not
  // interrupt it.
  ASSERT_TRUE(set_file_nonblocking(out.write_fd).ok());
  EXPECT_TRUE(::fcntl(out.write_fd, F_GETFL) & O_NONBLOCK);
  std::atomic<bool> shutdown{false};
  auto pending = std::async(std::launch::async, [&] {
    // Nobody reads `out`, so 64 KiB cannot fit in the reduced pipe and the call can end only
    // through the wake pipe. The flag is still false at this point.
    return write_all_interruptible(out.write_fd, std::string(64 * 1024, 'a'), wake.read_fd, shutdown);
  });
  // A byte sent before the writer starts waiting stays in the pipe, so the wake-up is not lost
  // whichever thread runs first.
  test::write_bytes(wake.write_fd, "\x01");
  EXPECT_EQ(status_text(pending.get()), "pipe event writer shut down");

  shutdown = true;
  EXPECT_EQ(status_text(write_all_interruptible(out.write_fd, "a", wake.read_fd, shutdown)),
            "pipe event writer shut down");
  // With nothing to write the call succeeds even though shutdown is set.
  EXPECT_TRUE(write_all_interruptible(out.write_fd, "", wake.read_fd, shutdown).ok());
}

TEST(PipeEventSinkWrite, NonblockingModeErrorsNameTheStep) {
  // An invalid descriptor already fails when its flags are read, so the error names that step and
  // not the setting of the new flags.
  EXPECT_EQ(status_text(set_file_nonblocking(-1)), "read pipe event writer flags: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace libkelvo_pipe
