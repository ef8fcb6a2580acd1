/*
 * Makes a safetensors file usable through mmap when its tensors do not start at multiples of their
 * element size. A source that is already aligned is returned as it is; otherwise a copy with a
 * padded header, the sidecar, is placed next to it and reused by later calls. The path runs from
 * loading the catalog, through the alignment test and the search for a reusable sidecar, to
 * writing and checking a new one. The source's size and modification time, stored in the sidecar's
 * header, tie the two files together. That identity has to be taken before the copy, so that a
 * source modified afterwards stops matching.
 */
#include "mlx_voxtral_realtime/darsk_backend/aligned_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "darsk_backend/safetensors_header.h"
#include "json_decode.h"
#include "kelvo/decimal.h"
#include "kelvo/file_io.h"
#include "kelvo/info.h"
#include "kelvo/json.h"
#include "kelvo/utf8.h"
#include "mlx_voxtral_realtime/darsk_backend/model_check.h"
#include "mlx_voxtral_realtime/darsk_backend/weight_format.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

namespace fs = std::filesystem;
using kelvo::u128_decimal;
using mlx_voxtral_realtime::detail::display_path;

// Both values are stored as decimal strings in the header and compared as text. Changing a key or
// its number format makes existing sidecars fail the match, so they get rebuilt.
constexpr const char* kFileBytesKey = "kelvo_mmap_aligned_source_file_bytes";
constexpr const char* kModifiedKey = "kelvo_mmap_aligned_source_modified_unix_nanos";

// One decimal in units of 1048576 bytes, for messages: 1572864 gives "1.5".
std::string mb(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// A directory that already exists is not an error here; the error_code overload reports filesystem
// failures through ec, which is turned into a Status.
kelvo::Status create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return kelvo::Error::msg(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return kelvo::ok_status();
}

}  // namespace

// Counts the blocks open to unprivileged users (f_bavail), which can be fewer than the total free
// blocks.
kelvo::Result<uint64_t> filesystem_available_bytes_for_path(const fs::path& dir) {
  // c_str() ends at the first nul for statvfs, so such a path would be measured at a shortened,
  // different location.
  if (dir.native().find('\0') != std::string::npos) {
    return kelvo::Error::msg("cannot check available space for path with interior nul byte: " +
                             display_path(dir));
  }
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) {
    return kelvo::Error::msg("failed checking available space for " + display_path(dir) + ": " +
                             kelvo::Error::os_only(errno).to_string());
  }
  // f_bavail is counted in f_frsize units; f_bsize stands in where the filesystem reports zero.
  // With 1000 blocks of 4096 the result is 4096000 bytes.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail), unit, &bytes)) {
    return kelvo::Error::msg("available space is too large to represent for " + display_path(dir));
  }
  return bytes;
}

// Tests offsets from the start of the file, so the header length affects the answer. A 4-byte type
// at offset 4098 leaves remainder 2 and gives false. A dtype that cannot be converted is returned
// as an error, not as misaligned.
kelvo::Result<bool> safetensors_catalog_is_dtype_aligned(const kelvo_mlx::SafetensorsCatalog& catalog) {
  for (const auto& t : catalog.tensors) {
    KELVO_ASSIGN_OR_RETURN(kelvo_mlx::DType type, t.dtype_mlx());
    const size_t size = kelvo_mlx::dtype_size(type);
    // One-byte types fit at any offset, and the size test also keeps a zero size out of the
    // modulo.
    if (size > 1 && t.absolute_start % size != 0) return false;
  }
  return true;
}

// Compares layout only; tensor bytes are not read. Header lengths may differ, as they do after
// padding, because start and end count from the beginning of the data section. Tensors are matched
// by index, so the same set in another order gives false.
bool safetensors_catalogs_have_same_payload(const kelvo_mlx::SafetensorsCatalog& a,
                                            const kelvo_mlx::SafetensorsCatalog& b) {
  const auto data_len = [](const kelvo_mlx::SafetensorsCatalog& c) {
    // Guards the unsigned subtraction: a file_len of 100 with a data_start of 120 gives 0 instead
    // of wrapping to a huge number.
    return c.file_len > c.data_start ? c.file_len - c.data_start : 0;
  };
  if (data_len(a) != data_len(b) || a.tensors.size() != b.tensors.size()) return false;
  for (size_t i = 0; i < a.tensors.size(); ++i) {
    const auto& x = a.tensors[i];
    const auto& y = b.tensors[i];
    if (x.name != y.name || x.dtype != y.dtype || x.shape != y.shape || x.start != y.start ||
        x.end != y.end) {
      return false;
    }
  }
  return true;
}

