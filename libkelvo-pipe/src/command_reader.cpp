/*
 * Reads length-prefixed JSON commands from a descriptor in a way that another thread can
 * interrupt. Before each read the reader polls the command descriptor together with the read end
 * of a private pipe, so a blocked wait ends once a shutdown handle sets the shared stop flag and
 * writes a byte. Reader and handles share the flag, while each handle owns its own duplicate of
 * the pipe's write end. A stop and an end of stream between frames both give an empty result; an
 * end of stream inside a frame is an error.
 */
#include "libkelvo_pipe/command_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "fd_util.h"
#include "libkelvo_pipe/frame.h"

namespace libkelvo_pipe {

using kelvo::Error;
using kelvo::Json;
using kelvo::Result;
using kelvo::Status;

Result<bool> command_fd_ready(int command_fd, int shutdown_read_fd, const std::atomic<bool>& stop) {
  struct pollfd fds[2];
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return false;
    fds[0] = {command_fd, POLLIN, 0};
    fds[1] = {shutdown_read_fd, POLLIN, 0};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno, "poll command and shutdown descriptors");
    }
    // Stop wins over a command that became ready at the same moment. The wake byte is not read
    // here, so the pipe stays readable and a later wait ends at once too.
    if (stop.load(std::memory_order_acquire) || fds[1].revents != 0) return false;
    // Hang-up and error count as readable: the read that follows reports them.
    if (fds[0].revents != 0) return true;
  }
}

CommandReader::CommandReader(int command_fd, int shutdown_read_fd, int shutdown_write_fd)
    : stop_(std::make_shared<std::atomic<bool>>(false)),
      command_fd_(command_fd),
      shutdown_read_fd_(shutdown_read_fd),
      shutdown_write_fd_(shutdown_write_fd) {}

// Takes over command_fd from the call on: it is closed even when the pipe cannot be made, so the
// caller must not close it after a failure.
Result<CommandReader> CommandReader::create(int command_fd) {
  int fds[2];
  Status piped = detail::make_cloexec_pipe(fds, "create command reader shutdown pipe");
  if (!piped.ok()) {
    ::close(command_fd);
    return std::move(piped).error();
  }
  detail::set_cloexec(command_fd);
  return CommandReader(command_fd, fds[0], fds[1]);
}

// The moved-from reader keeps descriptors of -1 and no stop flag. It may be destroyed or assigned
// to, but waiting on it would dereference a null pointer.
CommandReader::CommandReader(CommandReader&& other) noexcept
    : stop_(std::move(other.stop_)),
      command_fd_(std::exchange(other.command_fd_, -1)),
      shutdown_read_fd_(std::exchange(other.shutdown_read_fd_, -1)),
      shutdown_write_fd_(std::exchange(other.shutdown_write_fd_, -1)) {}

CommandReader& CommandReader::operator=(CommandReader&& other) noexcept {
  if (this != &other) {
    close_all();
    stop_ = std::move(other.stop_);
    command_fd_ = std::exchange(other.command_fd_, -1);
    shutdown_read_fd_ = std::exchange(other.shutdown_read_fd_, -1);
    shutdown_write_fd_ = std::exchange(other.shutdown_write_fd_, -1);
  }
  return *this;
}

CommandReader::~CommandReader() { close_all(); }

void CommandReader::close_all() {
  detail::close_fd(command_fd_);
  detail::close_fd(shutdown_read_fd_);
  detail::close_fd(shutdown_write_fd_);
}

Result<CommandReaderShutdown> CommandReader::shutdown_handle() const {
  // The duplicate lets a handle outlive the reader without sharing a descriptor number that the
  // reader closes. The minimum of 3 keeps it off the standard streams.
  int dup = ::fcntl(shutdown_write_fd_, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return Error::os(errno, "clone command reader shutdown writer");
  return CommandReaderShutdown(stop_, dup);
}

Result<bool> CommandReader::wait_readable() {
  return command_fd_ready(command_fd_, shutdown_read_fd_, *stop_);
}

Result<std::optional<Json>> CommandReader::read_command() {
  using Out = std::optional<Json>;
  char len_bytes[kFrameLengthBytes];
  size_t have = 0;
  // A pipe may deliver the prefix in pieces, for example 1 byte and then 3, so the loop counts
  // what has arrived and waits again before each read.
  while (have < kFrameLengthBytes) {
    KELVO_ASSIGN_OR_RETURN(bool ready, wait_readable());
    if (!ready) return Out();
    ssize_t n = ::read(command_fd_, len_bytes + have, kFrameLengthBytes - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno, "read pipe frame length");
    }
    if (n == 0) {
      if (have == 0) return Out();
      return Error::msg("truncated pipe frame length");
    }
    have += static_cast<size_t>(n);
  }
  uint32_t len = load_frame_length(len_bytes);
  if (len > kMaxFrameBody) return Error::msg("pipe frame exceeds size limit");

  std::string body(len, '\0');  // allocated once at the announced size, filled in place
  size_t filled = 0;
  while (filled < len) {
    KELVO_ASSIGN_OR_RETURN(bool ready, wait_readable());
    // A stop here discards the part of the frame already read. The stream is then in the middle of
    // a frame, so reading cannot resume on it.
    if (!ready) return Out();
    ssize_t n = ::read(command_fd_, body.data() + filled, len - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno, "read pipe frame body");
    }
    if (n == 0) return Error::msg("truncated pipe frame body");
    filled += static_cast<size_t>(n);
  }
  KELVO_ASSIGN_OR_RETURN(Json command, decode_command_body(body));
  return Out(std::move(command));
}

CommandReaderShutdown::CommandReaderShutdown(CommandReaderShutdown&& other) noexcept
    : stop_(std::move(other.stop_)), write_fd_(std::exchange(other.write_fd_, -1)) {}

CommandReaderShutdown& CommandReaderShutdown::operator=(CommandReaderShutdown&& other) noexcept {
  if (this != &other) {
    detail::close_fd(write_fd_);
    stop_ = std::move(other.stop_);
    write_fd_ = std::exchange(other.write_fd_, -1);
  }
  return *this;
}

CommandReaderShutdown::~CommandReaderShutdown() { detail::close_fd(write_fd_); }

Status CommandReaderShutdown::shutdown() {
  // The first caller alone writes the wake byte; later calls find the flag set and succeed at
  // once.
  if (stop_->exchange(true)) return kelvo::ok_status();
  const char wake = 0x01;
  for (;;) {
    ssize_t n = detail::write_no_sigpipe(write_fd_, &wake, 1);
    if (n == 1) return kelvo::ok_status();
    if (n < 0 && errno == EINTR) continue;
    // The reader and its read end are gone: nothing left to wake.
    if (n < 0 && errno == EPIPE) return kelvo::ok_status();
    Error err = n < 0 ? Error::os_only(errno) : Error::msg("failed to write whole buffer");
    // Clearing the flag lets a later call try the wake-up again instead of returning early at the
    // exchange.
    stop_->store(false, std::memory_order_release);
    return std::move(err).context("wake command reader");
  }
}

}  // namespace libkelvo_pipe
