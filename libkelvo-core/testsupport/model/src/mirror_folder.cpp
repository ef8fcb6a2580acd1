/*
 * Packs model directories into zstd-compressed tar archives and writes a JSON manifest giving each
 * archive's path, SHA-256 and size. Tar headers, file data and padding are built as plain
 * 512-byte-aligned blocks, pass through one zstd stream, and are hashed and counted as the
 * compressed bytes go to disk. A writer has to be opened first, then given its entries, then
 * finished once, since finishing writes the tar trailer and closes the zstd frame. Directory walks
 * are sorted, and the manifest is written only after every archive has succeeded.
 */
#include "libkelvo_core/model/testing/mirror_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelvo/json.h"
#include "libkelvo_core/model/tree.h"

namespace libkelvo_core::model::testing {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kReadBlock = 1 << 20;
constexpr uint64_t kOctalSizeLimit = 077777777777ull;  // 11 octal digits

ZSTD_CCtx* cctx_of(void* p) { return static_cast<ZSTD_CCtx*>(p); }

// Zero-padded octal filling width - 1 digits and a NUL; callers keep values in range.
void put_octal(char* field, size_t width, uint64_t value) {
  char text[32];
  int n = std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
                        static_cast<unsigned long long>(value));
  // For width 8 the text is seven digits plus the NUL, which fills the field exactly. The min
  // keeps an oversized value from spilling into the next header field.
  std::memcpy(field, text, std::min<size_t>(static_cast<size_t>(n) + 1, width));
}

// GNU base-256: high bit of the first byte set, the value big-endian in the rest.
void put_base256(char* field, size_t width, uint64_t value) {
  std::memset(field, 0, width);
  field[0] = static_cast<char>(0x80);
  // Stopping at index 1 keeps the marker byte intact. With width 12, 8589934592 (2^33) puts 2 in
  // field[7] and leaves the four bytes after it zero.
  for (size_t i = width - 1; i > 0 && value > 0; --i) {
    field[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

// Closes its descriptor on every return path. It must not be copied, because both copies would
// close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TarZstWriter::~TarZstWriter() {
  if (fd_ >= 0) ::close(fd_);
  ZSTD_freeCCtx(cctx_of(cctx_));
}

kelvo::Status TarZstWriter::open(const std::filesystem::path& path, int level, int workers) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return kelvo::Error::os(errno, "failed creating " + path.string());
  cctx_ = ZSTD_createCCtx();
  if (cctx_ == nullptr) return kelvo::Error::msg("zstd compressor could not be created");
  ZSTD_CCtx_setParameter(cctx_of(cctx_), ZSTD_c_compressionLevel, level);
  // The result is dropped on purpose: a zstd library without multithreading returns an error here,
  // and compression still works on the calling thread.
  if (workers > 0) ZSTD_CCtx_setParameter(cctx_of(cctx_), ZSTD_c_nbWorkers, workers);  // may be refused
  out_.resize(ZSTD_CStreamOutSize());
  return kelvo::ok_status();
}

kelvo::Status TarZstWriter::write_out(const char* data, size_t size) {
  // The digest and the count cover the compressed bytes, so they describe the archive file and not
  // the tar stream inside it.
  hash_.update(data, size);
  written_ += size;
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kelvo::Error::os(n < 0 ? errno : EIO, "failed writing " + path_.string());
    data += n;
    size -= static_cast<size_t>(n);
  }
  return kelvo::ok_status();
}

kelvo::Status TarZstWriter::compress(const char* data, size_t size, bool end) {
  ZSTD_inBuffer in{data, size, 0};
  for (;;) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    size_t left = ZSTD_compressStream2(cctx_of(cctx_), &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return kelvo::Error::msg(std::string("zstd: ") + ZSTD_getErrorName(left));
    KELVO_TRY(write_out(out_.data(), out.pos));
    // When ending, zstd returns how many bytes it still has to flush, so only 0 means the frame is
    // complete. Otherwise it is enough that the input is consumed; zstd may hold output back until
    // a later call.
    if (end ? left == 0 : in.pos == in.size) return kelvo::ok_status();
  }
}

kelvo::Status TarZstWriter::put(const char* data, size_t size) { return compress(data, size, false); }

