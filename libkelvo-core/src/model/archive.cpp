#include "libkelvo_core/model/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/utf8.h"
#include "libkelvo_core/settings/resources.h"
#include "model/fault_point.h"

namespace libkelvo_core::model {
namespace {

constexpr size_t kBlock = 512;
// Paths with more components than this are refused; keeps descriptor use and walks bounded.
constexpr size_t kMaxDepth = 64;
// The header records of one entry (pax, GNU long names) may not exceed this.
constexpr size_t kMaxHeaderBytes = 8u << 20;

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

// ---- opening beneath E -----------------------------------------------------------------------

// Cleared once the kernel answers ENOSYS (before 5.6) or refuses the flags; then every open
// walks component by component.
std::atomic<bool> g_openat2_usable{true};

// Opens `rel` (components joined by "/", none empty, ".", or "..") below `root` without ever
// leaving it or following a link.
int open_beneath(int root, const std::string& rel, int flags, mode_t mode, bool try_openat2) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (try_openat2 && g_openat2_usable.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
      long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN || errno == EINTR) continue;  // a concurrent rename inside E
      if (errno == ENOSYS || errno == E2BIG || errno == EPERM) break;  // no openat2, or filtered
      return -1;
    }
    if (errno == ENOSYS || errno == E2BIG || errno == EPERM) {
      g_openat2_usable.store(false, std::memory_order_relaxed);
    } else {
      return -1;
    }
  }
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return -1;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) return ::openat(dir.get(), part.c_str(), flags, mode);
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -1;
    dir = std::move(next);
    start = slash + 1;
  }
}

