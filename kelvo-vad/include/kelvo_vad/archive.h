// The detector's weight archive: a safetensors blob of little-endian f32 tensors. The built-in
// blob is embedded in the executable; an Archive is a parsed view that lives for one detector
// construction and borrows the blob's data. See weights_format.md for the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/result.h"

namespace kelvo_vad {

// Sizes of the built-in blob, fixed when the executable is built.
inline constexpr size_t kBuiltInBlobBytes = 1239748;
inline constexpr size_t kBuiltInHeaderBytes = 1208;
inline constexpr size_t kBuiltInDataBytes = 1238532;

// The built-in weights, exactly the bytes of silero_vad_16k.safetensors.
std::span<const uint8_t> built_in_weights();

struct Tensor {
  std::vector<float> values;
  std::vector<uint64_t> shape;
};

struct Archive {
  kelvo::Json header;
  std::span<const uint8_t> data;  // borrowed from the blob given to parse()

  // Parses a safetensors blob: u64 little-endian header length, the JSON header, the data block.
  // `blob` must outlive the Archive.
  static kelvo::Result<Archive> parse(std::span<const uint8_t> blob);

  // The built-in blob, parsed.
  static kelvo::Result<Archive> built_in() { return parse(built_in_weights()); }

  // Fetches and checks one tensor (the checks and their messages are listed in archive.cpp).
  kelvo::Result<Tensor> tensor(std::string_view name) const;
};

// Archive::tensor, then the shape must equal `expected_shape` exactly; else
// "tensor {name} has an unexpected shape". Returns the values.
kelvo::Result<std::vector<float>> tensor_values(const Archive& archive, std::string_view name,
                                                std::span<const uint64_t> expected_shape);
inline kelvo::Result<std::vector<float>> tensor_values(
    const Archive& archive, std::string_view name, std::initializer_list<uint64_t> shape) {
  return tensor_values(archive, name, std::span<const uint64_t>(shape.begin(), shape.size()));
}

}  // namespace kelvo_vad