kelvo::Status TarZstWriter::header(const std::string& name, char type, uint64_t size, unsigned mode,
                                   int64_t mtime) {
  // The ustar name field holds 100 bytes, so a longer name first goes out as the data of a GNU 'L'
  // entry, with its NUL counted. A 150-byte name gives 151 bytes of data and 361 of padding. The
  // recursion stops after one level because the special name is short.
  if (name.size() > 100) {
    std::string long_name = name + std::string(1, '\0');
    KELVO_TRY(header("././@LongLink", 'L', long_name.size(), 0644, 0));
    KELVO_TRY(put(long_name.data(), long_name.size()));
    std::string pad((kBlock - long_name.size() % kBlock) % kBlock, '\0');
    KELVO_TRY(put(pad.data(), pad.size()));
  }
  char h[kBlock] = {0};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  put_octal(h + 100, 8, mode & 07777);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  if (size <= kOctalSizeLimit) {
    put_octal(h + 124, 12, size);
  } else {
    put_base256(h + 124, 12, size);
  }
  // A time before 1970 becomes 0, since a negative value cast to unsigned would not fit the octal
  // field.
  put_octal(h + 136, 12, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  h[156] = type;
  std::memcpy(h + 257, "ustar\0" "00", 8);
  // The checksum is defined with its own field read as eight spaces, so the blanks go in before
  // summing and every other field must already be set.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  // Bytes are summed as unsigned; a signed char would count the 0x80 base-256 marker as -128. The
  // largest possible sum, 512 * 255, fits six octal digits.
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  return put(h, kBlock);
}

kelvo::Status TarZstWriter::add_directory(const std::string& name, unsigned mode, int64_t mtime) {
  return header(name.ends_with("/") ? name : name + "/", '5', 0, mode, mtime);
}

kelvo::Status TarZstWriter::add_file(const std::string& name, uint64_t size, const Reader& read,
                                     unsigned mode, int64_t mtime) {
  KELVO_TRY(header(name, '0', size, mode, mtime));
  // At least one byte and at most 1 MiB. For an empty file the loop below never runs and the
  // reader is not called.
  std::vector<char> block(static_cast<size_t>(std::min<uint64_t>(kReadBlock, std::max<uint64_t>(size, 1))));
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
    // The header has already promised `size` bytes, so the reader must fill all n bytes or fail.
    // After a failure the archive is incomplete and cannot be continued.
    if (!read(at, block.data(), n)) return kelvo::Error::msg("failed reading the data of " + name);
    KELVO_TRY(put(block.data(), n));
    at += n;
  }
  // Fills up the last block: 1000 bytes get 24 of padding, 1024 get none.
  std::string pad((kBlock - size % kBlock) % kBlock, '\0');
  return put(pad.data(), pad.size());
}

kelvo::Status TarZstWriter::add_file(const std::string& name, const std::string& body, unsigned mode) {
  return add_file(
      name, body.size(),
      [&](uint64_t offset, char* out, size_t n) {
        body.copy(out, n, offset);
        return true;
      },
      mode, 0);
}

kelvo::Result<PackedArchive> TarZstWriter::finish() {
  // Two zero blocks mark the end of a tar archive.
  std::string end(2 * kBlock, '\0');
  KELVO_TRY(compress(end.data(), end.size(), true));
  if (::fsync(fd_) != 0) return kelvo::Error::os(errno, "failed syncing " + path_.string());
  int rc = ::close(fd_);
  // Cleared before the result is checked, so the destructor does not close the descriptor a second
  // time.
  fd_ = -1;
  if (rc != 0) return kelvo::Error::os(errno, "failed closing " + path_.string());
  return PackedArchive{written_, hash_.finish_hex()};
}

