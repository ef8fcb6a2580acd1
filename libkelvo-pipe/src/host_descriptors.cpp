#include "libkelvo_pipe/host_descriptors.h"

#include <fcntl.h>

#include <optional>
#include <string>

namespace libkelvo_pipe {

namespace {

std::optional<int> access_mode(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::nullopt;
  return flags & O_ACCMODE;
}

}  // namespace

kelvo::Status check_host_descriptors(int command_fd, int event_fd) {
  const std::string command = std::to_string(command_fd);
  const std::string event = std::to_string(event_fd);
  const std::string command_hint = ": the application passes the command pipe's read end as --command-fd";
  const std::string event_hint = ": the application passes the event pipe's write end as --event-fd";
  const std::optional<int> command_mode = access_mode(command_fd);
  if (!command_mode) return kelvo::Error::msg("command descriptor " + command + " is not open" + command_hint);
  const std::optional<int> event_mode = access_mode(event_fd);
  if (!event_mode) return kelvo::Error::msg("event descriptor " + event + " is not open" + event_hint);
  if (command_fd == event_fd) {
    return kelvo::Error::msg("--command-fd and --event-fd are both descriptor " + command +
                             ": the command pipe's read end and the event pipe's write end need one each");
  }
  if (*command_mode == O_WRONLY) {
    return kelvo::Error::msg("command descriptor " + command + " is not open for reading" + command_hint);
  }
  if (*event_mode == O_RDONLY) {
    return kelvo::Error::msg("event descriptor " + event + " is not open for writing" + event_hint);
  }
  return kelvo::ok_status();
}

}  // namespace libkelvo_pipe
