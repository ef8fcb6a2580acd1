// Unpacking a model archive (.tar.zst) into the extraction staging directory E. The tar stream
// is read by our own writer, which only ever creates directories and regular files under E:
//   - ".." components make the entry skipped; a leading "/" is dropped (kept inside E);
//   - symbolic and hard links, devices, FIFOs and unknown entry kinds fail the extraction;
//   - modes are masked to 0755 (no setuid, setgid or sticky bits), owner keeps read/write;
//   - nothing is followed through a link (every step is relative to an open directory);
//   - the bytes written are counted against the free space of E's file system measured at
//     the start, so extraction stops before it fills the disk.
// Supports ustar, GNU long names ('L') and pax path/size records ('x'). Format:
// libkelvo-core/src/model/archive.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "kelvo/result.h"

namespace libkelvo_core::model {

struct ExtractOptions {
  // Free bytes of E's file system; nullopt means unknown (no limit). Defaults to
  // resources::available_disk_bytes.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_space;
};

// Errors: "failed opening {archive}", "failed decoding {archive}", "failed extracting {archive}"
// with the cause below.
kelvo::Status extract_model_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& extract_dir,
                                    const ExtractOptions& options = {});

// The same over an archive already open for reading from its current offset; `archive` only
// names it in messages. The descriptor stays the caller's.
kelvo::Status extract_model_archive_fd(int archive_fd, const std::filesystem::path& archive,
                                       const std::filesystem::path& extract_dir,
                                       const ExtractOptions& options = {});

}  // namespace libkelvo_core::model
