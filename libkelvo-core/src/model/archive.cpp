#include "libkelvo_core/model/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/utf8.h"
#include "libkelvo_core/settings/resources.h"
#include "model/fault_point.h"

namespace libkelvo_core::model {
namespace {

constexpr size_t kBlock = 512;
// Directory entries deeper than this are refused; keeps descriptor use bounded.
constexpr size_t kMaxDepth = 64;
// Long-name and pax records larger than this are refused before they are buffered.
constexpr uint64_t kMaxMetaBytes = 1 << 20;

std::string lossy(const std::filesystem::path& path) { return kelvo::utf8_lossy(path.native()); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

kelvo::Result<uint64_t> parse_octal_field(const char* field, size_t width, const char* what) {
  // GNU base-256: high bit of the first byte set, big-endian magnitude in the rest.
  if (static_cast<unsigned char>(field[0]) & 0x80) {
    uint64_t value = 0;
    for (size_t i = 1; i < width; ++i) {
      if (value >> 56) return kelvo::Error::msg(std::string("tar ") + what + " field is too large");
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  uint64_t value = 0;
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  bool any = false;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 61) return kelvo::Error::msg(std::string("tar ") + what + " field is too large");
    value = value * 8 + static_cast<uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') {
      return kelvo::Error::msg(std::string("malformed tar ") + what + " field");
    }
  }
  (void)any;  // an all-blank field reads as 0
  return value;
}

std::string field_text(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

// The path components of an entry name: empty and "." parts dropped, a leading "/" ignored.
// nullopt when a ".." component makes the entry skipped.
std::optional<std::vector<std::string>> safe_components(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// The tar stream consumer: headers, then file data written straight to disk.
class TarWriter {
 public:
  TarWriter(int root_fd, std::optional<uint64_t> byte_limit)
      : root_fd_(root_fd), byte_limit_(byte_limit) {}

  kelvo::Status feed(const char* data, size_t size) {
    while (size > 0 && !finished_) {
      if (remaining_ > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, size));
        KELVO_TRY(consume_data(data, n));
        data += n;
        size -= n;
        remaining_ -= n;
        if (remaining_ == 0) KELVO_TRY(end_entry());
        continue;
      }
      if (padding_ > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(padding_, size));
        data += n;
        size -= n;
        padding_ -= n;
        continue;
      }
      size_t n = std::min(kBlock - header_fill_, size);
      std::memcpy(header_ + header_fill_, data, n);
      header_fill_ += n;
      data += n;
      size -= n;
      if (header_fill_ == kBlock) {
        header_fill_ = 0;
        KELVO_TRY(on_header());
      }
    }
    return kelvo::ok_status();
  }

  kelvo::Status finish() {
    if (finished_) return kelvo::ok_status();
    // A stream that ends on a block boundary after complete entries is accepted without the
    // two zero blocks; anything cut inside an entry is not.
    if (remaining_ > 0 || header_fill_ > 0 || pending_long_name_ || meta_kind_ != 0) {
      return kelvo::Error::msg("unexpected end of the tar stream");
    }
    return kelvo::ok_status();
  }

 private:
  kelvo::Status on_header() {
    bool zero = true;
    for (size_t i = 0; i < kBlock && zero; ++i) zero = header_[i] == 0;
    if (zero) {
      if (++zero_blocks_ == 2) finished_ = true;
      return kelvo::ok_status();
    }
    zero_blocks_ = 0;
    KELVO_ASSIGN_OR_RETURN(uint64_t checksum, parse_octal_field(header_ + 148, 8, "checksum"));
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header_[i]);
    }
    if (sum != checksum) return kelvo::Error::msg("tar header checksum mismatch");
    KELVO_ASSIGN_OR_RETURN(uint64_t size, parse_octal_field(header_ + 124, 12, "size"));
    KELVO_ASSIGN_OR_RETURN(uint64_t mode, parse_octal_field(header_ + 100, 8, "mode"));
    KELVO_ASSIGN_OR_RETURN(uint64_t mtime, parse_octal_field(header_ + 136, 12, "mtime"));
    char type = header_[156];
    std::string name = field_text(header_, 100);
    if (std::memcmp(header_ + 257, "ustar", 5) == 0) {
      std::string prefix = field_text(header_ + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }

    if (type == 'L' || type == 'x' || type == 'g') {
      if (size > kMaxMetaBytes) return kelvo::Error::msg("tar metadata record is too large");
      meta_kind_ = type;
      meta_.clear();
      return begin_data(size);
    }
    if (pending_long_name_) {
      name = std::move(*pending_long_name_);
      pending_long_name_.reset();
    }
    if (pending_size_) {
      size = *pending_size_;
      pending_size_.reset();
    }
    entry_name_ = name;
    mtime_ = static_cast<int64_t>(mtime);
    // Only directories and regular files are ever written.
    if (type == '5') {
      KELVO_TRY(make_directory(name, mode));
      return begin_data(size);  // a directory's data, if any, is ignored
    }
    if (type == '0' || type == '\0' || type == '7') {
      KELVO_TRY(open_file(name, mode));
      return begin_data(size);
    }
    return kelvo::Error::msg("archive entry " + kelvo::utf8_lossy(name) +
                             " is a link, device, FIFO or unknown kind (type '" +
                             std::string(1, type) + "'); refused");
  }

