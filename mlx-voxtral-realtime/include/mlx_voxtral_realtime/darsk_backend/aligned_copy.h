// The aligned copy of a draft weight file: "{stem}.aligned.safetensors" beside the source, the
// same tensor bytes behind a header padded so that the data section starts at a multiple of
// 4096, tagged with the source's size and modification time (see aligned_copy_format.md).
// Memory-mapped arrays need every tensor to start at a multiple of its element size; the copy
// gives that without touching the source.
//
// No state between calls; safe to call from any thread. Two processes writing the same copy use
// different temporary files and the last rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "kelvo/result.h"
#include "kelvo_mlx/safetensors.h"

namespace mlx_voxtral_realtime::darsk_backend {

inline constexpr uint64_t kAlignedCopyAlignment = 4096;
// Free space kept beyond the copy's own size.
inline constexpr uint64_t kAlignedCopyHeadroomBytes = 64ull * 1024 * 1024;

struct MmapAlignedSourceIdentity {
  // Whole seconds * 1e9 + nanoseconds since the Unix epoch.
  unsigned __int128 modified_unix_nanos = 0;
  uint64_t file_bytes = 0;

  bool operator==(const MmapAlignedSourceIdentity&) const = default;
};

// Free bytes of the file system holding a directory; injectable so tests can fake a full disk.
using AvailableBytesProbe = std::function<kelvo::Result<uint64_t>(const std::filesystem::path& dir)>;

// statvfs: f_bavail * f_frsize (f_bsize when f_frsize is 0). Errors: "cannot check available
// space for path with interior nul byte: {}", "failed checking available space for {}: {}",
// "available space is too large to represent for {}".
kelvo::Result<uint64_t> filesystem_available_bytes_for_path(const std::filesystem::path& dir);

// Every tensor starts at a multiple of its element size (single-byte types always do). A dtype
// text the binding does not know is an error.
kelvo::Result<bool> safetensors_catalog_is_dtype_aligned(const kelvo_mlx::SafetensorsCatalog& catalog);

// Same data-section length, same tensors with equal name, dtype, shape and relative offsets.
bool safetensors_catalogs_have_same_payload(const kelvo_mlx::SafetensorsCatalog& a,
                                            const kelvo_mlx::SafetensorsCatalog& b);

kelvo::Result<MmapAlignedSourceIdentity> mmap_aligned_source_identity(const std::filesystem::path& path);

// True when the copy's "__metadata__" carries the identity as decimal strings.
kelvo::Result<bool> mmap_aligned_sidecar_matches_source_identity(
    const std::filesystem::path& sidecar, const MmapAlignedSourceIdentity& identity);

// consolidated.safetensors -> consolidated.aligned.safetensors; weights.bin ->
// weights.bin.aligned.safetensors. Error "invalid safetensors path for mmap alignment: {}".
kelvo::Result<std::filesystem::path> mmap_aligned_safetensors_sidecar_path(
    const std::filesystem::path& path);

// Fails with "insufficient free space for mmap-aligned safetensors sidecar {}: need at least
// {:.1} MB including 64.0 MB headroom, available {:.1} MB" unless required + 64 MiB are free.
kelvo::Status ensure_mmap_aligned_sidecar_space(const std::filesystem::path& destination,
                                               uint64_t required_bytes,
                                               const AvailableBytesProbe& probe = {});

// Writes the copy through a temporary file beside the destination (".{name}.tmp-{pid}"),
// synced and renamed into place; on any failure the temporary file is removed and the
// destination is left as it was. Information events: "darsk mmap weights creating aligned
// safetensors sidecar" (source, sidecar, sidecar_mb) once the space is checked, "darsk mmap
// weights installed aligned safetensors sidecar" (source, sidecar) after the rename.
kelvo::Status write_aligned_safetensors_header_copy(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination,
                                                   const kelvo_mlx::SafetensorsCatalog& source_catalog,
                                                   const MmapAlignedSourceIdentity& identity,
                                                   const AvailableBytesProbe& probe = {});

// The file to map without writing anything: the path itself when aligned, else a valid, fresh
// copy, else nothing. A missing, stale, foreign or broken copy gives nothing.
kelvo::Result<std::optional<std::filesystem::path>> existing_mmap_aligned_safetensors_path(
    const std::filesystem::path& path);

// Like the above, but writes (and validates) the copy when there is no valid one. Refuses the
// sharded index ("darsk mmap weights require a single safetensors shard, got index {}").
// Information events: "darsk mmap weights using dtype-aligned safetensors source" (path) for an
// aligned source, "darsk mmap weights reusing aligned safetensors sidecar" (source, sidecar) for
// a valid copy, else those of the writer.
kelvo::Result<std::filesystem::path> ensure_mmap_aligned_safetensors_path(
    const std::filesystem::path& path, const AvailableBytesProbe& probe = {});

// Nothing for a sharded index, else ensure_mmap_aligned_safetensors_path. Needs no runtime.
kelvo::Result<std::optional<std::filesystem::path>> prepare_mmap_weights_artifact(
    const std::filesystem::path& path);

}  // namespace mlx_voxtral_realtime::darsk_backend
