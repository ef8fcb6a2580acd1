/*
 * Opens and reads files, accepting regular ones only and, for whole reads, only up to a size
 * limit. read_regular_file builds on open_regular_file and sizes its buffer from the open
 * descriptor.
 */
#include "model_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kelvo_mlx_cohere::detail {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

kelvo::Error too_large(uint64_t size, uint64_t max_bytes) {
  return kelvo::Error::msg("the file is " + std::to_string(size) + " bytes, more than the " +
                           std::to_string(max_bytes) + " it may hold");
}

}  // namespace

kelvo::Result<kelvo::Fd> open_regular_file(const std::filesystem::path& path) {
  int raw;
  do {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
    // checked.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return kelvo::Error::os_only(errno);
  kelvo::Fd fd(raw);
  struct stat st {};
  // Asks the descriptor, not the path, so the type belongs to the file that was opened even if the
  // path is replaced.
  if (::fstat(fd.get(), &st) != 0) return kelvo::Error::os_only(errno);
  if (!S_ISREG(st.st_mode)) return kelvo::Error::msg(std::string("not a regular file: ") + kind_of(st.st_mode));
  // The file is known to be regular by now, so blocking reads are restored and the other flags
  // kept.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return kelvo::Error::os_only(errno);
  return fd;
}

kelvo::Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes) {
  KELVO_ASSIGN_OR_RETURN(kelvo::Fd fd, open_regular_file(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kelvo::Error::os_only(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Refused before the buffer is allocated, so the limit bounds memory too.
  if (size > max_bytes) return too_large(size, max_bytes);
  // One byte more than the stat's size tells a file that grew meanwhile.
  std::string out(static_cast<size_t>(size) + 1, '\0');
  KELVO_ASSIGN_OR_RETURN(size_t got, kelvo::pread_full(fd.get(), out.data(), out.size(), 0));
  if (got > size) return kelvo::Error::msg("the file grew while it was read");
  // With a size of 100, 101 bytes are asked for: 101 means growth, while 90 means the file shrank
  // and the text is cut to 90.
  out.resize(got);
  return out;
}

}  // namespace kelvo_mlx_cohere::detail
