/*
 * Gives a safetensors weights file a data section that starts on a kAlignment boundary, by writing
 * a copy beside it whose JSON header is padded with spaces. ensure_aligned is the way in: it
 * returns the source itself when that is already aligned, otherwise keeps an existing copy that
 * validates, or generates one and validates the result. The copy's metadata records the source's
 * size and modification time, so a changed source makes the old copy fail validation. Tensor bytes
 * are carried over unchanged, and the copy appears under its final name by a rename after it was
 * written and synced.
 */
#include "kelvo_mlx_cohere/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kelvo/decimal.h"
#include "kelvo/file_io.h"
#include "kelvo/json_decode.h"
#include "kelvo/utf8.h"
#include "kelvo_mlx_cohere/weights.h"

namespace kelvo_mlx_cohere::sidecar {
namespace {

namespace fs = std::filesystem;
using kelvo::Json;
using kelvo::TempFile;
using kelvo::u128_decimal;

// aligned_header_text writes these two keys and validate_sidecar looks them up, so renaming one
// makes existing copies fail validation and be written again.
constexpr const char* kFileBytesKey = "kelvo_mmap_aligned_source_file_bytes";
constexpr const char* kModifiedKey = "kelvo_mmap_aligned_source_modified_unix_nanos";
constexpr const char* kDefaultCopyName = "model.aligned.safetensors";

// What ties a copy to its source. The time is kept as decimal text because it is stored and
// compared as a JSON string.
struct SourceIdentity {
  uint64_t file_bytes = 0;
  std::string modified_unix_nanos;
};

SourceIdentity identity_of(const struct stat& st, std::string nanos) {
  return SourceIdentity{static_cast<uint64_t>(st.st_size), std::move(nanos)};
}

kelvo::Result<uint64_t> stat_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kelvo::Error::os_only(errno);
  return static_cast<uint64_t>(st.st_size);
}

// A bare file name has an empty parent, which system calls would not accept as a directory, so it
// becomes ".".
fs::path directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The name part of the temporary files: ".{copy name}.tmp-".
std::string temp_prefix(const fs::path& copy) {
  std::string name = copy.filename().native();
  // A name that is not UTF-8 falls back to the default. The writer and the cleanup both build the
  // prefix here, so they agree on it either way.
  if (name.empty() || !kelvo::is_valid_utf8(name)) name = kDefaultCopyName;
  return "." + name + ".tmp-";
}

// A process that died while writing leaves a temporary file the size of the weights, which would
// fail every later free-space test. Removes ".{copy}.tmp-{pid}-{seq}" files whose pid is gone;
// nothing else in the directory is touched.
void remove_dead_writers_temps(const fs::path& copy) {
  const std::string prefix = temp_prefix(copy);
  std::error_code ec;
  // A directory that cannot be listed just ends the sweep: cleanup is best effort and reports
  // nothing.
  for (fs::directory_iterator it(directory_of(copy), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    // In "4312-7" the dash is at 4 and the name passes; "-7", "4312" and "4312-" do not. At most 9
    // pid digits keeps stol from overflowing and the value within pid_t.
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size() || dash > 9) continue;
    // The first character that is no digit must be that dash, and only digits may follow it:
    // "43a-7" stops at 2 while the dash is at 3.
    if (rest.find_first_not_of("0123456789") != dash ||
        rest.find_first_not_of("0123456789", dash + 1) != std::string::npos) {
      continue;
    }
    const long pid = std::stol(rest.substr(0, dash));
    // This process's own files are left alone, since another thread may be writing one. Pid 0 must
    // not reach kill, where it means the whole process group.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. A failure such as EPERM means it is alive
    // under another user, so ESRCH alone counts as gone.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

// Writes the length, the header and the source's data section into `temp`, syncs it and renames
// it to `copy`; the caller's TempFile removes the file on failure.
kelvo::Status write_copy(const fs::path& source, uint64_t source_data_start, const std::string& header,
                         const TempFile& temp, const fs::path& copy) {
  KELVO_ASSIGN_OR_RETURN(kelvo::Fd src, kelvo::open_regular_read(source));
  int raw;
  do {
    // O_EXCL refuses a file that already exists, so two writers never share one temporary file.
    raw = ::open(temp.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return kelvo::Error::os_only(errno);
  kelvo::Fd out(raw);

  unsigned char length[8];
  kelvo::store_u64_le(header.size(), length);
  KELVO_TRY(kelvo::write_all(out.get(), length, 8));
  KELVO_TRY(kelvo::write_all(out.get(), header.data(), header.size()));
  std::vector<char> piece(kCopyChunk);
  // Copies until a read returns nothing, not up to a size taken earlier; a source that changed
  // length meanwhile is left for validate_sidecar to notice.
  for (uint64_t offset = source_data_start;;) {
    KELVO_ASSIGN_OR_RETURN(size_t got, kelvo::pread_full(src.get(), piece.data(), piece.size(), offset));
    if (got == 0) break;
    KELVO_TRY(kelvo::write_all(out.get(), piece.data(), got));
    offset += got;
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (::fsync(out.get()) != 0) return kelvo::Error::os_only(errno);
  KELVO_TRY(out.close());
  if (::rename(temp.path().c_str(), copy.c_str()) != 0) return kelvo::Error::os_only(errno);
  return kelvo::ok_status();
}

}  // namespace

// Gives seconds * 10^9 + nanoseconds in decimal. The sum is made in 128 bits because 64 bits
// cannot hold it for every int64_t seconds value. Times before 1970 are an error, so a source with
// such a modification time gets no copy.
kelvo::Result<std::string> unix_nanos_text(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0) {
    // The time lies |seconds| - nanoseconds before the epoch.
    const unsigned __int128 before =
        static_cast<unsigned __int128>(-static_cast<__int128>(seconds)) * 1000000000u -
        static_cast<unsigned __int128>(nanoseconds);
    // Nine padded digits keep the fraction right: -2 s with 250000000 ns lies 1750000000 ns before
    // the epoch and prints as "1.750000000s before".
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09u", static_cast<unsigned>(before % 1000000000u));
    return kelvo::Error::msg("source timestamp predates Unix epoch: " + u128_decimal(before / 1000000000u) +
                             "." + frac + "s before");
  }
  return u128_decimal(static_cast<unsigned __int128>(seconds) * 1000000000u +
                      static_cast<unsigned __int128>(nanoseconds));
}

kelvo::Result<uint64_t> statvfs_free_space(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return kelvo::Error::os_only(errno);
  // f_bavail, the blocks open to unprivileged users, is counted in f_frsize units; f_bsize stands
  // in where the file system reports 0.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  uint64_t bytes = 0;
  // A product too large for 64 bits is reported as the largest value, which still reads as plenty
  // of space.
  if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail), unit, &bytes)) return UINT64_MAX;
  return bytes;
}

kelvo::Result<fs::path> aligned_sidecar_path(const fs::path& source) {
  const std::string name = source.filename().native();
  if (name.empty() || name == "." || name == ".." || !kelvo::is_valid_utf8(name)) {
    return kelvo::Error::msg("invalid safetensors filename " + kelvo::display_path(source));
  }
  constexpr std::string_view kSuffix = ".safetensors";
  // "model.safetensors" becomes "model.aligned.safetensors"; a name without the suffix is kept
  // whole, so "model.bin" becomes "model.bin.aligned.safetensors".
  const std::string stem = name.ends_with(kSuffix) ? name.substr(0, name.size() - kSuffix.size()) : name;
  return source.parent_path() / (stem + ".aligned.safetensors");
}

// A safetensors file opens with an 8-byte little-endian header length, then the header, then the
// data, so the data starts at 8 + n. Only the length is read; n is not compared with the file size
// here.
kelvo::Result<uint64_t> data_start(const fs::path& path) {
  KELVO_ASSIGN_OR_RETURN(kelvo::Fd fd, kelvo::open_regular_read(path));
  unsigned char length[8];
  KELVO_TRY(kelvo::pread_exact(fd.get(), length, 8, 0));
  const uint64_t n = kelvo::load_u64_le(length);
  if (n > UINT64_MAX - 8) return kelvo::Error::msg("safetensors header length overflow");
  return 8 + n;
}

kelvo::Result<Header> read_header(const fs::path& path) {
  KELVO_ASSIGN_OR_RETURN(kelvo::Fd fd, kelvo::open_regular_read(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kelvo::Error::os_only(errno);
  unsigned char length[8];
  KELVO_TRY(kelvo::pread_exact(fd.get(), length, 8, 0));
  const uint64_t n = kelvo::load_u64_le(length);
  // Both limits are tested before the buffer is allocated, so a corrupt length cannot ask for a
  // huge one. The file size alone would still let a header grow as large as the weights.
  if (n > static_cast<uint64_t>(st.st_size))
    return kelvo::Error::msg("safetensors header exceeds file length");
  if (n > weights::kMaxHeaderBytes) {
    return kelvo::Error::msg("safetensors header of " + std::to_string(n) + " bytes is larger than the " +
                             std::to_string(weights::kMaxHeaderBytes) + " a header may have");
  }
  std::string text(static_cast<size_t>(n), '\0');
  KELVO_TRY(kelvo::pread_exact(fd.get(), text.data(), text.size(), 8));
  KELVO_ASSIGN_OR_RETURN(Json value, kelvo::read_json_strict(text));
  return Header{8 + n, std::move(value)};
}

// Builds the copy's header from the source's. Tensor entries stay as they are, since safetensors
// offsets count from the start of the data section and do not move when the header grows. The
// source's own __metadata__ is replaced, not merged.
kelvo::Result<std::string> aligned_header_text(const Json& source_header, uint64_t source_file_bytes,
                                               const std::string& source_modified_unix_nanos) {
  if (!source_header.is_object()) return kelvo::Error::msg("safetensors header is not an object");
  Json meta = Json::object();
  // Numbers are written as strings because safetensors metadata maps strings to strings.
  meta[kFileBytesKey] = std::to_string(source_file_bytes);
  meta[kModifiedKey] = source_modified_unix_nanos;
  // The quantization entries are fixed text, not derived from the source header, and
  // validate_sidecar compares only the two identity keys.
  meta["kelvo_quantization_mode"] = "affine";
  meta["kelvo_quantization_bits"] = "6";
  meta["kelvo_quantization_group_size"] = "64";
  meta["kelvo_quantization_weight_dtype"] = "U32";
  meta["kelvo_quantization_scale_dtype"] = "F16";
  meta["kelvo_quantization_bias_dtype"] = "F16";
  meta["kelvo_quantization_packing"] = "mlx_u32_lsb_row_major";

  Json header = source_header;
  auto it = header.find("__metadata__");
  if (it == header.end()) {
    header["__metadata__"] = std::move(meta);  // appended as the last key
  } else if (it->is_object() || it->is_null()) {
    *it = std::move(meta);  // same position
  } else {
    return kelvo::Error::msg("safetensors __metadata__ must be an object or null");
  }
  std::string text = kelvo::write_json_compact(header);
  // Trailing spaces are valid JSON whitespace and count in the header length. With 4096 alignment,
  // 1000 bytes of text plus the 8 length bytes make 1008, so 3088 spaces follow. The outer
  // remainder turns a full 4096 into 0 when the text already fits.
  text.append((kAlignment - (8 + text.size()) % kAlignment) % kAlignment, ' ');
  return text;
}

kelvo::Status generate_sidecar(const fs::path& source, const fs::path& copy,
                               const FreeSpaceQuery& free_space) {
  // The identity is taken before any data is read. If the source is modified during the copy, the
  // recorded values no longer match and the validation that follows refuses the result.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return kelvo::Error::os_only(errno).context("cannot stat " + kelvo::display_path(source));
  }
  KELVO_ASSIGN_OR_RETURN(std::string nanos, unix_nanos_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  const SourceIdentity identity = identity_of(st, std::move(nanos));
  KELVO_ASSIGN_OR_RETURN(Header source_header, read_header(source));
  KELVO_ASSIGN_OR_RETURN(std::string header, aligned_header_text(source_header.value, identity.file_bytes,
                                                                 identity.modified_unix_nanos));

  // Runs before the free-space query so that the space of abandoned files is counted as available.
  remove_dead_writers_temps(copy);
  const fs::path dir = directory_of(copy);
  KELVO_ASSIGN_OR_RETURN(uint64_t available, free_space(dir));
  // Clamped at 0 because the unsigned difference would otherwise wrap to a huge size.
  const uint64_t payload =
      identity.file_bytes > source_header.data_start ? identity.file_bytes - source_header.data_start : 0;
  uint64_t required = 0;
  // The copy needs its length field, header and payload, plus a margin. A sum that overflows
  // becomes the largest value, so the request is refused instead of wrapping to a small one.
  if (__builtin_add_overflow(8, header.size(), &required) ||
      __builtin_add_overflow(required, payload, &required) ||
      __builtin_add_overflow(required, kFreeSpaceMargin, &required)) {
    required = UINT64_MAX;
  }
  if (available < required) return kelvo::Error::msg("insufficient free space for aligned Cohere sidecar");

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return kelvo::Error::msg(ec.message() + " (os error " + std::to_string(ec.value()) + ")");

  const uint64_t sequence = TEMP_SEQUENCE.fetch_add(1);
  // The pid and sequence keep concurrent writers apart, and remove_dead_writers_temps parses this
  // exact form. A leftover of the same name, from an earlier process with the same pid, is
  // unlinked first because write_copy insists on creating the file.
  TempFile temp(dir / (temp_prefix(copy) + std::to_string(::getpid()) + "-" + std::to_string(sequence)));
  ::unlink(temp.path().c_str());
  KELVO_TRY(write_copy(source, source_header.data_start, header, temp, copy));
  // After the rename the temporary name is gone, so there is nothing left for TempFile to remove.
  temp.disarm();
  // The rename is durable once the directory entry is.
  return kelvo::sync_directory(dir);
}

// Compares the two data sections byte by byte, each from its own start, since the headers differ
// in length.
kelvo::Status validate_payload(const fs::path& source, const fs::path& copy) {
  KELVO_ASSIGN_OR_RETURN(uint64_t source_start, data_start(source));
  KELVO_ASSIGN_OR_RETURN(uint64_t copy_start, data_start(copy));
  KELVO_ASSIGN_OR_RETURN(kelvo::Fd a, kelvo::open_regular_read(source));
  KELVO_ASSIGN_OR_RETURN(kelvo::Fd b, kelvo::open_regular_read(copy));
  ::posix_fadvise(a.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  ::posix_fadvise(b.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> x(kCompareChunk);
  std::vector<char> y(kCompareChunk);
  for (uint64_t i = 0;;) {
    KELVO_ASSIGN_OR_RETURN(size_t nx, kelvo::pread_full(a.get(), x.data(), x.size(), source_start + i));
    KELVO_ASSIGN_OR_RETURN(size_t ny, kelvo::pread_full(b.get(), y.data(), y.size(), copy_start + i));
    // The counts are compared first, so memcmp looks only at bytes both reads delivered; unequal
    // counts mean one data section ends earlier.
    if (nx != ny || std::memcmp(x.data(), y.data(), nx) != 0) {
      return kelvo::Error::msg("sidecar payload bytes differ");
    }
    // Both sections ended at the same offset with no difference found.
    if (nx == 0) return kelvo::ok_status();
    i += nx;
  }
}

// Checks run from cheap to costly: headers, source identity and lengths come before the full read
// of both files. ensure_aligned takes any error here as a reason to write the copy anew.
kelvo::Status validate_sidecar(const fs::path& source, const fs::path& copy) {
  struct stat copy_st {};
  if (::stat(copy.c_str(), &copy_st) != 0 || !S_ISREG(copy_st.st_mode)) {
    return kelvo::Error::msg("aligned sidecar is missing");
  }
  KELVO_ASSIGN_OR_RETURN(weights::SafetensorsCatalog source_catalog,
                         weights::SafetensorsCatalog::load(source));
  KELVO_ASSIGN_OR_RETURN(weights::SafetensorsCatalog copy_catalog, weights::SafetensorsCatalog::load(copy));
  KELVO_ASSIGN_OR_RETURN(uint64_t copy_start, data_start(copy));
  if (copy_start % kAlignment != 0) return kelvo::Error::msg("sidecar payload is not 4096-byte aligned");
  const auto& a = source_catalog.tensors();
  const auto& b = copy_catalog.tensors();
  if (a.size() != b.size()) return kelvo::Error::msg("sidecar tensor count differs");
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].dtype != b[i].dtype || a[i].shape != b[i].shape ||
        a[i].byte_length != b[i].byte_length) {
      return kelvo::Error::msg("sidecar tensor metadata differs at " + a[i].name);
    }
  }
  struct stat source_st {};
  if (::stat(source.c_str(), &source_st) != 0) return kelvo::Error::os_only(errno);
  KELVO_ASSIGN_OR_RETURN(std::string nanos,
                         unix_nanos_text(source_st.st_mtim.tv_sec, source_st.st_mtim.tv_nsec));
  const SourceIdentity identity = identity_of(source_st, std::move(nanos));

  KELVO_ASSIGN_OR_RETURN(Header header, read_header(copy));
  const Json* meta = header.value.is_object() ? kelvo::member(header.value, "__metadata__") : nullptr;
  if (meta == nullptr || !meta->is_object()) return kelvo::Error::msg("sidecar metadata is missing");
  // A missing key or a value that is not a string counts as a mismatch, not as a separate error.
  const auto text_equals = [&](const char* key, const std::string& expected) {
    auto it = meta->find(key);
    return it != meta->end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  if (!text_equals(kFileBytesKey, std::to_string(identity.file_bytes)) ||
      !text_equals(kModifiedKey, identity.modified_unix_nanos)) {
    return kelvo::Error::msg("sidecar source identity differs");
  }
  KELVO_ASSIGN_OR_RETURN(uint64_t source_start, data_start(source));
  KELVO_ASSIGN_OR_RETURN(uint64_t copy_bytes, stat_size(copy));
  // Whole-file sizes differ by the padding, so only the parts after the headers are compared:
  // 10008 - 1008 and 13096 - 4096 are both 9000.
  if (identity.file_bytes - source_start != copy_bytes - copy_start) {
    return kelvo::Error::msg("sidecar payload length differs");
  }
  return validate_payload(source, copy);
}

kelvo::Result<AlignedWeights> ensure_aligned(const fs::path& source, const FreeSpaceQuery& free_space) {
  // The source's own faults are its errors, before any copy of it is written or judged.
  KELVO_TRY(weights::SafetensorsCatalog::load(source));
  KELVO_ASSIGN_OR_RETURN(uint64_t start, data_start(source));
  if (start % kAlignment == 0) {
    KELVO_ASSIGN_OR_RETURN(uint64_t bytes, stat_size(source));
    return AlignedWeights{source, bytes, false};
  }
  KELVO_ASSIGN_OR_RETURN(fs::path copy, aligned_sidecar_path(source));
  bool generated = false;
  // The reason for the failure is dropped, as a missing, stale or damaged copy is handled alike:
  // the new one is renamed over it. The second validation is final, and its error goes to the
  // caller without another try.
  if (!validate_sidecar(source, copy).ok()) {
    KELVO_TRY(generate_sidecar(source, copy, free_space));
    KELVO_TRY(validate_sidecar(source, copy));
    generated = true;
  }
  // The size reported is that of the file to be loaded, which for a copy includes the padded
  // header.
  KELVO_ASSIGN_OR_RETURN(uint64_t bytes, stat_size(copy));
  return AlignedWeights{copy, bytes, generated};
}

}  // namespace kelvo_mlx_cohere::sidecar