namespace {

kelvo::Status pack_tree(TarZstWriter& tar, const std::filesystem::path& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return kelvo::Error::os(errno, "failed reading " + dir.string());
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(d)) {
    std::string n = entry->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the entry order depend on the names alone. The
  // directory is already closed here, so recursion does not pile up open handles.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::filesystem::path path = dir / n;
    std::string entry_name = name + "/" + n;
    struct stat st;
    // lstat does not follow symbolic links, so a link counts as neither directory nor regular file
    // and ends the packing with the error below.
    if (::lstat(path.c_str(), &st) != 0) return kelvo::Error::os(errno, "failed reading " + path.string());
    if (S_ISDIR(st.st_mode)) {
      // The mask drops group and other write permission and the setuid, setgid and sticky bits, so
      // 0775 is stored as 0755. The directory's entry precedes its contents.
      KELVO_TRY(tar.add_directory(entry_name, st.st_mode & 0755, st.st_mtim.tv_sec));
      KELVO_TRY(pack_tree(tar, path, entry_name));
    } else if (S_ISREG(st.st_mode)) {
      Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
      if (file.fd < 0) return kelvo::Error::os(errno, "failed opening " + path.string());
      auto read = [&](uint64_t offset, char* out, size_t n) {
        while (n > 0) {
          ssize_t got = ::pread(file.fd, out, n, static_cast<off_t>(offset));
          if (got < 0 && errno == EINTR) continue;
          // pread may return less than asked, hence the loop. A return of 0 means the file is now
          // shorter than lstat reported, which fails the entry; bytes appended since then are not
          // read.
          if (got <= 0) return false;
          out += got;
          n -= static_cast<size_t>(got);
          offset += static_cast<uint64_t>(got);
        }
        return true;
      };
      KELVO_TRY(tar.add_file(entry_name, static_cast<uint64_t>(st.st_size), read, st.st_mode & 0755,
                             st.st_mtim.tv_sec));
    } else {
      return kelvo::Error::msg(path.string() + " is not a regular file or directory; model archives hold only those");
    }
  }
  return kelvo::ok_status();
}

}  // namespace

kelvo::Result<PackedArchive> pack_model_directory(const std::filesystem::path& dir, const std::string& root,
                                                  const std::filesystem::path& archive) {
  struct stat st;
  // Unlike the entries inside it, the model directory itself may be a symbolic link, because stat
  // follows it.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return kelvo::Error::msg("model directory " + dir.string() + " is not a directory");
  }
  TarZstWriter tar;
  KELVO_TRY(tar.open(archive, 3, 0));
  KELVO_TRY(tar.add_directory(root, st.st_mode & 0755, st.st_mtim.tv_sec));
  KELVO_TRY(pack_tree(tar, dir, root));
  return tar.finish();
}

std::string manifest_json(const std::vector<ModelMirrorEntry>& entries) {
  kelvo::Json models = kelvo::Json::array();
  for (const ModelMirrorEntry& e : entries) {
    kelvo::Json entry = kelvo::Json::object();
    entry["id"] = e.id;
    entry["version"] = e.version;
    entry["archive_path"] = e.archive_path;
    entry["archive_sha256"] = e.archive_sha256;
    entry["archive_size_bytes"] = e.archive_size_bytes;
    entry["archive_root"] = e.archive_root;
    models.push_back(std::move(entry));
  }
  kelvo::Json doc = kelvo::Json::object();
  doc["models"] = std::move(models);
  return kelvo::write_json_pretty(doc) + "\n";
}

kelvo::Result<std::vector<ModelMirrorEntry>> build_mirror_folder(const std::filesystem::path& mirror,
                                                                 const std::vector<MirrorModel>& models) {
  std::filesystem::path archives = mirror / "archives";
  KELVO_TRY(create_dir_all(archives).context("failed creating " + archives.string()));
  std::vector<ModelMirrorEntry> entries;
  for (const MirrorModel& model : models) {
    // Id "m" and version "2" give "m-2.tar.zst". Each id and version pair must be distinct, or a
    // later archive overwrites an earlier one.
    std::string file = model.id + "-" + model.version + ".tar.zst";
    KELVO_ASSIGN_OR_RETURN(PackedArchive packed,
                           pack_model_directory(model.dir, model.id, archives / file)
                               .context("failed packing " + model.dir.string()));
    // The stored path is relative to the mirror folder, and the model id doubles as the archive's
    // root directory.
    entries.push_back(ModelMirrorEntry{model.id, model.version, "archives/" + file, packed.sha256_hex,
                                       packed.size_bytes, model.id});
  }
  std::filesystem::path manifest = mirror / "manifest.json";
  std::string text = manifest_json(entries);
  Fd out{::open(manifest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0 || ::write(out.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return kelvo::Error::os(errno, "failed writing " + manifest.string());
  }
  return entries;
}

}  // namespace libkelvo_core::model::testing
