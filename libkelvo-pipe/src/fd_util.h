// Descriptor helpers shared by the reader, the writer and the application end.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "kelvo/result.h"

namespace libkelvo_pipe::detail {

// write(2) with SIGPIPE blocked for the calling thread: a write to a pipe whose reader has
// gone returns EPIPE and never ends the process, whatever the process's SIGPIPE disposition.
// A SIGPIPE raised by this write is consumed. Returns write's result with errno kept.
ssize_t write_no_sigpipe(int fd, const void* data, size_t size);

// Blocks SIGPIPE for the calling thread for good (the event writer's own thread).
void block_sigpipe_in_this_thread();

// A close-on-exec pipe; error "<what>: <os>".
kelvo::Status make_cloexec_pipe(int fds[2], const char* what);

void close_fd(int& fd);

// Marks an inherited descriptor close-on-exec, so that children the helper starts (a desktop
// notifier) do not hold the application's pipe open after the helper ends. Best effort: a bad
// descriptor shows up at its first read or write.
void set_cloexec(int fd);


}  // namespace libkelvo_pipe::detail