  kelvo::Status begin_data(uint64_t size) {
    remaining_ = size;
    padding_ = (kBlock - size % kBlock) % kBlock;
    if (size == 0) return end_entry();
    return kelvo::ok_status();
  }

  kelvo::Status consume_data(const char* data, size_t n) {
    if (meta_kind_ != 0) {
      meta_.append(data, n);
      return kelvo::ok_status();
    }
    if (file_.get() < 0) return kelvo::ok_status();  // skipped entry
    written_ += n;
    if (byte_limit_ && written_ > *byte_limit_) {
      return kelvo::Error::msg("archive content exceeds the free disk space (" +
                               std::to_string(*byte_limit_) + " bytes available)");
    }
    while (n > 0) {
      ssize_t w = ::write(file_.get(), data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        return kelvo::Error::os(w < 0 ? errno : EIO, "failed writing " + kelvo::utf8_lossy(entry_name_));
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    KELVO_MODEL_FAULT_POINT("extract.mid_file");
    return kelvo::ok_status();
  }

  kelvo::Status end_entry() {
    if (meta_kind_ != 0) {
      char kind = meta_kind_;
      meta_kind_ = 0;
      if (kind == 'L') {
        pending_long_name_ = std::string(meta_.c_str());
      } else if (kind == 'x') {
        KELVO_TRY(parse_pax(meta_));
      }
      return kelvo::ok_status();
    }
    if (file_.get() >= 0) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = mtime_;
      times[1].tv_nsec = 0;
      ::futimens(file_.get(), times);
      if (::fsync(file_.get()) != 0) {
        return kelvo::Error::os(errno, "failed syncing " + kelvo::utf8_lossy(entry_name_));
      }
      file_.reset();
    }
    return kelvo::ok_status();
  }

  // "len key=value\n" records; path and size apply to the next entry.
  kelvo::Status parse_pax(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t space = text.find(' ', pos);
      if (space == std::string::npos) return kelvo::Error::msg("malformed pax record");
      uint64_t len = 0;
      for (size_t i = pos; i < space; ++i) {
        if (text[i] < '0' || text[i] > '9' || len > kMaxMetaBytes) {
          return kelvo::Error::msg("malformed pax record");
        }
        len = len * 10 + static_cast<uint64_t>(text[i] - '0');
      }
      if (len == 0 || pos + len > text.size() || text[pos + len - 1] != '\n') {
        return kelvo::Error::msg("malformed pax record");
      }
      std::string record = text.substr(space + 1, pos + len - 1 - (space + 1));
      size_t eq = record.find('=');
      if (eq != std::string::npos) {
        std::string key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") pending_long_name_ = value;
        if (key == "size") {
          uint64_t size = 0;
          for (char c : value) {
            if (c < '0' || c > '9' || size >> 59) return kelvo::Error::msg("malformed pax size");
            size = size * 10 + static_cast<uint64_t>(c - '0');
          }
          pending_size_ = size;
        }
      }
      pos += len;
    }
    return kelvo::ok_status();
  }

