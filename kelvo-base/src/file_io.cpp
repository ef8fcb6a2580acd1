/*
 * Wraps POSIX descriptors and file calls, turning errno into Error values. Fd owns a descriptor
 * and closes it on destruction, so the functions here can return early without leaking one. Reads
 * go through pread with an explicit offset and leave the descriptor's file position alone. The
 * open, read and write loops start again when a signal interrupts them.
 */
#include "kelvo/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the new one is taken; without the self-check above,
    // self-assignment would close the descriptor it keeps.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Reports the close error that the destructor drops. A second call finds no descriptor and
// succeeds.
Status Fd::close() {
  if (fd_ < 0) return ok_status();
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(release()) != 0) return Error::os_only(errno);
  return ok_status();
}

TempFile::~TempFile() {
  if (armed_) ::unlink(path_.c_str());
}

Result<Fd> open_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::os_only(errno);
  return Fd(fd);
}

namespace {

const char* file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

}  // namespace

Result<Fd> open_regular_read(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it changes nothing for the
  // regular file that is all this returns.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::os_only(errno);
  // From here on, each early return closes the descriptor.
  Fd owned(fd);
  struct stat st {};
  // Checks the opened descriptor, not the path, so the answer holds for the very file that is
  // returned.
  if (::fstat(fd, &st) != 0) return Error::os_only(errno);
  if (!S_ISREG(st.st_mode)) return Error::msg(std::string("is ") + file_kind(st.st_mode) + ", not a regular file");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::os_only(errno);
  return owned;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes) {
  KELVO_ASSIGN_OR_RETURN(Fd fd, open_regular_read(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os_only(errno);
  const auto size = static_cast<uint64_t>(st.st_size);
  // The limit is applied before the buffer is allocated, so a huge file costs no memory.
  if (size > max_bytes) {
    return Error::msg("file of " + std::to_string(size) + " bytes is larger than the " +
                      std::to_string(max_bytes) + " bytes allowed");
  }
  // One byte more than the size catches a file that grew after the size was taken.
  std::string out(static_cast<size_t>(size) + 1, '\0');
  KELVO_ASSIGN_OR_RETURN(size_t got, pread_full(fd.get(), out.data(), out.size(), 0));
  if (got > size) return Error::msg("file grew while it was read");
  // A file that shrank since fstat is not an error: the result is just shorter.
  out.resize(got);
  return out;
}

// Returns fewer bytes than asked only when the file ends first; a short pread just continues at
// offset + done.
Result<size_t> pread_full(int fd, void* buf, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os_only(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status pread_exact(int fd, void* buf, size_t size, uint64_t offset) {
  KELVO_ASSIGN_OR_RETURN(size_t got, pread_full(fd, buf, size, offset));
  if (got < size) return Error::msg(std::string(kUnexpectedEof));
  return ok_status();
}

Status write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os_only(errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return ok_status();
}

Status sync_directory(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const std::filesystem::path target = dir.empty() ? std::filesystem::path(".") : dir;
  int fd;
  do {
    fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::os_only(errno);
  Fd owned(fd);
  if (::fsync(fd) != 0) return Error::os_only(errno);
  return owned.close();
}

uint64_t load_u64_le(const unsigned char bytes[8]) {
  uint64_t v = 0;
  // Starts at the last byte, the most significant one: bytes 01 02 followed by six zeros give
  // 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

void store_u64_le(uint64_t value, unsigned char bytes[8]) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

}  // namespace kelvo
