/*
 * Small descriptor and signal helpers for pipe ends. The main one writes with SIGPIPE blocked for
 * the calling thread, removes the signal its own write raised, and then restores the earlier mask,
 * so callers see a plain EPIPE.
 */
#include "fd_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace libkelvo_pipe::detail {

namespace {
sigset_t sigpipe_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
// Consumes a SIGPIPE pending on this thread (raised by a write with SIGPIPE blocked).
void consume_pending_sigpipe() {
  sigset_t set = sigpipe_set();
  struct timespec zero = {0, 0};
  while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

}  // namespace

ssize_t write_no_sigpipe(int fd, const void* data, size_t size) {
  sigset_t set = sigpipe_set();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  sigset_t pending_before;
  sigpending(&pending_before);
  // Pending standard signals do not queue, so a SIGPIPE that was already waiting cannot be told
  // from a new one. It is then left pending for its owner.
  bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) consume_pending_sigpipe();
  // The mask is restored only after the signal is consumed; unblocking first would deliver it.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

void block_sigpipe_in_this_thread() {
  sigset_t set = sigpipe_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

kelvo::Status make_cloexec_pipe(int fds[2], const char* what) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return kelvo::Error::os(errno, what);
  return kelvo::ok_status();
}

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace libkelvo_pipe::detail
