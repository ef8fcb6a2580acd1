#include "libkelvo_pipe/host_descriptors.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace libkelvo_pipe {

namespace {

// What the kernel grants without CAP_SYS_RESOURCE when pipe-max-size cannot be read.
constexpr size_t kDefaultPipeMaxSize = 1 << 20;

std::optional<int> access_mode(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::nullopt;
  return flags & O_ACCMODE;
}

size_t pipe_max_size() {
  std::ifstream in("/proc/sys/fs/pipe-max-size");
  size_t bytes = 0;
  if (in >> bytes && bytes > 0) return bytes;
  return kDefaultPipeMaxSize;
}

}  // namespace

kelvo::Status check_host_descriptors(int command_fd, int event_fd) {
  const std::string command = std::to_string(command_fd);
  const std::string event = std::to_string(event_fd);
  const std::string command_hint = ": the application passes the command pipe's read end as --command-fd";
  const std::string event_hint = ": the application passes the event pipe's write end as --event-fd";
  const std::optional<int> command_mode = access_mode(command_fd);
  if (!command_mode)
    return kelvo::Error::msg("command descriptor " + command + " is not open" + command_hint);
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

PipeBuffer enlarge_pipe_buffer(int fd, std::optional<size_t> max_bytes) {
  PipeBuffer result;
  result.max_bytes = max_bytes.value_or(pipe_max_size());
  const int before = ::fcntl(fd, F_GETPIPE_SZ);
  if (before < 0) return result;
  result.is_pipe = true;
  // EPERM above pipe-max-size or past the user's allowance of pipe pages; a smaller request
  // may still pass. The kernel rounds a request up to a power-of-two number of pages, so the
  // requests are powers of two from the largest within the maximum down.
  for (size_t ask = std::bit_floor(result.max_bytes); ask > static_cast<size_t>(before); ask /= 2) {
    if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(ask, INT32_MAX))) >= 0) break;
  }
  const int after = ::fcntl(fd, F_GETPIPE_SZ);
  result.bytes = static_cast<size_t>(after >= 0 ? after : before);
  return result;
}

std::string pipe_buffer_line(const PipeBuffer& buffer) {
  if (!buffer.is_pipe) return "event descriptor is not a pipe: its kernel buffer stays as it is";
  return "event pipe buffer: " + std::to_string(buffer.bytes) + " bytes (system maximum " +
         std::to_string(buffer.max_bytes) + ")";
}

}  // namespace libkelvo_pipe
