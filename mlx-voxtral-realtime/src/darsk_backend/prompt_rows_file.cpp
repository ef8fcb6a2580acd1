/*
 * Stores computed prompt rows in a binary file beside the weights and reads them back only while
 * they still match. The writer lays out a fixed header, the kernels key, the ids, the audio
 * values, the rows and a closing SHA-256, then installs the result through a temp file and a
 * rename. The reader goes through the same layout and checks magic, sizes, exact length, checksum,
 * weights identity and kernels key, in that order, before it copies any payload out. Both sides
 * apply the same size limits, and a refused read gives a short reason instead of an error.
 */
#include "mlx_voxtral_realtime/darsk_backend/prompt_rows_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "kelvo/file_io.h"
#include "kelvo/sha256.h"
#include "mlx_voxtral_realtime/darsk_backend/weight_format.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "KLVPRW01";
// Magic 8, weights size 8, modification time 16, four 32-bit fields 16 and row length 8 add up to
// 56. The put order in the writer and the fixed offsets in the reader must change together with
// this.
constexpr uint64_t kHeaderBytes = 56;
constexpr uint64_t kDigestBytes = 32;
// These two limits keep n * w at or below 2^32, so the products of positions, width and element
// size cannot wrap in 64 bits.
constexpr uint64_t kMaxPositions = 65536;
constexpr uint64_t kMaxWidth = 65536;
constexpr uint64_t kMaxKernelsBytes = 1 << 20;
constexpr uint64_t kMaxRowBytes = 64ull << 20;

// Stores the least significant byte first whatever the host's order: 0x01020304 becomes 04 03 02
// 01.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Starts at the highest byte and shifts down to the lowest. The cast to unsigned char stops bytes
// above 0x7F from being sign-extended into v. The caller must have checked that the bytes from at
// onward exist.
uint32_t get_u32(const std::string& in, uint64_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<uint64_t>(i)]);
  return v;
}
uint64_t get_u64(const std::string& in, uint64_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<uint64_t>(i)]);
  return v;
}

// a * b + c, or nothing on overflow.
std::optional<uint64_t> mul_add(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t p = 0, s = 0;
  if (__builtin_mul_overflow(a, b, &p) || __builtin_add_overflow(p, c, &s)) return std::nullopt;
  return s;
}

std::optional<NativePromptRows> refuse(std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return std::nullopt;
}

}  // namespace

// Keeps the directory and swaps the suffix: model.safetensors gives model.prompt-rows, while
// weights.bin gives weights.bin.prompt-rows. A sharded index or a path without a real file name
// has no such file.
std::optional<fs::path> prompt_rows_file_path(const fs::path& weights) {
  if (names_sharded_index(weights)) return std::nullopt;
  const std::string name = weights.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  constexpr std::string_view kSuffix = ".safetensors";
  std::string stem = name;
  // The strict size test leaves a file named just ".safetensors" whole, so the stem is never
  // empty.
  if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) stem = name.substr(0, name.size() - kSuffix.size());
  fs::path out = weights;
  out.replace_filename(stem + ".prompt-rows");
  return out;
}

std::optional<NativePromptRows> read_prompt_rows_file(const fs::path& file, const MmapAlignedSourceIdentity& weights,
                                                      const std::string& kernels, std::string* why) {
  // With an error code, exists does not throw; a failed lookup counts as absent.
  std::error_code ec;
  if (!fs::exists(file, ec)) return refuse(why, "absent");
  auto read = kelvo::read_regular_file(file, kPromptRowsFileMaxBytes);
  if (!read.ok()) return refuse(why, "corrupt: " + read.error().to_string());
  const std::string& b = *read;
  // At least 88 bytes must be there, which keeps the fixed header offsets read below inside the
  // buffer.
  if (b.size() < kHeaderBytes + kDigestBytes || std::string_view(b).substr(0, 8) != kMagic) {
    return refuse(why, "corrupt: no header");
  }
  const uint64_t k = get_u32(b, 32), n = get_u32(b, 36), w = get_u32(b, 40), r = get_u64(b, 48);
  if (n == 0 || n > kMaxPositions || w == 0 || w > kMaxWidth || k > kMaxKernelsBytes || r == 0 || r > kMaxRowBytes) {
    return refuse(why, "corrupt: sizes out of bounds");
  }
  // Header, key, ids, audio, rows and digest must be the file's length exactly.
  std::optional<uint64_t> total = kHeaderBytes + k + kDigestBytes;
  // With k=10, n=2, w=3 and r=16 the total runs 98 for header, key and digest, 106 with ids, 130
  // with audio and 162 with rows.
  if (total) total = mul_add(n, 4, *total);
  if (total) total = mul_add(n * w, 4, *total);
  if (total) total = mul_add(n, r, *total);
  if (!total || *total != b.size()) return refuse(why, "corrupt: length does not match its sizes");
  kelvo::Sha256 hash;
  // The digest covers everything before itself, header included, so a changed size or identity
  // field also fails here.
  hash.update(b.data(), b.size() - kDigestBytes);
  const auto digest = hash.finish();
  if (std::memcmp(digest.data(), b.data() + b.size() - kDigestBytes, kDigestBytes) != 0) {
    return refuse(why, "corrupt: checksum mismatch");
  }
  // The 128-bit time is stored as two words, the low half at offset 16 and the high half at 24.
  const unsigned __int128 mtime = (static_cast<unsigned __int128>(get_u64(b, 24)) << 64) | get_u64(b, 16);
  // Tested after the checksum, so damage is reported as corrupt and stale means an intact file
  // made for other weights.
  if (get_u64(b, 8) != weights.file_bytes || mtime != weights.modified_unix_nanos) return refuse(why, "stale");
  uint64_t at = kHeaderBytes;
  if (b.compare(at, k, kernels) != 0 || k != kernels.size()) return refuse(why, "made by other kernels");
  at += k;
  NativePromptRows rows;
  rows.kernels = kernels;
  rows.audio_dim = static_cast<int32_t>(w);
  rows.ids.resize(n);
  // The key before the ids can have any length, so they may start at an unaligned offset; copying
  // bytes avoids reading through a misaligned pointer.
  std::memcpy(rows.ids.data(), b.data() + at, n * 4);
  at += n * 4;
  rows.audio.resize(n * w);
  std::memcpy(rows.audio.data(), b.data() + at, n * w * 4);
  at += n * w * 4;
  rows.rows.resize(n);
  for (auto& row : rows.rows) {
    row.resize(r);
    std::memcpy(row.data(), b.data() + at, r);
    at += r;
  }
  if (why) why->clear();
  return rows;
}

