// File-tree helpers of the model store. Removal never follows a symbolic link: a link is
// unlinked, never its target, also when an entry is swapped for a link during the walk
// (every step is relative to an open directory and opens subdirectories with O_NOFOLLOW).
#pragma once

#include <cstdint>
#include <filesystem>

#include "kelvo/result.h"

namespace libkelvo_core {

// Total size of the regular files below `path`; links are not followed, unreadable entries
// are skipped, the sum saturates; 0 when the path cannot be listed.
uint64_t directory_size_bytes(const std::filesystem::path& path);

namespace model {

// A directory (not followed through a link) is removed with its whole tree; anything else is
// unlinked. The error is the bare OS error of the step that failed.
kelvo::Status remove_path(const std::filesystem::path& path);

// Same, for the entry `name` of the open directory `dir_fd`; `shown` is its path in messages
// (a tree deeper than 256 levels is refused, naming the directory where the limit was met).
kelvo::Status remove_path_at(int dir_fd, const char* name, const std::filesystem::path& shown = {});

// Creates `path` and its missing ancestors (mode 0o777 before the umask). Bare OS error.
kelvo::Status create_dir_all(const std::filesystem::path& path);

}  // namespace model
}  // namespace libkelvo_core
