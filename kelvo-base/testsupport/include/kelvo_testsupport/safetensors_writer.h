// Writes safetensors files for the tests of every layer: the tiny draft and refined models and
// the readers' malformed-file cases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/result.h"

namespace kelvo_testsupport {

struct TensorData {
  std::string name;
  std::string dtype;  // "U32", "BF16", "U8", "F32", ...
  std::vector<int64_t> shape;
  std::string bytes;  // row-major element bytes, little-endian
};

struct SafetensorsWriteOptions {
  SafetensorsWriteOptions() = default;
  SafetensorsWriteOptions(bool misaligned_data, std::map<std::string, std::string> metadata_entries)
      : misaligned(misaligned_data), metadata(std::move(metadata_entries)) {}

  // The data section starts at an odd offset, so no multi-byte tensor is element-aligned.
  bool misaligned = false;
  std::map<std::string, std::string> metadata;  // written as "__metadata__" when not empty
  // The data start (8 + header length) is padded to a multiple of this (ignored when misaligned).
  uint64_t data_start_alignment = 8;
  // When set, the header is padded with spaces to exactly this length (the JSON must fit).
  std::optional<uint64_t> header_length;
  // Written in place of the computed [start, end] of the named tensors; the data stay as laid out.
  std::map<std::string, std::pair<uint64_t, uint64_t>> data_offsets;
};

// Writes the file: tensors ordered by element size (largest first) then name, contiguous; the
// header padded with spaces as the options say. The data are streamed tensor by tensor.
kelvo::Status write_safetensors(const std::filesystem::path& path,
                                const std::vector<TensorData>& tensors,
                                const SafetensorsWriteOptions& options = {});

// The header length N `write_safetensors` would write.
kelvo::Result<uint64_t> safetensors_header_length(const std::vector<TensorData>& tensors,
                                                  const SafetensorsWriteOptions& options = {});

// float -> bfloat16 bits, round to nearest even.
uint16_t float_to_bf16(float value);

}  // namespace kelvo_testsupport