  // Opens (creating as needed) the directories of `parts` below the root; never follows links.
  kelvo::Result<Fd> open_dirs(const std::vector<std::string>& parts, size_t count) {
    if (count > kMaxDepth) return kelvo::Error::msg("archive entry is nested too deeply");
    Fd dir(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return kelvo::Error::os_only(errno);
    for (size_t i = 0; i < count; ++i) {
      const char* part = parts[i].c_str();
      if (::mkdirat(dir.get(), part, 0755) != 0 && errno != EEXIST) {
        return kelvo::Error::os(errno, "failed creating directory " + kelvo::utf8_lossy(parts[i]));
      }
      Fd next(::openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        return kelvo::Error::os(errno, "failed opening directory " + kelvo::utf8_lossy(parts[i]));
      }
      dir = std::move(next);
    }
    return dir;
  }

  kelvo::Status make_directory(const std::string& name, uint64_t mode) {
    auto parts = safe_components(name);
    if (!parts || parts->empty()) return kelvo::ok_status();  // ".." entries and "./" are skipped
    KELVO_ASSIGN_OR_RETURN(Fd dir, open_dirs(*parts, parts->size()));
    ::fchmod(dir.get(), static_cast<mode_t>((mode & 0755) | 0700));
    return kelvo::ok_status();
  }

  kelvo::Status open_file(const std::string& name, uint64_t mode) {
    file_.reset();
    auto parts = safe_components(name);
    if (!parts || parts->empty()) return kelvo::ok_status();  // skipped: its data is discarded
    KELVO_ASSIGN_OR_RETURN(Fd dir, open_dirs(*parts, parts->size() - 1));
    mode_t masked = static_cast<mode_t>((mode & 0755) | 0600);
    Fd file(::openat(dir.get(), parts->back().c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, masked));
    if (file.get() < 0) {
      return kelvo::Error::os(errno, "failed creating " + kelvo::utf8_lossy(name));
    }
    ::fchmod(file.get(), masked);  // an overwritten file keeps no older mode bits
    file_ = std::move(file);
    return kelvo::ok_status();
  }

  int root_fd_;
  std::optional<uint64_t> byte_limit_;
  char header_[kBlock] = {};
  size_t header_fill_ = 0;
  uint64_t remaining_ = 0;
  uint64_t padding_ = 0;
  int zero_blocks_ = 0;
  bool finished_ = false;
  char meta_kind_ = 0;
  std::string meta_;
  std::optional<std::string> pending_long_name_;
  std::optional<uint64_t> pending_size_;
  std::string entry_name_;
  int64_t mtime_ = 0;
  Fd file_;
  uint64_t written_ = 0;
};

struct DStreamDeleter {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

kelvo::Status unpack(int archive_fd, int root_fd, ZSTD_DStream* stream,
                     std::optional<uint64_t> byte_limit) {
  TarWriter writer(root_fd, byte_limit);
  std::vector<char> in(ZSTD_DStreamInSize());
  std::vector<char> out(ZSTD_DStreamOutSize());
  size_t last_hint = 0;
  bool any_input = false;
  for (;;) {
    ssize_t n = ::read(archive_fd, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kelvo::Error::os(errno, "failed reading the archive");
    if (n == 0) break;
    any_input = true;
    ZSTD_inBuffer input{in.data(), static_cast<size_t>(n), 0};
    // A full output buffer may leave decoded bytes inside the decoder: go round until it is not.
    bool output_full;
    do {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      size_t hint = ZSTD_decompressStream(stream, &output, &input);
      if (ZSTD_isError(hint)) {
        return kelvo::Error::msg(std::string("corrupt compressed data: ") + ZSTD_getErrorName(hint));
      }
      last_hint = hint;
      KELVO_TRY(writer.feed(out.data(), output.pos));
      output_full = output.pos == output.size;
    } while (input.pos < input.size || output_full);
  }
  if (!any_input || last_hint != 0) return kelvo::Error::msg("truncated compressed data");
  return writer.finish();
}

}  // namespace

kelvo::Status extract_model_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& extract_dir,
                                    const ExtractOptions& options) {
  Fd archive_fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (archive_fd.get() < 0) return kelvo::Error::os(errno, "failed opening " + lossy(archive));
  return extract_model_archive_fd(archive_fd.get(), archive, extract_dir, options);
}

kelvo::Status extract_model_archive_fd(int archive_fd, const std::filesystem::path& archive,
                                       const std::filesystem::path& extract_dir,
                                       const ExtractOptions& options) {
  std::unique_ptr<ZSTD_DStream, DStreamDeleter> stream(ZSTD_createDStream());
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) {
    return kelvo::Error::msg("zstd decoder could not be created").context("failed decoding " + lossy(archive));
  }
  auto failed = [&](kelvo::Error e) { return std::move(e).context("failed extracting " + lossy(archive)); };
  Fd root(::open(extract_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return failed(kelvo::Error::os(errno, "failed opening " + lossy(extract_dir)));
  auto probe = options.free_space ? options.free_space : [](const std::filesystem::path& p) {
    return resources::available_disk_bytes(p);
  };
  kelvo::Status status = unpack(archive_fd, root.get(), stream.get(), probe(extract_dir));
  if (!status.ok()) return failed(std::move(status).error());
  return kelvo::ok_status();
}

}  // namespace libkelvo_core::model
