/*
 * Tests a command reader over real pipes: raw bytes go in at the write end, and a read must give a
 * parsed command, an error, or an empty optional for end of input. Where a read has to be waiting,
 * it runs on a second thread through std::async while the test's own thread closes the pipe,
 * requests shutdown, or sends signals. Shutdown goes through handles taken from the reader, and a
 * read that meets it ends like end of input, even in the middle of a frame.
 */
#include "libkelvo_pipe/command_reader.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "libkelvo_pipe/frame.h"
#include "pipe_test_util.h"

namespace libkelvo_pipe {
namespace {

using kelvo::Json;
using test::framed;
using test::le32;

// The argument is pasted in unescaped, so it must itself be JSON text: {"n":1} gives
// {"version":1,"type":"command","command":{"n":1}} as the frame body.
std::string command_frame(const std::string& command_json) {
  return framed(R"({"version":1,"type":"command","command":)" + command_json + "}");
}

// A reader on a fresh pipe; the test keeps the write end.
struct ReaderFixture {
  test::Pipe pipe;
  std::optional<CommandReader> reader;
  // A constructor cannot use gtest's fatal assertions, so a failed create is only recorded here
  // and value() still runs.
  ReaderFixture() {
    auto r = CommandReader::create(pipe.release_read());
    EXPECT_TRUE(r.ok());
    reader.emplace(std::move(r).value());
  }
  void write(const std::string& bytes) { test::write_bytes(pipe.write_fd, bytes); }
  // The result has two layers: an error, or success holding an optional that is empty at end of
  // input. That is why tests reach a command through a double dereference.
  kelvo::Result<std::optional<Json>> read() { return reader->read_command(); }
};

TEST(CommandReader, MalformedFramesGiveTheirErrors) {
  struct Case {
    std::string bytes;
    bool close_after;
    std::string error;
  };
  // The version 2 row has a wrong type as well, so it also pins that the version is checked before
  // the type. The two-byte row passes its size explicitly because a C string would end at the zero
  // byte. In the last row 10 of the 20 announced bytes arrive.
  const std::vector<Case> cases = {
      {le32(kMaxFrameBody + 1), false, "pipe frame exceeds size limit"},
      {framed(""), false, "invalid command frame JSON: EOF while parsing a value at line 1 column 0"},
      {framed(R"({"version":2,"type":"event","command":{}})"), false, "unsupported pipe protocol version"},
      {framed(R"({"version":1,"type":"event","command":{}})"), false, "expected command frame"},
      {framed(R"({"version":1,"type":"command"})"), false, "invalid command frame JSON: missing field `command`"},
      {std::string("\x07\x00", 2), true, "truncated pipe frame length"},
      {le32(20) + "{\"version\"", true, "truncated pipe frame body"},
  };
  for (const Case& c : cases) {
    ReaderFixture f;
    f.write(c.bytes);
    // Only the truncated rows close the pipe, since a reader would otherwise go on waiting for the
    // rest. The other rows must fail with the write end still open; the oversized one has to be
    // refused from its length alone, as no body follows.
    if (c.close_after) f.pipe.close_write();
    auto got = f.read();
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST(CommandReader, TrailingBytesInsideTheFrameAreRefused) {
  ReaderFixture f;
  f.write(framed(R"({"version":1,"type":"command","command":{}}xyz)"));
  auto got = f.read();
  ASSERT_FALSE(got.ok());
  // message() is compared here, not to_string(), so the parser's own detail after the colon is not
  // pinned.
  EXPECT_EQ(got.error().message(), "invalid command frame JSON");
}

TEST(CommandReader, ReadsExactlyOneFrameAndNeverAhead) {
  ReaderFixture f;
  const std::string second = command_frame(R"({"n":2})");
  f.write(command_frame(R"({"n":1})") + second);
  auto first = f.read();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((**first)["n"], 1);
  // Everything of the second frame is still in the pipe.
  int unread = 0;
  // Both ends share one kernel buffer, so the unread bytes can be counted at the write end without
  // touching the reader.
  ASSERT_EQ(::ioctl(f.pipe.write_fd, FIONREAD, &unread), 0);
  EXPECT_EQ(static_cast<size_t>(unread), second.size());
  auto next = f.read();
  ASSERT_TRUE(next.ok() && next->has_value());
  EXPECT_EQ((**next)["n"], 2);
  f.pipe.close_write();
  // A close on a frame boundary is a normal end, unlike a close inside a length or body, which is
  // an error.
  auto end = f.read();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(CommandReader, AssemblesAFrameSplitOverManyWrites) {
  ReaderFixture f;
  const std::string frame = command_frame(R"({"type":"input_audio_buffer.append","audio":"AAAA"})");
  // One byte per write splits the length prefix as well as the body, so both have to be gathered
  // over several reads.
  std::thread writer([&] {
    for (char c : frame) f.write(std::string(1, c));
  });
  auto got = f.read();
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread terminates the process.
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((**got)["audio"], "AAAA");
}

TEST(CommandReader, ReadsTheLargestFrame) {
  ReaderFixture f;
  // The command is a plain JSON string, padded so that the body lands exactly on kMaxFrameBody;
  // one byte more is the refused size in the malformed table.
  const std::string head = R"({"version":1,"type":"command","command":")";
  const std::string tail = "\"}";
  std::string body = head + std::string(kMaxFrameBody - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), kMaxFrameBody);
  // Written from another thread because a frame larger than the pipe's buffer blocks the writer
  // until the reader drains it.
  std::thread writer([&] { f.write(framed(body)); });
  auto got = f.read();
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->get_ref<const std::string&>().size(), kMaxFrameBody - head.size() - tail.size());
}

TEST(CommandReader, HangUpWhileWaitingIsEndOfInput) {
  ReaderFixture f;
  // The close may come before or during the read; both orders must give the same result.
  auto pending = std::async(std::launch::async, [&] { return f.read(); });
  f.pipe.close_write();
  auto got = pending.get();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(CommandReader, ShutdownWakesAWaitingRead) {
  ReaderFixture f;
  auto handle = f.reader->shutdown_handle();
  ASSERT_TRUE(handle.ok());
  auto pending = std::async(std::launch::async, [&] { return f.read(); });
  ASSERT_TRUE(handle->shutdown().ok());
  auto got = pending.get();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  // A second shutdown does nothing; later reads end at once even with a frame waiting.
  EXPECT_TRUE(handle->shutdown().ok());
  f.write(command_frame("{}"));
  auto after = f.read();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

TEST(CommandReader, ShutdownInsideAFrameDropsThePartialFrame) {
  ReaderFixture f;
  auto handle = f.reader->shutdown_handle();
  ASSERT_TRUE(handle.ok());
  // The prefix announces 50 bytes and only 6 follow, so the read cannot complete. Closing the pipe
  // here would be a truncation error, whereas shutdown gives a plain end of input.
  f.write(le32(50) + "{\"vers");
  auto pending = std::async(std::launch::async, [&] { return f.read(); });
  ASSERT_TRUE(handle->shutdown().ok());
  auto got = pending.get();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(CommandReader, ShutdownAfterTheReaderIsGoneSucceeds) {
  // SIGPIPE keeps its default action here: the write into the orphaned pipe must not kill us.
  std::optional<CommandReaderShutdown> handle;
  {
    ReaderFixture f;
    auto h = f.reader->shutdown_handle();
    ASSERT_TRUE(h.ok());
    handle.emplace(std::move(h).value());
  }
  EXPECT_TRUE(handle->shutdown().ok());
}

std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(entry.path().filename().string()));
  return fds;
}

TEST(CommandReader, ShutdownHandleIsACloseOnExecDuplicateAtThreeOrAbove) {
  ReaderFixture f;
  std::set<int> before = open_fds();
  auto handle = f.reader->shutdown_handle();
  ASSERT_TRUE(handle.ok());
  std::set<int> after = open_fds();
  std::vector<int> added;
  for (int fd : after)
    if (!before.count(fd)) added.push_back(fd);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_GE(added[0], 3);
  EXPECT_EQ(::fcntl(added[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // A second handle stops the same reader; the first then finds the flag already set.
  auto second = f.reader->shutdown_handle();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->shutdown().ok());
  auto got = f.read();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(handle->shutdown().ok());
}

TEST(CommandReader, InheritedCommandDescriptorBecomesCloseOnExec) {
  // The application hands the descriptor over without close-on-exec; a child the helper starts
  // must not keep the command stream open.
  int fds[2];
  // Plain pipe() leaves close-on-exec clear, which the next line confirms, so a flag found set
  // later must come from create.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  auto reader = CommandReader::create(fds[0]);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fds[1]);
}

TEST(CommandReader, StopFlagIsCheckedBeforePolling) {
  test::Pipe command, wake;
  std::atomic<bool> stop{true};
  // With a byte already waiting, a false answer can come only from the flag. One byte is enough
  // for readiness; it need not be a whole frame.
  test::write_bytes(command.write_fd, "x");
  auto ready = command_fd_ready(command.read_fd, wake.read_fd, stop);
  ASSERT_TRUE(ready.ok());
  EXPECT_FALSE(*ready);
  stop = false;
  ready = command_fd_ready(command.read_fd, wake.read_fd, stop);
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);
}

// An empty handler is needed: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt poll.
void ignore_signal(int) {}

TEST(CommandReader, SignalsDuringTheWaitAreRetried) {
  struct sigaction sa {};
  sa.sa_handler = ignore_signal;  // no SA_RESTART: poll returns EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  ReaderFixture f;
  std::atomic<pthread_t> reader_thread{};
  std::atomic<bool> started{false};
  auto pending = std::async(std::launch::async, [&] {
    reader_thread = pthread_self();
    // Set after the thread id is stored, so whoever sees started as true also reads a valid id.
    started = true;
    return f.read();
  });
  ASSERT_TRUE(test::eventually([&] { return started.load(); }));
  // No frame has been written yet, so the reader thread is still alive and its id valid. Some
  // signals may land before the wait begins; sending twenty makes it likelier that one interrupts
  // it.
  for (int i = 0; i < 20; ++i) pthread_kill(reader_thread.load(), SIGUSR1);
  f.write(command_frame(R"({"ok":true})"));
  // The read must finish before the old action is restored, or a late signal could meet the
  // default action and end the process.
  auto got = pending.get();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((**got)["ok"], true);
}

}  // namespace
}  // namespace libkelvo_pipe
