// The aligned weight copy: the file the runtime maps must start its data section on a 4096-byte
// boundary so that every tensor sits at an address its element type suits. A source that does
// not is copied once to "{name}.aligned.safetensors" beside it, header padded with spaces, data
// byte for byte, and the copy is checked against its source on every use. The bytes of the copy
// are described in src/sidecar_format.md.
//
// Thread safety: every function may run on any thread; copies written at once within one process
// use different temporary names (TEMP_SEQUENCE), and the process id separates processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "kelvo/json.h"
#include "kelvo/result.h"

namespace kelvo_mlx_cohere::sidecar {

inline constexpr uint64_t kAlignment = 4096;
// Free space kept beyond the copy's own size.
inline constexpr uint64_t kFreeSpaceMargin = 64ull << 20;
// Piece sizes of the payload comparison and of the copy.
inline constexpr size_t kCompareChunk = 1 << 20;
inline constexpr size_t kCopyChunk = 16 << 20;

// Sequence number of the next temporary file of this process; incremented once per copy written.
inline std::atomic<uint64_t> TEMP_SEQUENCE{0};

struct AlignedWeights {
  std::filesystem::path path;  // the file to map: the source or its copy
  uint64_t file_bytes = 0;     // that file's size when the call returned
  bool generated = false;      // this call wrote the copy
};

// Bytes available to unprivileged users in `dir`; the OS error on failure.
using FreeSpaceQuery = std::function<kelvo::Result<uint64_t>(const std::filesystem::path& dir)>;
// statvfs: blocks available x fragment size (block size when the fragment size is 0).
kelvo::Result<uint64_t> statvfs_free_space(const std::filesystem::path& dir);

// The source's catalog errors first (so a refused source is never copied: its tensors overlap,
// or bytes follow the last one); then the source when its data already start on the boundary,
// else the copy, validated, written first when it fails validation. Never returns a path that
// failed validation. Every file is opened only when it is a regular file.
kelvo::Result<AlignedWeights> ensure_aligned(const std::filesystem::path& source,
                                             const FreeSpaceQuery& free_space = statvfs_free_space);

// Beside the source: the name without a final ".safetensors", then ".aligned.safetensors".
// "invalid safetensors filename {path}" when the last component is not an ordinary UTF-8 name.
kelvo::Result<std::filesystem::path> aligned_sidecar_path(const std::filesystem::path& source);

// Success, or the first failed test: "aligned sidecar is missing", the catalogs' errors,
// "sidecar payload is not 4096-byte aligned", "sidecar tensor count differs", "sidecar tensor
// metadata differs at {name}", "source timestamp predates Unix epoch: {}", "sidecar metadata is
// missing", "sidecar source identity differs", "sidecar payload length differs", then
// `validate_payload`.
kelvo::Status validate_sidecar(const std::filesystem::path& source, const std::filesystem::path& copy);

// Compares the two data sections byte for byte in 1 MiB pieces: "sidecar payload bytes differ".
kelvo::Status validate_payload(const std::filesystem::path& source, const std::filesystem::path& copy);

// Writes the copy through an exclusively created temporary file in the copy's directory
// (".{copy name}.tmp-{pid}-{sequence}"), synced, renamed over the copy, directory synced. Any
// failure after the temporary file is made removes it and leaves an older copy in place.
// Temporary files of dead processes are removed first: each is the size of the weights.
kelvo::Status generate_sidecar(const std::filesystem::path& source, const std::filesystem::path& copy,
                               const FreeSpaceQuery& free_space = statvfs_free_space);

// 8 + the header length.
kelvo::Result<uint64_t> data_start(const std::filesystem::path& path);

struct Header {
  uint64_t data_start = 0;
  kelvo::Json value;  // key order kept
};
// The header as one JSON value; a length greater than the file is refused ("safetensors header
// exceeds file length") before any buffer of that size is made.
kelvo::Result<Header> read_header(const std::filesystem::path& path);

// The header's JSON text for the copy (compact, "__metadata__" replaced in place or appended,
// spaces up to the boundary), from the source's header value and identity. Exposed for tests
// and fuzzing: "safetensors header is not an object", "safetensors __metadata__ must be an
// object or null".
kelvo::Result<std::string> aligned_header_text(const kelvo::Json& source_header, uint64_t source_file_bytes,
                                               const std::string& source_modified_unix_nanos);

// Nanoseconds since the Unix epoch in 128 bits, as decimal text; "source timestamp predates Unix
// epoch: {how long before}" for an earlier time.
kelvo::Result<std::string> unix_nanos_text(int64_t seconds, int64_t nanoseconds);

}  // namespace kelvo_mlx_cohere::sidecar
