// The safetensors header catalog: the header of a weight file read and checked strictly
// against the file, without reading any tensor data, plus the eager whole-file loader.
//
// File layout (see safetensors_format.md): an unsigned 64-bit little-endian header length N,
// N bytes of JSON (one object), then the data section. A catalog is a plain value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvo_mlx/array.h"
#include "kelvo_mlx/dtype.h"
#include "kelvo_mlx/error.h"

namespace kelvo_mlx {

struct SafetensorsTensorInfo {
  std::string name;
  std::string dtype;  // as written
  std::vector<int64_t> shape;
  // Relative to the data section.
  uint64_t start = 0;
  uint64_t end = 0;
  // Positions in the file (relative + 8 + N).
  uint64_t absolute_start = 0;
  uint64_t absolute_end = 0;

  uint64_t byte_len() const { return end - start; }

  // Exact, case-sensitive: "BOOL", "U8".."U64", "I8".."I64", "F16", "F32", "F64", "BF16";
  // anything else fails with "SafetensorsTensorInfo::dtype_mlx".
  MlxResult<DType> dtype_mlx() const;
  // Fails with "SafetensorsTensorInfo::shape_i32" when a dimension exceeds i32.
  MlxResult<std::vector<int32_t>> shape_i32() const;

  bool operator==(const SafetensorsTensorInfo&) const = default;
};

// The three entries of one 4-bit affine matrix.
struct SafetensorsQ4TensorInfo {
  std::string name;
  SafetensorsTensorInfo weight;
  SafetensorsTensorInfo scales;
  SafetensorsTensorInfo biases;
  int64_t out_dim = 0;
  int64_t in_dim = 0;
  int64_t group_size = 0;
  int64_t bits = 4;
};

// The two entries of one MXFP8 matrix.
struct SafetensorsMxfp8TensorInfo {
  std::string name;
  SafetensorsTensorInfo weight;
  SafetensorsTensorInfo scales;
  int64_t out_dim = 0;
  int64_t in_dim = 0;
  int64_t group_size = 32;
  int64_t bits = 8;
};

struct SafetensorsCatalog {
  std::filesystem::path path;
  // Sorted by name (byte order, stable).
  std::vector<SafetensorsTensorInfo> tensors;
  // name -> position in `tensors`.
  std::map<std::string, size_t, std::less<>> index;
  uint64_t file_len = 0;
  uint64_t header_len = 0;
  uint64_t data_start = 0;

  // Reads the length and the header only, checking in this order: open (a regular file only,
  // opened without blocking; the cause is the error's detail), metadata, header length, header
  // overflow, truncated header and header too large (over 100,000,000 bytes; both before the
  // header buffer is allocated), header, json (the strict reader: a repeated name is refused;
  // the reader's message is the detail), tensor count (more than kelvo::kMaxModelTensors,
  // refused while parsing), root, then per entry tensor meta, dtype, shape, shape dim, negative
  // shape, offsets, offsets len, offset start, offset end, offset order, offset overflow, tensor
  // beyond file. Every failure is code -1 with the context "SafetensorsCatalog::load <check>".
  // Linear in the header's size.
  static MlxResult<SafetensorsCatalog> load(const std::filesystem::path& path);

  // nullptr when absent.
  const SafetensorsTensorInfo* find(std::string_view name) const;

  // "{name}.weight" (U32 [out, packed]), "{name}.scales" and "{name}.biases" (BF16
  // [out, in / group_size]) with exact byte lengths; in = packed * 8. Contexts
  // "SafetensorsCatalog::q4_tensor <check>"; the detail names the tensor and what it holds
  // ("m.scales is F32, expected BF16").
  MlxResult<SafetensorsQ4TensorInfo> q4_tensor(std::string_view name, int64_t group_size,
                                               int64_t bits) const;
  // "{name}.weight" (U32 [out, packed], packed a multiple of 8) and "{name}.scales" (U8
  // [out, packed / 8]); in = packed * 4; group size 32, bits 8.
  MlxResult<SafetensorsMxfp8TensorInfo> mxfp8_tensor(std::string_view name, int64_t group_size,
                                                     int64_t bits) const;
};

using SafetensorsMetadata = std::unordered_map<std::string, std::string>;

// Hands the whole file to MLX, which reads every tensor into memory. A path holding a NUL byte
// fails with "path_to_cstring"; MLX's failure with "mlx_load_safetensors".
MlxResult<std::pair<ArrayMap, SafetensorsMetadata>> load_safetensors(
    const std::filesystem::path& path, const Stream& stream);

}  // namespace kelvo_mlx
