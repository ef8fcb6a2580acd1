// Caps on what a refined model folder's whole-file reads may take. The folder may hold anything:
// files are read through kelvo::read_regular_file / open_regular_read, which refuse a FIFO, a
// device or a directory without blocking in open, and a file larger than its cap before reading.
#pragma once

#include <cstdint>

namespace kelvo_mlx_cohere::detail {

// The most a configuration file may hold (config.json is a few kilobytes).
inline constexpr uint64_t kMaxConfigBytes = uint64_t{1} << 20;
// The most tokenizer_config.json and tokenizer.model may hold (hundreds of kilobytes in a real
// checkpoint).
inline constexpr uint64_t kMaxTokenizerBytes = uint64_t{16} << 20;

}  // namespace kelvo_mlx_cohere::detail
