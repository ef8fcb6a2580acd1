// The event pipe's kernel buffer: as large as the system grants, and what it buys an application
// whose event thread stalls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>

#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "libkelvo_pipe/host_descriptors.h"
#include "libkelvo_pipe/pipe_event_sink.h"
#include "libkelvo_pipe/testing/fake_app.h"
#include "pipe_test_util.h"

namespace libkelvo_pipe {
namespace {

using testing::FakeApp;
using testing::FakeAppOptions;

size_t pipe_size(int fd) { return static_cast<size_t>(::fcntl(fd, F_GETPIPE_SZ)); }

TEST(SessionTransportPipeBuffer, EnlargeTable) {
  constexpr size_t kKiB = 1024;
  struct Row {
    const char* name;
    size_t initial;  // 0: the system default
    size_t max_bytes;
    size_t expected;
  };
  for (const Row& r : {Row{"default pipe grows to the maximum", 0, 256 * kKiB, 256 * kKiB},
                       Row{"a maximum that is no power of two pages rounds down", 0, 300 * kKiB, 256 * kKiB},
                       Row{"a larger pipe never shrinks", 512 * kKiB, 128 * kKiB, 512 * kKiB}}) {
    test::Pipe p;
    if (r.initial > 0) {
      ASSERT_GE(::fcntl(p.write_fd, F_SETPIPE_SZ, static_cast<int>(r.initial)), 0);
    }
    const PipeBuffer b = enlarge_pipe_buffer(p.write_fd, r.max_bytes);
    EXPECT_TRUE(b.is_pipe) << r.name;
    EXPECT_EQ(b.bytes, r.expected) << r.name;
    EXPECT_EQ(pipe_size(p.read_fd), r.expected) << r.name;  // one buffer for both ends
    EXPECT_EQ(b.max_bytes, r.max_bytes) << r.name;
  }
  test::Pipe p;
  const PipeBuffer b = enlarge_pipe_buffer(p.write_fd, 256 * kKiB);
  EXPECT_EQ(pipe_buffer_line(b), "event pipe buffer: 262144 bytes (system maximum 262144)");

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const PipeBuffer socket = enlarge_pipe_buffer(pair[1]);
  EXPECT_FALSE(socket.is_pipe);
  EXPECT_EQ(pipe_buffer_line(socket), "event descriptor is not a pipe: its kernel buffer stays as it is");
  ::close(pair[0]);
  ::close(pair[1]);
}

// Without a maximum given, the system's own: pipe-max-size, taken whole when the user's pipe
// allowance permits; a refusal leaves the pipe as it was and is no error.
TEST(SessionTransportPipeBuffer, SystemMaximumByDefault) {
  size_t system_max = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> system_max;
  ASSERT_GT(system_max, 0u);
  test::Pipe p;
  const size_t before = pipe_size(p.write_fd);
  const PipeBuffer b = enlarge_pipe_buffer(p.write_fd);
  EXPECT_EQ(b.max_bytes, system_max);
  EXPECT_GE(b.bytes, std::min(before, system_max));
  EXPECT_LE(b.bytes, std::max(before, system_max));
  EXPECT_EQ(b.bytes, pipe_size(p.write_fd));
}

// A response.done with the draft metrics on (2.7 KiB, the mean of a measured session) and a delta.
std::string answer_frame(int commit) {
  std::string frame = begin_event_frame();
  frame += R"({"type":"warning","message":)";
  kelvo::append_json_string(frame, std::to_string(commit) + std::string(2800, 'm'));
  frame += "}";
  EXPECT_TRUE(end_event_frame(frame).ok());
  return frame;
}

// Ten seconds of a session's answers at one commit per 80 ms append: 125 commits, an answer and a
// delta each, emitted while the application reads nothing.
constexpr int kStalledFrames = 250;

struct StalledSink {
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<kelvo::FakeClock> clock = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<PipeEventSink> sink;

  explicit StalledSink(std::optional<size_t> enlarge_to) {
    FakeAppOptions o;
    o.start_paused = true;
    o.event_pipe_capacity = 64 * 1024;  // the system default
    app = std::move(FakeApp::with_pipes(o)).value();
    FakeApp::HelperFds fds = app->take_helper_fds();
    ::close(fds.command_fd);
    if (enlarge_to) enlarge_pipe_buffer(fds.event_fd, *enlarge_to);
    sink = std::move(PipeEventSink::create(fds.event_fd, clock)).value();
  }
  // Emits the stalled frames; the first failure, or ok. A frame that waits for room gets the
  // queue's whole second on the fake clock.
  kelvo::Status emit_all() {
    for (int i = 0; i < kStalledFrames; ++i) {
      auto pending = std::async(std::launch::async,
                                [&] { return sink->emit_frame(FrameClass::kOrdinary, answer_frame(i)); });
      while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        clock->advance(std::chrono::milliseconds(100));
      kelvo::Status st = pending.get();
      if (!st.ok()) return st;
    }
    return kelvo::ok_status();
  }
};

TEST(SessionTransportPipeBuffer, AReaderStalledForTenSecondsLosesNothing) {
  StalledSink s(size_t{1} << 20);
  ASSERT_TRUE(s.emit_all().ok());
  s.app->resume_reading();
  EXPECT_TRUE(s.sink->close().ok());
  auto events = s.app->wait_for_end();
  ASSERT_EQ(events.size(), static_cast<size_t>(kStalledFrames));
  for (int i = 0; i < kStalledFrames; ++i)
    EXPECT_EQ(events[i].event["message"].get<std::string>().substr(0, std::to_string(i).size() + 1),
              std::to_string(i) + "m");
}

// The same stall on the default 64 KiB pipe loses the session.
TEST(SessionTransportPipeBuffer, TheDefaultPipeLosesTheSession) {
  StalledSink s(std::nullopt);
  kelvo::Status st = s.emit_all();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "pipe event writer queue full; closing session");
  EXPECT_LE(s.app->unread_event_bytes(), size_t{64} * 1024);
  // What was queued before the sink closed still reaches the application once it reads.
  s.app->resume_reading();
  EXPECT_EQ(s.sink->close().error().to_string(), "pipe event writer queue full; closing session");
  EXPECT_LT(s.app->wait_for_end().size(), static_cast<size_t>(kStalledFrames));
}

}  // namespace
}  // namespace libkelvo_pipe
