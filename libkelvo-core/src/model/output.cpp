/*
 * Writes text straight to the standard streams, without stdio buffering. Standard output has a
 * process-wide lock, recursive so that a thread already holding it can still call write_stdout.
 */
#include "libkelvo_core/model/output.h"

#include <unistd.h>

#include <cerrno>

namespace libkelvo_core::model {
namespace {

kelvo::Status write_fd(int fd, std::string_view text, const char* what) {
  while (!text.empty()) {
    // write may accept only part of the text; the loop sends the rest. A return of 0 sets no
    // errno, so EIO is reported.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kelvo::Error::os(n < 0 ? errno : EIO, what);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return kelvo::ok_status();
}

}  // namespace

std::recursive_mutex& stdout_lock() {
  static std::recursive_mutex mu;
  return mu;
}

kelvo::Status write_stdout(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(stdout_lock());
  return write_fd(STDOUT_FILENO, text, "failed writing to standard output");
}

kelvo::Status write_stderr(std::string_view text) {
  return write_fd(STDERR_FILENO, text, "failed writing to standard error");
}

}  // namespace libkelvo_core::model
