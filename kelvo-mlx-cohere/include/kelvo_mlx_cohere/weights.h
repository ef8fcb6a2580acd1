// The refined model's safetensors catalog: the header of its one weight file read and checked
// against the file (names, element types, shapes, byte ranges) without touching tensor data.
// The byte layout is described in src/safetensors_format.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/dtype.h"

namespace kelvo_mlx_cohere::weights {

// The largest header read: a real checkpoint's header of some 2,500 tensors is about 300 KB.
inline constexpr uint64_t kMaxHeaderBytes = uint64_t{16} << 20;

// "U32", "I32", "F16", "F32", "BF16" (exact, case-sensitive); anything else fails
// "unsupported safetensors dtype {text}".
kelvo::Result<DType> parse_dtype(std::string_view text);

struct TensorInfo {
  std::string name;
  std::vector<int32_t> shape;  // each dimension 0 .. 2^31 - 1
  uint64_t offset = 0;         // absolute: the tensor's first byte in the file
  uint64_t byte_length = 0;    // element count x element size
  DType dtype = DType::F32;
};

class SafetensorsCatalog {
 public:
  // Reads the 8-byte header length and the header only. Checks, in order: open ("cannot open
  // safetensors {path}", also around "is a FIFO, not a regular file"), the length read (the OS
  // error, "failed to fill whole buffer" for a short file), "safetensors header length
  // overflow", "safetensors header exceeds file length", a header above kMaxHeaderBytes (all
  // before any header buffer is made), the JSON reader's error, "__metadata__", each tensor entry
  // in header order, then the layout: every tensor aligned to its elements, no two overlapping,
  // no bytes after the last (the messages are in src/safetensors_format.md).
  static kelvo::Result<SafetensorsCatalog> load(const std::filesystem::path& path);

  // The same checks on a whole file held in memory (the fuzzing entry); `path` only names it.
  static kelvo::Result<SafetensorsCatalog> from_bytes(std::string_view file_bytes,
                                                      const std::filesystem::path& path = "memory");

  // The tensor of exactly that name, or nullptr.
  const TensorInfo* tensor(std::string_view name) const;

  const std::filesystem::path& path() const { return path_; }
  // Sorted by name compared as byte strings (a, a.b, a.b.c).
  const std::vector<TensorInfo>& tensors() const { return tensors_; }

 private:
  // Steps after the header text is in hand.
  static kelvo::Result<SafetensorsCatalog> parse_header(const std::filesystem::path& path,
                                                        std::string_view header, uint64_t data_start,
                                                        uint64_t file_length);

  std::filesystem::path path_;
  std::vector<TensorInfo> tensors_;
  std::unordered_map<std::string, size_t> index_;
};

// Step shared by every reader of the 8-byte header length N: "safetensors header length
// overflow" when N + 8 does not fit in 64 bits, "safetensors header exceeds file length" when
// the file cannot hold N + 8 bytes, "safetensors header of {N} bytes is larger than the
// {kMaxHeaderBytes} a header may have".
kelvo::Status check_header_length(uint64_t header_length, uint64_t file_length);

}  // namespace kelvo_mlx_cohere::weights