std::string join_components(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// ---- the decompressed tar stream, fed to libarchive ------------------------------------------

// Decodes the zstd stream on demand and hands libarchive one block of tar bytes per call. The
// bytes of the entry header being read are kept (`window_`) so that the writer can check the
// header records byte for byte: libarchive hands out names as C strings, which would hide a
// NUL inside a pax or GNU long name.
class TarSource {
 public:
  TarSource(int fd, ZSTD_DStream* stream)
      : fd_(fd), stream_(stream), in_(ZSTD_DStreamInSize()), out_(ZSTD_DStreamOutSize()) {}

  static la_ssize_t read_callback(struct archive* a, void* self, const void** buffer) {
    auto* source = static_cast<TarSource*>(self);
    // Bytes the reader has consumed are no longer needed, unless they belong to the header
    // being read; so skipped or file data never piles up here.
    uint64_t consumed = static_cast<uint64_t>(std::max<la_int64_t>(0, archive_filter_bytes(a, 0)));
    source->forget_before(source->pin_ ? std::min(*source->pin_, consumed) : consumed);
    if (source->pin_ && source->window_.size() > kMaxHeaderBytes) {
      source->fail(kelvo::Error::msg("archive entry header is larger than " + std::to_string(kMaxHeaderBytes) +
                                     " bytes; refused"));
    }
    la_ssize_t n = source->error_ ? -1 : source->next(buffer);
    if (n < 0) archive_set_error(a, EIO, "%s", source->error_->message().c_str());
    return n;
  }

  // Keeps every byte from `offset` on until unpinned (the header of the next entry).
  void pin(uint64_t offset) { pin_ = offset; }
  void unpin() { pin_.reset(); }

  // The first error of the compressed layer, when there was one.
  const std::optional<kelvo::Error>& error() const { return error_; }

  // Reads the stream to its end: a corrupt or truncated tail fails even after the tar end.
  kelvo::Status drain() {
    const void* ignored;
    la_ssize_t n;
    while ((n = next(&ignored)) > 0) {
      window_start_ += window_.size();
      window_.clear();
    }
    if (n < 0) return *error_;
    return kelvo::ok_status();
  }

  // Drops kept bytes before `offset` (of the decompressed stream).
  void forget_before(uint64_t offset) {
    if (offset <= window_start_) return;
    uint64_t drop = std::min<uint64_t>(offset - window_start_, window_.size());
    window_.erase(0, static_cast<size_t>(drop));
    window_start_ += drop;
  }

  // The kept bytes [from, to), or nullopt when they are no longer (or not yet) kept.
  std::optional<std::string_view> bytes(uint64_t from, uint64_t to) const {
    if (from < window_start_ || to < from || to > window_start_ + window_.size()) return std::nullopt;
    return std::string_view(window_).substr(static_cast<size_t>(from - window_start_),
                                            static_cast<size_t>(to - from));
  }

 private:
  la_ssize_t next(const void** buffer) {
    for (;;) {
      if (input_.pos == input_.size && !eof_) {
        ssize_t n = ::read(fd_, in_.data(), in_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(kelvo::Error::os(errno, "failed reading the archive"));
        if (n == 0) {
          eof_ = true;
        } else {
          any_input_ = true;
          input_ = ZSTD_inBuffer{in_.data(), static_cast<size_t>(n), 0};
        }
      }
      // At the end of the input only a decoder that filled its last output may hold more.
      if (eof_ && input_.pos == input_.size && !output_was_full_) {
        if (!any_input_ || last_hint_ != 0) return fail(kelvo::Error::msg("truncated compressed data"));
        return 0;
      }
      ZSTD_outBuffer output{out_.data(), out_.size(), 0};
      size_t consumed_before = input_.pos;
      size_t hint = ZSTD_decompressStream(stream_, &output, &input_);
      if (ZSTD_isError(hint)) {
        return fail(kelvo::Error::msg(std::string("corrupt compressed data: ") + ZSTD_getErrorName(hint)));
      }
      // A call that moved nothing says nothing new about the frame (0 = a frame just ended).
      if (output.pos > 0 || input_.pos > consumed_before) last_hint_ = hint;
      output_was_full_ = output.pos == output.size;
      if (output.pos > 0) {
        window_.append(out_.data(), output.pos);
        *buffer = out_.data();
        return static_cast<la_ssize_t>(output.pos);
      }
    }
  }

  la_ssize_t fail(kelvo::Error error) {
    if (!error_) error_ = std::move(error);
    return -1;
  }

  int fd_;
  ZSTD_DStream* stream_;
  std::vector<char> in_;
  std::vector<char> out_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool eof_ = false;
  bool any_input_ = false;
  bool output_was_full_ = false;
  size_t last_hint_ = 0;
  std::optional<kelvo::Error> error_;
  std::string window_;
  uint64_t window_start_ = 0;
  std::optional<uint64_t> pin_;
};

// ---- header records, byte for byte -----------------------------------------------------------

// A numeric header field: octal (blank or NUL padded) or GNU base-256. nullopt when malformed.
std::optional<uint64_t> header_number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    uint64_t value = 0;
    for (size_t i = 1; i < field.size(); ++i) {
      if (value >> 56) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  uint64_t value = 0;
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 61) return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  return value;
}

// A fixed-width name field is NUL-terminated; anything after the terminator would be a name
// the checks never saw.
bool field_hides_bytes(std::string_view field) {
  size_t nul = field.find('\0');
  return nul != std::string_view::npos && field.find_first_not_of('\0', nul) != std::string_view::npos;
}

// True when a pax record of a name (path, linkpath, GNU.sparse.name) holds a NUL byte.
bool pax_name_holds_nul(std::string_view records) {
  size_t pos = 0;
  while (pos < records.size()) {
    size_t space = records.find(' ', pos);
    if (space == std::string_view::npos) return false;  // libarchive already judged the syntax
    uint64_t len = 0;
    for (size_t i = pos; i < space; ++i) {
      if (records[i] < '0' || records[i] > '9' || len > records.size()) return false;
      len = len * 10 + static_cast<uint64_t>(records[i] - '0');
    }
    if (len <= space - pos || pos + len > records.size()) return false;
    std::string_view record = records.substr(space + 1, pos + len - 1 - (space + 1));
    size_t eq = record.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
      if ((key == "path" || key == "linkpath" || key == "GNU.sparse.name") &&
          value.find('\0') != std::string_view::npos) {
        return true;
      }
    }
    pos += len;
  }
  return false;
}

// Walks the header blocks of one entry, [from, to) of the tar stream: every name the entry
// carries (ustar fields, GNU long names, pax records) must be free of hidden NUL bytes.
kelvo::Status check_header_bytes(std::string_view header, const std::string& shown) {
  auto refuse = [&] {
    return kelvo::Error::msg("archive entry " + shown + " has a path that holds a NUL byte; refused");
  };
  size_t at = 0;
  while (at + kBlock <= header.size()) {
    std::string_view block = header.substr(at, kBlock);
    if (field_hides_bytes(block.substr(0, 100)) || field_hides_bytes(block.substr(157, 100)) ||
        (block.substr(257, 5) == "ustar" && field_hides_bytes(block.substr(345, 155)))) {
      return refuse();
    }
    char type = block[156];
    std::optional<uint64_t> size = header_number(block.substr(124, 12));
    at += kBlock;
    bool extension = type == 'x' || type == 'X' || type == 'g' || type == 'L' || type == 'K';
    if (!extension || !size) continue;
    if (*size > header.size() - at) break;
    std::string_view data = header.substr(at, static_cast<size_t>(*size));
    if ((type == 'L' || type == 'K') && field_hides_bytes(data)) return refuse();
    if ((type == 'x' || type == 'X') && pax_name_holds_nul(data)) return refuse();
    at += static_cast<size_t>((*size + kBlock - 1) / kBlock * kBlock);
  }
  return kelvo::ok_status();
}