// Builds the identity from stat alone, without hashing content. A rewrite that keeps both size and
// modification time therefore looks unchanged.
kelvo::Result<MmapAlignedSourceIdentity> mmap_aligned_source_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return kelvo::Error::msg("failed reading safetensors source metadata " + display_path(path) +
                             ": " + kelvo::Error::os_only(errno).to_string());
  }
  // Negative seconds would become enormous when cast to the unsigned 128-bit type below.
  if (st.st_mtim.tv_sec < 0) {
    return kelvo::Error::msg("safetensors source modified time is before unix epoch " +
                             display_path(path) + ": " + std::to_string(-st.st_mtim.tv_sec) +
                             "s before");
  }
  MmapAlignedSourceIdentity id;
  // Seconds are widened before multiplying, so the product is computed in 128 bits: 2 s and 5 ns
  // give 2000000005.
  id.modified_unix_nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                           static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  id.file_bytes = static_cast<uint64_t>(st.st_size);
  return id;
}

// False means the header was read but carries no matching identity; an error means it could not be
// read. The lookup for an existing sidecar treats both as not found, while the check after writing
// passes the error on.
kelvo::Result<bool> mmap_aligned_sidecar_matches_source_identity(
    const fs::path& sidecar, const MmapAlignedSourceIdentity& identity) {
  auto fd = detail::open_regular_read(sidecar);
  if (!fd.ok()) {
    return kelvo::Error::msg("failed opening safetensors header " + display_path(sidecar) + ": " +
                             fd.error().to_string());
  }
  KELVO_ASSIGN_OR_RETURN(detail::HeaderObject header,
                         detail::read_safetensors_header_object(fd->get(), sidecar));
  auto meta = header.object.find("__metadata__");
  if (meta == header.object.end() || !meta->is_object()) return false;
  const auto matches = [&](const char* key, const std::string& expected) {
    auto it = meta->find(key);
    // The type is tested before the value is fetched, so a JSON number does not match even when
    // its digits are equal.
    return it != meta->end() && it->is_string() && it->get<std::string>() == expected;
  };
  return matches(kFileBytesKey, std::to_string(identity.file_bytes)) &&
         matches(kModifiedKey, u128_decimal(identity.modified_unix_nanos));
}

kelvo::Result<fs::path> mmap_aligned_safetensors_sidecar_path(const fs::path& path) {
  const std::string name = path.filename().native();
  // A path ending in a slash has an empty filename, which leaves nothing to derive a sidecar name
  // from.
  if (name.empty() || name == "." || name == ".." || !kelvo::is_valid_utf8(name)) {
    return kelvo::Error::msg("invalid safetensors path for mmap alignment: " + display_path(path));
  }
  constexpr std::string_view kSuffix = ".safetensors";
  std::string stem = name;
  // "model.safetensors" becomes "model.aligned.safetensors"; a name without the suffix is kept
  // whole, so "weights.bin" becomes "weights.bin.aligned.safetensors".
  if (name.size() >= kSuffix.size() && name.ends_with(kSuffix)) {
    stem = name.substr(0, name.size() - kSuffix.size());
  }
  fs::path out = path;
  out.replace_filename(stem + ".aligned.safetensors");
  return out;
}

// An empty probe means the real filesystem is asked; a caller can pass its own probe to supply the
// figure instead.
kelvo::Status ensure_mmap_aligned_sidecar_space(const fs::path& destination,
                                               uint64_t required_bytes,
                                               const AvailableBytesProbe& probe) {
  fs::path dir = destination.parent_path();
  // A bare file name has an empty parent, which stands for the current directory.
  if (dir.empty()) dir = ".";
  KELVO_ASSIGN_OR_RETURN(uint64_t available,
                         probe ? probe(dir) : filesystem_available_bytes_for_path(dir));
  uint64_t needed = 0;
  if (__builtin_add_overflow(required_bytes, kAlignedCopyHeadroomBytes, &needed)) {
    // On overflow the need is capped at the maximum rather than wrapping to a small number that
    // would pass the check.
    needed = UINT64_MAX;
  }
  if (available >= needed) return kelvo::ok_status();
  return kelvo::Error::msg("insufficient free space for mmap-aligned safetensors sidecar " +
                           display_path(destination) + ": need at least " + mb(needed) +
                           " MB including " + mb(kAlignedCopyHeadroomBytes) +
                           " MB headroom, available " + mb(available) + " MB");
}

