#include "libkelvo_core/refined_chunk/waterfall.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace libkelvo_core::refined_chunk {

namespace {

std::mutex& waterfall_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string waterfall_line_text(const kelvo::Json& object) {
  return "kelvo-serve waterfall " + kelvo::write_json_compact(object) + "\n";
}

void write_waterfall_line_to(int fd, const kelvo::Json& object) {
  const std::string line = waterfall_line_text(object);
  std::lock_guard<std::mutex> g(waterfall_mutex());
  if (fd == STDERR_FILENO) std::fflush(stderr);  // what stdio holds goes first
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader has gone or the descriptor is bad: diagnostics are best effort
    }
    done += static_cast<size_t>(n);
  }
}

void write_waterfall_line(const kelvo::Json& object) { write_waterfall_line_to(STDERR_FILENO, object); }

}  // namespace libkelvo_core::refined_chunk
