// The two descriptors the application hands the helper: checked before the helper opens any
// file of its own, and the event pipe's kernel buffer enlarged, so that an application that
// stops reading its events for seconds finds them waiting in the pipe instead of losing the
// session (the sink's own queues stay as small as they are).
//
// A helper started without them (from a shell, say) would otherwise take the first file it
// opens, its own model file, for the command pipe, since open(2) hands out the lowest free
// number.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "kelvo/result.h"

namespace libkelvo_pipe {

// Both descriptors open and distinct, the command descriptor readable and the event
// descriptor writable. Errors name the flag and the number, for example "command descriptor 3
// is not open: the application passes the command pipe's read end as --command-fd".
kelvo::Status check_host_descriptors(int command_fd, int event_fd);

struct PipeBuffer {
  bool is_pipe = false;  // false: the descriptor is no pipe and keeps its buffer
  size_t bytes = 0;      // the kernel buffer in force afterwards
  size_t max_bytes = 0;  // what the system grants an unprivileged process (pipe-max-size)
};

// Asks the largest kernel buffer the system grants for the pipe `fd` (F_SETPIPE_SZ, at most
// `max_bytes` rounded down to a power of two, by default /proc/sys/fs/pipe-max-size), halving
// the request while it is refused (a user over its pipe-buffer allowance gets less); a pipe
// never shrinks. Refusals are not errors: the result says what is in force.
PipeBuffer enlarge_pipe_buffer(int fd, std::optional<size_t> max_bytes = std::nullopt);

// "event pipe buffer: N bytes (system maximum M)", or the line for an event descriptor that is
// no pipe.
std::string pipe_buffer_line(const PipeBuffer& buffer);

}  // namespace libkelvo_pipe