// Builds the copy under a temporary name and renames it into place only after it is complete and
// synced, so a failure before the rename leaves any earlier sidecar untouched. source_catalog must
// describe the source as it is now, because the amount to copy comes from its tensor ends.
kelvo::Status write_aligned_safetensors_header_copy(const fs::path& source,
                                                   const fs::path& destination,
                                                   const kelvo_mlx::SafetensorsCatalog& source_catalog,
                                                   const MmapAlignedSourceIdentity& identity,
                                                   const AvailableBytesProbe& probe) {
  const fs::path dir = destination.parent_path();
  if (!dir.empty()) {
    if (auto st = create_dir_all(dir); !st.ok()) {
      return kelvo::Error::msg("failed creating mmap-aligned safetensors dir " + display_path(dir) +
                               ": " + st.error().to_string());
    }
  }
  std::string name = destination.filename().native();
  if (name.empty() || !kelvo::is_valid_utf8(name)) name = "model.aligned.safetensors";
  // The temp file sits in the destination directory so that the rename stays within one
  // filesystem. The process id keeps separate processes from sharing a name.
  const fs::path temp = (dir.empty() ? fs::path(".") : dir) /
                        ("." + name + ".tmp-" + std::to_string(::getpid()));
  ::unlink(temp.c_str());

  auto src = detail::open_regular_read(source);
  if (!src.ok()) {
    return kelvo::Error::msg("failed opening source safetensors " + display_path(source) + ": " +
                             src.error().to_string());
  }
  unsigned char len_bytes[8];
  if (auto st = detail::pread_exact(src->get(), len_bytes, 8, 0); !st.ok()) {
    return kelvo::Error::msg("failed reading safetensors header length " + display_path(source) +
                             ": " + st.error().to_string());
  }
  uint64_t n = 0;
  // The length prefix is little-endian, so the loop starts at the highest byte: 10 02 followed by
  // zeros (hex) reads as 0x0210, or 528.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len_bytes[i];
  // A different length means the file was replaced since the catalog was loaded, and the catalog's
  // offsets can no longer be relied on.
  if (n != source_catalog.header_len) {
    return kelvo::Error::msg("safetensors header length changed while preparing mmap alignment copy: " +
                             display_path(source));
  }
  KELVO_ASSIGN_OR_RETURN(detail::HeaderObject header,
                         detail::read_safetensors_header_object(src->get(), source));

  kelvo::Json& object = header.object;
  auto meta = object.find("__metadata__");
  if (meta == object.end()) {
    object["__metadata__"] = kelvo::Json::object();
    // Looked up again so that meta refers to the entry just inserted instead of the end position.
    meta = object.find("__metadata__");
  } else if (!meta->is_object()) {
    return kelvo::Error::msg("safetensors __metadata__ must be an object for mmap alignment: " +
                             display_path(source));
  }
  (*meta)[kFileBytesKey] = std::to_string(identity.file_bytes);
  (*meta)[kModifiedKey] = u128_decimal(identity.modified_unix_nanos);

  // Tensor offsets in the header are relative to the data section, so they stay valid although the
  // added metadata changes the header's length.
  std::string text = kelvo::write_json_compact(object);
  // Pads with spaces until the 8-byte prefix plus header is a multiple of the alignment. If that
  // were 64, a 100-byte text would give 108 % 64 = 44 and 20 spaces; the outer modulo turns a full
  // 64 into 0. This aligns the data section's start, but a tensor whose relative start is itself
  // off stays misaligned, which is why the result is checked again after writing.
  const uint64_t pad = (kAlignedCopyAlignment - (text.size() + 8) % kAlignedCopyAlignment) %
                       kAlignedCopyAlignment;
  text.append(pad, ' ');
  const uint64_t padded_len = text.size();

  // Only the tensors' bytes are copied: bytes after the last tensor (a sparse tail, say) would
  // turn into dense disk use in the copy.
  const uint64_t source_data_start = 8 + n;
  uint64_t payload = 0;
  // Takes the largest end, so tensor order does not matter; with no tensors the payload is 0 and
  // the copy loop is skipped.
  for (const auto& t : source_catalog.tensors) payload = std::max(payload, t.end);
  uint64_t required = 0;
  if (__builtin_add_overflow(8 + padded_len, payload, &required)) {
    return kelvo::Error::msg("mmap-aligned safetensors sidecar size overflow");
  }
  // Runs before the temp file is created, so a shortage of space is reported without writing any
  // data.
  KELVO_TRY(ensure_mmap_aligned_sidecar_space(destination, required, probe));
  kelvo::info("darsk mmap weights creating aligned safetensors sidecar",
              {{"source", display_path(source)},
               {"sidecar", display_path(destination)},
               {"sidecar_mb", kelvo::format_json_f64(static_cast<double>(required) / 1048576.0)}});

  int out;
  do {
    out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (out < 0 && errno == EINTR);
  if (out < 0) {
    return kelvo::Error::msg("failed creating mmap-aligned safetensors temp file " +
                             display_path(temp) + ": " + kelvo::Error::os_only(errno).to_string());
  }
  // Declared before out_fd, so on an early return the descriptor is closed before this guard is
  // destroyed.
  kelvo::TempFile cleanup(temp);
  detail::Fd out_fd(out);

  char len_out[8];
  // Stores the padded length, low byte first, so readers look for the data after the spaces.
  for (int i = 0; i < 8; ++i) len_out[i] = static_cast<char>((padded_len >> (8 * i)) & 0xFF);
  if (auto st = kelvo::write_all(out, len_out, 8); !st.ok()) {
    return kelvo::Error::msg("failed writing aligned safetensors header length: " + st.error().to_string());
  }
  if (auto st = kelvo::write_all(out, text.data(), text.size()); !st.ok()) {
    return kelvo::Error::msg("failed writing aligned safetensors header: " + st.error().to_string());
  }
  std::vector<char> buf(1 << 20);
  for (uint64_t done = 0; done < payload;) {
    // Copies in pieces of up to 1 MiB: a payload of 2.5 MiB takes two full reads and one of 0.5
    // MiB.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), payload - done));
    auto got = kelvo::pread_full(src->get(), buf.data(), want, source_data_start + done);
    if (!got.ok()) return kelvo::Error::msg("failed copying safetensors payload: " + got.error().to_string());
    // Fewer bytes than asked for means the source ended before its last tensor did, so the copy is
    // abandoned.
    if (*got < want) return kelvo::Error::msg("failed copying safetensors payload: " + std::string(kelvo::kUnexpectedEof));
    if (auto st = kelvo::write_all(out, buf.data(), *got); !st.ok()) {
      return kelvo::Error::msg("failed copying safetensors payload: " + st.error().to_string());
    }
    done += *got;
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on incomplete contents.
  if (::fsync(out) != 0) {
    return kelvo::Error::msg("failed syncing mmap-aligned safetensors copy: " +
                             kelvo::Error::os_only(errno).to_string());
  }
  // close can report a delayed write error, so it is checked before installing. release() gives up
  // ownership first, which keeps out_fd from closing the same descriptor again.
  if (::close(out_fd.release()) != 0) {
    return kelvo::Error::msg("failed syncing mmap-aligned safetensors copy: " +
                             kelvo::Error::os_only(errno).to_string());
  }
  // Replaces an existing sidecar in one step; processes that have the old one open or mapped keep
  // the old contents.
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    return kelvo::Error::msg("failed installing mmap-aligned safetensors copy " + display_path(temp) +
                             " -> " + display_path(destination) + ": " +
                             kelvo::Error::os_only(errno).to_string());
  }
  // The temp name no longer exists after the rename, so the guard has nothing left to clean up.
  cleanup.disarm();
  kelvo::info("darsk mmap weights installed aligned safetensors sidecar",
              {{"source", display_path(source)}, {"sidecar", display_path(destination)}});
  // The rename is durable once the directory entry is.
  if (int dfd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return kelvo::ok_status();
}

namespace {

// True when some tensor does not start at a multiple of its element size.
kelvo::Result<bool> has_misaligned_tensor(const kelvo_mlx::SafetensorsCatalog& catalog) {
  KELVO_ASSIGN_OR_RETURN(bool aligned, safetensors_catalog_is_dtype_aligned(catalog));
  return !aligned;
}

}  // namespace

// Looks without writing. The result is the path itself when it is already aligned, the sidecar
// when it passes the checks below, and empty for a sharded index or when no usable sidecar is
// found.
kelvo::Result<std::optional<fs::path>> existing_mmap_aligned_safetensors_path(const fs::path& path) {
  using Found = std::optional<fs::path>;
  if (names_sharded_index(path)) return Found();
  KELVO_ASSIGN_OR_RETURN(kelvo_mlx::SafetensorsCatalog catalog, load_checked_weights_catalog(path));
  KELVO_ASSIGN_OR_RETURN(bool misaligned, has_misaligned_tensor(catalog));
  if (!misaligned) return Found(path);
  KELVO_ASSIGN_OR_RETURN(fs::path sidecar, mmap_aligned_safetensors_sidecar_path(path));
  struct stat st {};
  if (::stat(sidecar.c_str(), &st) != 0) return Found();
  KELVO_ASSIGN_OR_RETURN(MmapAlignedSourceIdentity identity, mmap_aligned_source_identity(path));
  auto sidecar_catalog = load_checked_weights_catalog(sidecar);
  // An unreadable sidecar counts as absent, so the caller can replace it, whereas a failure to
  // load the source is returned as an error.
  if (!sidecar_catalog.ok()) return Found();
  KELVO_ASSIGN_OR_RETURN(bool sidecar_aligned, safetensors_catalog_is_dtype_aligned(*sidecar_catalog));
  if (!sidecar_aligned || !safetensors_catalogs_have_same_payload(catalog, *sidecar_catalog)) {
    return Found();
  }
  auto matches = mmap_aligned_sidecar_matches_source_identity(sidecar, identity);
  // Layout alone cannot show that the source was rewritten with the same tensors but new values;
  // the stored identity catches that through the modification time.
  if (!matches.ok() || !*matches) return Found();
  return Found(sidecar);
}

// Returns a path whose tensors are aligned, creating or replacing the sidecar when needed. A
// sharded index is an error here because one sidecar covers one file.
kelvo::Result<fs::path> ensure_mmap_aligned_safetensors_path(const fs::path& path,
                                                             const AvailableBytesProbe& probe) {
  if (names_sharded_index(path)) {
    return kelvo::Error::msg("darsk mmap weights require a single safetensors shard, got index " +
                             display_path(path));
  }
  KELVO_ASSIGN_OR_RETURN(kelvo_mlx::SafetensorsCatalog catalog, load_checked_weights_catalog(path));
  KELVO_ASSIGN_OR_RETURN(bool misaligned, has_misaligned_tensor(catalog));
  if (!misaligned) {
    kelvo::info("darsk mmap weights using dtype-aligned safetensors source", {{"path", display_path(path)}});
    return path;
  }
  // Taken before the lookup and the copy, and the same value is written and later verified.
  KELVO_ASSIGN_OR_RETURN(MmapAlignedSourceIdentity identity, mmap_aligned_source_identity(path));
  KELVO_ASSIGN_OR_RETURN(fs::path sidecar, mmap_aligned_safetensors_sidecar_path(path));
  KELVO_ASSIGN_OR_RETURN(std::optional<fs::path> existing, existing_mmap_aligned_safetensors_path(path));
  if (existing) {
    kelvo::info("darsk mmap weights reusing aligned safetensors sidecar",
                {{"source", display_path(path)}, {"sidecar", display_path(*existing)}});
    return *existing;
  }

  KELVO_TRY(write_aligned_safetensors_header_copy(path, sidecar, catalog, identity, probe));
  // Reloads the sidecar from its final path, so the checks cover what was really written and not
  // the values held in memory.
  KELVO_ASSIGN_OR_RETURN(kelvo_mlx::SafetensorsCatalog written, load_checked_weights_catalog(sidecar));
  KELVO_ASSIGN_OR_RETURN(bool written_aligned, safetensors_catalog_is_dtype_aligned(written));
  KELVO_ASSIGN_OR_RETURN(bool identity_ok, mmap_aligned_sidecar_matches_source_identity(sidecar, identity));
  if (written_aligned && safetensors_catalogs_have_same_payload(catalog, written) && identity_ok) {
    return sidecar;
  }
  return kelvo::Error::msg("generated mmap-aligned safetensors copy failed validation: " +
                           display_path(sidecar));
}

// Answers a sharded index with an empty result before calling the ensure step, which would return
// an error for it. Other failures pass through.
kelvo::Result<std::optional<fs::path>> prepare_mmap_weights_artifact(const fs::path& path) {
  if (names_sharded_index(path)) return std::optional<fs::path>();
  KELVO_ASSIGN_OR_RETURN(fs::path mapped, ensure_mmap_aligned_safetensors_path(path));
  return std::optional<fs::path>(std::move(mapped));
}

}  // namespace mlx_voxtral_realtime::darsk_backend
