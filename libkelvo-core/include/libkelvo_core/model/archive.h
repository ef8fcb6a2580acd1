// Unpacking a model archive (.tar.zst) into the extraction staging directory E. zstd decodes
// the stream, libarchive reads the tar format (ustar, GNU, pax), and our writer creates only
// directories and regular files, each opened beneath E (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or component by component with O_NOFOLLOW where the kernel lacks it):
//   - an entry whose path is absolute, has a ".." component or holds a NUL byte in any of its
//     header records fails the extraction before anything of that entry is written;
//   - symbolic and hard links, devices, FIFOs and sockets fail the extraction;
//   - modes are masked to 0755 (no setuid, setgid or sticky bits) and the process umask
//     applies; nothing is ever chmod-ed;
//   - the bytes written are counted: extraction stops before they pass the free space of E's
//     file system measured at the start, or `max_bytes` when given.
// Format: libkelvo-core/src/model/archive.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kelvo/result.h"

namespace libkelvo_core::model {

struct ExtractOptions {
  // Free bytes of E's file system; nullopt means unknown (no limit from it). Defaults to
  // resources::available_disk_bytes.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_space;
  // A ceiling on the bytes written, whatever the disk holds, and what it is (for the message).
  std::optional<uint64_t> max_bytes;
  std::string max_bytes_source = "the extraction ceiling";
  // false opens component by component with O_NOFOLLOW, as on kernels without openat2.
  bool use_openat2 = true;
};

// Errors: "failed opening {archive}", "failed decoding {archive}", "failed extracting {archive}"
// with the cause below. On failure E may hold what was written before it; the caller removes E.
kelvo::Status extract_model_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& extract_dir,
                                    const ExtractOptions& options = {});

// The same over an archive already open for reading from its current offset; `archive` only
// names it in messages. The descriptor stays the caller's.
kelvo::Status extract_model_archive_fd(int archive_fd, const std::filesystem::path& archive,
                                       const std::filesystem::path& extract_dir,
                                       const ExtractOptions& options = {});

}  // namespace libkelvo_core::model