kelvo::Status write_prompt_rows_file(const fs::path& file, const NativePromptRows& rows,
                                     const MmapAlignedSourceIdentity& weights) {
  const uint64_t n = rows.ids.size();
  // A negative audio_dim becomes 0 here and is refused below instead of wrapping to a huge width.
  const uint64_t w = rows.audio_dim > 0 ? static_cast<uint64_t>(rows.audio_dim) : 0;
  // The first row sets the length for the file; the loop further down refuses any row that
  // differs.
  const uint64_t r = rows.rows.empty() ? 0 : rows.rows.front().size();
  if (n == 0 || n > kMaxPositions || w == 0 || w > kMaxWidth || rows.audio.size() != n * w ||
      rows.rows.size() != n || r == 0 || r > kMaxRowBytes || rows.kernels.size() > kMaxKernelsBytes) {
    return kelvo::Error::msg("prompt rows to write are malformed: " + std::to_string(n) + " positions");
  }
  std::string b;
  b.append(kMagic);
  put_u64(b, weights.file_bytes);
  put_u64(b, static_cast<uint64_t>(weights.modified_unix_nanos));
  put_u64(b, static_cast<uint64_t>(weights.modified_unix_nanos >> 64));
  put_u32(b, static_cast<uint32_t>(rows.kernels.size()));
  put_u32(b, static_cast<uint32_t>(n));
  put_u32(b, static_cast<uint32_t>(w));
  // Fills bytes 44 to 47, which the reader does not look at, and puts the row length at offset 48.
  put_u32(b, 0);
  put_u64(b, r);
  b.append(rows.kernels);
  b.append(reinterpret_cast<const char*>(rows.ids.data()), n * 4);
  b.append(reinterpret_cast<const char*>(rows.audio.data()), n * w * 4);
  for (const auto& row : rows.rows) {
    if (row.size() != r) return kelvo::Error::msg("prompt rows to write differ in length");
    b.append(reinterpret_cast<const char*>(row.data()), r);
  }
  kelvo::Sha256 hash;
  hash.update(b.data(), b.size());
  const auto digest = hash.finish();
  b.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  // The same limit the reader passes to its own read.
  if (b.size() > kPromptRowsFileMaxBytes) return kelvo::Error::msg("prompt rows file would be too large");

  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // The temp file sits in the target's directory because rename cannot cross file systems. The
  // process id keeps two processes from writing to the same name, and the unlink clears a
  // leftover.
  const fs::path temp = dir / ("." + file.filename().native() + ".tmp-" + std::to_string(::getpid()));
  ::unlink(temp.c_str());
  int fd;
  do {
    // O_NOFOLLOW makes the open fail if a symbolic link stands at the temp name, rather than
    // writing through it.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return kelvo::Error::msg("failed creating prompt rows temp file " + temp.string() + ": " +
                             kelvo::Error::os_only(errno).to_string());
  }
  kelvo::TempFile cleanup(temp);
  kelvo::Fd owned(fd);
  KELVO_TRY(kelvo::write_all(fd, b.data(), b.size()));
  // Contents are synced before the rename, so that after a crash the final name does not point at
  // data that never reached the disk.
  if (::fsync(fd) != 0) {
    return kelvo::Error::msg("failed syncing prompt rows file: " + kelvo::Error::os_only(errno).to_string());
  }
  // Closed by hand so that a failing close is reported before the file is installed.
  KELVO_TRY(owned.close());
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    return kelvo::Error::msg("failed installing prompt rows file " + file.string() + ": " +
                             kelvo::Error::os_only(errno).to_string());
  }
  // After the rename the temp name no longer exists, so there is nothing left to clean up.
  cleanup.disarm();
  // The rename is a change to the directory, which needs its own sync to survive a crash.
  return kelvo::sync_directory(dir);
}

}  // namespace mlx_voxtral_realtime::darsk_backend
