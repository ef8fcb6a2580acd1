// The session's two inherited descriptors, checked before the helper opens a file.
#include "libkelvo_pipe/host_descriptors.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "pipe_test_util.h"

namespace libkelvo_pipe {
namespace {

// A descriptor number that nothing holds now.
int closed_number() {
  // The number is copied before close_read resets the field to -1; that reset also keeps the
  // destructor from closing the same number again.
  test::Pipe p;
  const int n = p.read_fd;
  p.close_read();
  return n;
}

TEST(SessionTransportDescriptors, CheckTable) {
  test::Pipe commands, events, other;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Taken after every pipe and socket of the test is open: a new descriptor gets the lowest free
  // number, so one opened later could take this number and make the "not open" rows fail.
  const int closed = closed_number();
  const std::string c = std::to_string(closed);
  const std::string command_hint = ": the application passes the command pipe's read end as --command-fd";
  const std::string event_hint = ": the application passes the event pipe's write end as --event-fd";
  struct Row {
    int command_fd;
    int event_fd;
    std::string error;  // empty: accepted
  };
  // Rows with two faults fix the order of the checks. With both ends closed, or the two ends
  // swapped, the command descriptor is reported first. With the same read end given twice, the
  // shared number is reported, not that it cannot be written.
  for (const Row& r : std::vector<Row>{
           {commands.read_fd, events.write_fd, ""},
           {pair[0], pair[1], ""},  // read-write descriptors serve either end
           {closed, events.write_fd, "command descriptor " + c + " is not open" + command_hint},
           {commands.read_fd, closed, "event descriptor " + c + " is not open" + event_hint},
           {closed, closed, "command descriptor " + c + " is not open" + command_hint},
           {commands.read_fd, commands.read_fd,
            "--command-fd and --event-fd are both descriptor " + std::to_string(commands.read_fd) +
                ": the command pipe's read end and the event pipe's write end need one each"},
           {events.write_fd, commands.read_fd,
            "command descriptor " + std::to_string(events.write_fd) + " is not open for reading" +
                command_hint},
           {commands.read_fd, other.read_fd,
            "event descriptor " + std::to_string(other.read_fd) + " is not open for writing" + event_hint},
       }) {
    kelvo::Status st = check_host_descriptors(r.command_fd, r.event_fd);
    if (r.error.empty()) {
      // The message operands are evaluated only when the expectation fails, so error() is not
      // called on an accepted status.
      EXPECT_TRUE(st.ok()) << r.command_fd << "," << r.event_fd << ": " << st.error().to_string();
    } else {
      ASSERT_FALSE(st.ok()) << r.error;
      EXPECT_EQ(st.error().to_string(), r.error);
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace libkelvo_pipe
