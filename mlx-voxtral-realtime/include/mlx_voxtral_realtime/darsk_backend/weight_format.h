// Tensor-name facts of the draft model's weight files: the header summary of a safetensors
// file or sharded index, and the tensor-name layout the names follow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/result.h"

namespace mlx_voxtral_realtime::darsk_backend {

// The tensor-name layout: Mistral's own ("original_mistral") or the converted one
// ("converted_tessil").
enum class DraftWeightFormat { OriginalMistral, ConvertedTessil };

std::string_view weight_format_text(DraftWeightFormat format);
// "unknown" for an undecided layout.
std::string_view weight_format_text(std::optional<DraftWeightFormat> format);

struct SafetensorsHeaderSummary {
  // The first eight tensor names in ascending byte order.
  std::vector<std::string> sample_tensor_names;
  // All tensor names of the file or index.
  uint64_t tensor_count = 0;
  std::optional<DraftWeightFormat> weight_format;

  bool operator==(const SafetensorsHeaderSummary&) const = default;
};

inline constexpr std::string_view kShardedIndexFileName = "model.safetensors.index.json";

// True when the last component is exactly "model.safetensors.index.json".
bool names_sharded_index(const std::filesystem::path& path);

// The layout the names follow; nothing when both kinds of marker or neither occur.
std::optional<DraftWeightFormat> infer_weight_format_from_keys(
    std::span<const std::string> tensor_names);

// The tensor names of a single safetensors file (its header only) or of a sharded index (the
// keys of `weight_map`; a missing `weight_map` counts as empty). Errors name the file:
// "failed opening safetensors file {}: {}", "failed reading safetensors header length {}: {}",
// "failed reading safetensors header {}: {}", "failed parsing safetensors header {}: {}",
// "failed reading sharded safetensors index {}: {}", "failed parsing sharded safetensors
// index {}: {}". The header length is checked against the file before anything is allocated.
kelvo::Result<std::vector<std::string>> read_safetensors_tensor_keys(
    const std::filesystem::path& path);

kelvo::Result<SafetensorsHeaderSummary> read_safetensors_header_summary(
    const std::filesystem::path& path);

}  // namespace mlx_voxtral_realtime::darsk_backend