// ---- the writer ------------------------------------------------------------------------------

// The components of an entry path: empty and "." parts dropped. Absolute paths and ".."
// components are refused, never skipped or rewritten.
kelvo::Result<std::vector<std::string>> entry_components(const char* path, const std::string& shown) {
  std::string_view name = path;
  if (name.empty()) return kelvo::Error::msg("archive entry with an empty path; refused");
  if (name.front() == '/') {
    return kelvo::Error::msg("archive entry " + shown + " has an absolute path; refused");
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      return kelvo::Error::msg("archive entry " + shown +
                               " has a \"..\" component that leads outside the extraction folder; refused");
    }
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.size() > kMaxDepth) {
    return kelvo::Error::msg("archive entry " + shown + " is nested deeper than " +
                             std::to_string(kMaxDepth) + " levels; refused");
  }
  return parts;
}

std::string_view kind_name(mode_t type) {
  switch (type) {
    case AE_IFLNK: return "a symbolic link";
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFIFO: return "a FIFO";
    case AE_IFSOCK: return "a socket";
    default: return "of an unknown kind";
  }
}

class Writer {
 public:
  Writer(int root, std::optional<uint64_t> limit, std::string limit_text, bool use_openat2)
      : root_(root), limit_(limit), limit_text_(std::move(limit_text)), use_openat2_(use_openat2) {}

