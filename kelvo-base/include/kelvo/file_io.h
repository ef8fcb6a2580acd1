// Plain POSIX file helpers shared by the weight readers and writers: an owned descriptor,
// exact positioned reads, whole writes, directory sync. Every loop retries EINTR; errors are
// the bare OS cause ("... (os error N)") for the caller to put in context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "kelvo/result.h"

namespace kelvo {

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports a failing close (which can carry a delayed write error).
  Status close();

 private:
  int fd_ = -1;
};

// A temporary file that is removed on destruction unless disarmed after its final rename.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void disarm() { armed_ = false; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// The unexpected-end-of-file cause, as the readers word it.
inline constexpr std::string_view kUnexpectedEof = "failed to fill whole buffer";

// Opens `path` read-only (close-on-exec); the error is the bare OS cause.
Result<Fd> open_read(const std::filesystem::path& path);

// Opens `path` read-only only when it is a regular file (after following links). The open does
// not block: a FIFO, a device or a directory is refused with "is a FIFO, not a regular file"
// (", a character device", ", a block device", ", a directory", ", a socket"). Other errors are
// the bare OS cause ("Too many levels of symbolic links (os error 40)").
Result<Fd> open_regular_read(const std::filesystem::path& path);

// The whole regular file (opened as above), refused before reading when it holds more than
// `max_bytes`: "file of {n} bytes is larger than the {max_bytes} bytes allowed".
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

// Reads exactly `size` bytes at `offset`; an early end of file is the error kUnexpectedEof.
Status pread_exact(int fd, void* buf, size_t size, uint64_t offset);

// Reads up to `size` bytes at `offset`, fewer only at the end of the file; returns the count.
Result<size_t> pread_full(int fd, void* buf, size_t size, uint64_t offset);

// Writes all `size` bytes at the descriptor's position.
Status write_all(int fd, const void* data, size_t size);

// Makes a rename or creation in `dir` durable ("." for an empty path).
Status sync_directory(const std::filesystem::path& dir);

// Little-endian unsigned 64-bit values, as safetensors writes its header length.
uint64_t load_u64_le(const unsigned char bytes[8]);
void store_u64_le(uint64_t value, unsigned char bytes[8]);

}  // namespace kelvo
