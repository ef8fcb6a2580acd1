// Opening the files of a refined model folder, which may hold anything: only regular files are
// read (a FIFO, a device or a directory is refused without blocking in open), and a whole-file
// read stops at a size the file can legitimately have. Errors are the bare cause; callers put
// the path in context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kelvo/file_io.h"
#include "kelvo/result.h"

namespace kelvo_mlx_cohere::detail {

// The most a configuration file may hold (config.json is a few kilobytes).
inline constexpr uint64_t kMaxConfigBytes = uint64_t{1} << 20;
// The most tokenizer_config.json and tokenizer.model may hold (hundreds of kilobytes in a real
// checkpoint).
inline constexpr uint64_t kMaxTokenizerBytes = uint64_t{16} << 20;

// Opens `path` read-only. O_NONBLOCK keeps open from waiting for a FIFO's writer; anything but a
// regular file is then refused ("not a regular file: a FIFO"), and the flag is cleared again.
kelvo::Result<kelvo::Fd> open_regular_file(const std::filesystem::path& path);

// The whole regular file; more than `max_bytes` is refused before anything is read ("the file
// is {n} bytes, more than the {max_bytes} it may hold").
kelvo::Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

}  // namespace kelvo_mlx_cohere::detail