  // Creates the directories of parts[0..count) that are missing (the last with `mode`, the
  // others 0755, the umask applying) and returns the last one.
  kelvo::Result<Fd> open_dirs(const std::vector<std::string>& parts, size_t count, mode_t mode) {
    Fd dir(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return kelvo::Error::os_only(errno);
    if (count == 0) return dir;
    // Usually the parent exists already: one open beneath E.
    Fd whole(open_beneath(root_, join_components(parts, count), O_RDONLY | O_DIRECTORY, 0, use_openat2_));
    if (whole.get() >= 0) return whole;
    for (size_t i = 0; i < count; ++i) {
      if (::mkdirat(dir.get(), parts[i].c_str(), i + 1 == count ? mode : 0755) != 0 && errno != EEXIST) {
        return kelvo::Error::os(errno, "failed creating directory " + kelvo::utf8_lossy(join_components(parts, i + 1)));
      }
      Fd next(open_beneath(dir.get(), parts[i], O_RDONLY | O_DIRECTORY, 0, use_openat2_));
      if (next.get() < 0) {
        return kelvo::Error::os(errno, "failed opening directory " + kelvo::utf8_lossy(join_components(parts, i + 1)));
      }
      dir = std::move(next);
    }
    return dir;
  }

  kelvo::Status directory(const std::vector<std::string>& parts, mode_t entry_mode) {
    if (parts.empty()) return kelvo::ok_status();
    KELVO_ASSIGN_OR_RETURN(Fd dir, open_dirs(parts, parts.size(), dir_mode(entry_mode)));
    return kelvo::ok_status();
  }

  // Opens a fresh regular file for the entry; an earlier entry of the same name is replaced.
  kelvo::Result<Fd> file(const std::vector<std::string>& parts, mode_t entry_mode, const std::string& shown) {
    KELVO_ASSIGN_OR_RETURN(Fd dir, open_dirs(parts, parts.size() - 1, 0755));
    const std::string& name = parts.back();
    mode_t mode = (entry_mode & 0755) | 0600;
    for (int attempt = 0; attempt < 2; ++attempt) {
      Fd file(open_beneath(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL, mode, use_openat2_));
      if (file.get() >= 0) return file;
      if (errno != EEXIST || attempt > 0) break;
      if (::unlinkat(dir.get(), name.c_str(), 0) != 0) break;
    }
    return kelvo::Error::os(errno, "failed creating " + shown);
  }

  kelvo::Status write(int fd, const char* data, size_t n, const std::string& shown) {
    if (limit_ && (n > *limit_ || written_ > *limit_ - n)) {
      return kelvo::Error::msg("archive content exceeds " + limit_text_);
    }
    written_ += n;
    while (n > 0) {
      ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return kelvo::Error::os(w < 0 ? errno : EIO, "failed writing " + shown);
      data += w;
      n -= static_cast<size_t>(w);
    }
    KELVO_MODEL_FAULT_POINT("extract.mid_file");
    return kelvo::ok_status();
  }

 private:
  static mode_t dir_mode(mode_t entry_mode) { return (entry_mode & 0755) | 0700; }

  int root_;
  std::optional<uint64_t> limit_;
  std::string limit_text_;
  bool use_openat2_;
  uint64_t written_ = 0;
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

struct DStreamDeleter {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

kelvo::Status unpack(int archive_fd, int root_fd, ZSTD_DStream* stream, std::optional<uint64_t> limit,
                     const std::string& limit_text, bool use_openat2) {
  TarSource source(archive_fd, stream);
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return kelvo::Error::msg("the tar reader could not be created");
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  // Any error of the reader: the compressed layer's own when it had one.
  auto reader_error = [&](const char* what) -> kelvo::Error {
    if (source.error()) return *source.error();
    const char* text = archive_error_string(a.get());
    return kelvo::Error::msg(std::string(what) + ": " + (text ? text : "unknown error"));
  };
  if (archive_read_open(a.get(), &source, nullptr, TarSource::read_callback, nullptr) != ARCHIVE_OK) {
    return reader_error("unreadable tar stream");
  }
  Writer writer(root_fd, limit, limit_text, use_openat2);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    // Everything before the next header has been consumed; keep the header bytes from here.
    uint64_t consumed = static_cast<uint64_t>(std::max<la_int64_t>(0, archive_filter_bytes(a.get(), 0)));
    source.forget_before(consumed);
    source.pin(consumed);
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return reader_error("malformed tar stream");
    const char* path = archive_entry_pathname(entry);
    std::string shown = kelvo::utf8_lossy(path ? path : "");
    uint64_t header_from = static_cast<uint64_t>(archive_read_header_position(a.get()));
    uint64_t header_to = static_cast<uint64_t>(archive_filter_bytes(a.get(), 0));
    std::optional<std::string_view> header = source.bytes(header_from, header_to);
    if (!header || header->size() > kMaxHeaderBytes) {
      return kelvo::Error::msg("archive entry " + shown + " has a header the reader cannot check; refused");
    }
    KELVO_TRY(check_header_bytes(*header, shown));
    source.unpin();
    if (path == nullptr) return kelvo::Error::msg("archive entry without a path; refused");
    KELVO_ASSIGN_OR_RETURN(std::vector<std::string> parts, entry_components(path, shown));
    if (archive_entry_hardlink(entry) != nullptr) {
      return kelvo::Error::msg("archive entry " + shown + " is a hard link; refused");
    }
    mode_t type = archive_entry_filetype(entry);
    mode_t mode = archive_entry_perm(entry);
    if (type == AE_IFDIR) {
      KELVO_TRY(writer.directory(parts, mode));
      continue;
    }
    if (type != AE_IFREG) {
      return kelvo::Error::msg("archive entry " + shown + " is " + std::string(kind_name(type)) + "; refused");
    }
    if (parts.empty()) return kelvo::Error::msg("archive entry " + shown + " names no file; refused");
    KELVO_ASSIGN_OR_RETURN(Fd file, writer.file(parts, mode, shown));
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) return reader_error("malformed tar stream");
      if (n == 0) break;
      KELVO_TRY(writer.write(file.get(), buffer.data(), static_cast<size_t>(n), shown));
    }
    if (archive_entry_mtime_is_set(entry)) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = archive_entry_mtime(entry);
      times[1].tv_nsec = 0;
      ::futimens(file.get(), times);
    }
    if (::fsync(file.get()) != 0) return kelvo::Error::os(errno, "failed syncing " + shown);
  }
  return source.drain();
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
  std::optional<uint64_t> free_bytes = probe(extract_dir);
  std::optional<uint64_t> limit = options.max_bytes;
  std::string limit_text = options.max_bytes ? options.max_bytes_source + " (" +
                                                   std::to_string(*options.max_bytes) + " bytes)"
                                             : std::string();
  if (free_bytes && (!limit || *free_bytes < *limit)) {
    limit = free_bytes;
    limit_text = "the free disk space (" + std::to_string(*free_bytes) + " bytes available)";
  }
  kelvo::Status status = unpack(archive_fd, root.get(), stream.get(), limit, limit_text, options.use_openat2);
  if (!status.ok()) return failed(std::move(status).error());
  return kelvo::ok_status();
}

}  // namespace libkelvo_core::model
