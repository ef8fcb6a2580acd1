// CommandReader: the helper's end of the command descriptor. It reads one command frame at a
// time, checks its envelope and hands back the inner command. It waits in poll(2) with no
// time limit on the command descriptor and on a private shutdown pipe, so another thread can
// stop it at any moment through a CommandReaderShutdown handle.
//
// Thread safety: read_command runs on one thread at a time; CommandReaderShutdown::shutdown
// may be called from any thread, also after the reader is gone.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "kelvo/json.h"
#include "kelvo/result.h"

namespace libkelvo_pipe {

class CommandReaderShutdown;

// Waits until `command_fd` is readable (true: input, hang-up or error), or the reader must
// stop (false: `stop` set or an event on `shutdown_read_fd`), or poll fails (error with the
// context "poll command and shutdown descriptors"). EINTR polls again.
kelvo::Result<bool> command_fd_ready(int command_fd, int shutdown_read_fd,
                                     const std::atomic<bool>& stop);

class CommandReader {
 public:
  // Takes ownership of `command_fd` (closed with the reader, marked close-on-exec so that no
  // child of the helper keeps it open) and creates the close-on-exec
  // shutdown pipe. Fails with "create command reader shutdown pipe: <os>"; the session then
  // fails its start-up. Ownership is taken even on failure.
  static kelvo::Result<CommandReader> create(int command_fd);

  CommandReader(CommandReader&& other) noexcept;
  CommandReader& operator=(CommandReader&& other) noexcept;
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;
  ~CommandReader();

  // A handle sharing the stop flag, with its own close-on-exec duplicate (descriptor 3 or
  // above) of the shutdown pipe's write end. Error context: "clone command reader shutdown
  // writer".
  kelvo::Result<CommandReaderShutdown> shutdown_handle() const;

  // Reads one frame. Returns the `command` member of a valid envelope; nothing at end of
  // input (the stream ended at a frame boundary, or the reader was stopped: any partial
  // frame is dropped); or an error: "truncated pipe frame length", "truncated pipe frame
  // body", "pipe frame exceeds size limit", "read pipe frame length: <os>", "read pipe frame
  // body: <os>", "poll command and shutdown descriptors: <os>", and the envelope errors of
  // decode_command_body. Never reads past the end of the frame.
  kelvo::Result<std::optional<kelvo::Json>> read_command();

 private:
  CommandReader(int command_fd, int shutdown_read_fd, int shutdown_write_fd);
  void close_all();
  kelvo::Result<bool> wait_readable();

  std::shared_ptr<std::atomic<bool>> stop_;
  int command_fd_ = -1;
  int shutdown_read_fd_ = -1;
  int shutdown_write_fd_ = -1;
};

class CommandReaderShutdown {
 public:
  CommandReaderShutdown(CommandReaderShutdown&& other) noexcept;
  CommandReaderShutdown& operator=(CommandReaderShutdown&& other) noexcept;
  CommandReaderShutdown(const CommandReaderShutdown&) = delete;
  CommandReaderShutdown& operator=(const CommandReaderShutdown&) = delete;
  ~CommandReaderShutdown();

  // Stops the reader: a pending or later read_command returns end of input. A second call
  // does nothing; a reader already gone is success. On a failed wake-up write the stop flag
  // is cleared so a later call tries again; error context "wake command reader".
  kelvo::Status shutdown();

 private:
  friend class CommandReader;
  CommandReaderShutdown(std::shared_ptr<std::atomic<bool>> stop, int write_fd)
      : stop_(std::move(stop)), write_fd_(write_fd) {}

  std::shared_ptr<std::atomic<bool>> stop_;
  int write_fd_ = -1;
};

}  // namespace libkelvo_pipe
