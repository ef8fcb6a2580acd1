/*
 * Decides which of two tensor naming schemes a set of weights uses, working from the tensor names
 * rather than the array data. The names come from a sharded index when the path has the index's
 * file name, otherwise from the header of a single safetensors file. The summary function gathers
 * those names, classifies them by prefix and returns the verdict with a count and a short sorted
 * sample.
 */
#include "mlx_voxtral_realtime/darsk_backend/weight_format.h"

#include <algorithm>

#include "darsk_backend/safetensors_header.h"
#include "json_decode.h"
#include "kelvo/utf8.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

constexpr std::string_view kMistralPrefixes[] = {"tok_embeddings.", "layers.0.attention.",
                                                 "whisper_encoder."};
constexpr std::string_view kConvertedPrefixes[] = {
    "language_model.",         "encoder.conv",
    "adapter.",                "decoder.tok_embeddings.",
    "decoder.layers.0.attention.", "encoder.transformer_layers.0.attention.",
    "encoder.conv_layers_0_conv."};

bool has_any_prefix(std::string_view name, std::span<const std::string_view> prefixes) {
  // Matching at the start of the name keeps the two schemes apart: decoder.tok_embeddings.weight
  // contains the Mistral prefix tok_embeddings. but does not begin with it.
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

}  // namespace

std::string_view weight_format_text(DraftWeightFormat format) {
  return format == DraftWeightFormat::OriginalMistral ? "original_mistral" : "converted_tessil";
}

std::string_view weight_format_text(std::optional<DraftWeightFormat> format) {
  return format ? weight_format_text(*format) : "unknown";
}

bool names_sharded_index(const std::filesystem::path& path) {
  // Compares the last path component only; the file is not opened and need not exist.
  return path.filename().native() == kShardedIndexFileName;
}

std::optional<DraftWeightFormat> infer_weight_format_from_keys(
    std::span<const std::string> tensor_names) {
  bool mistral = false;
  bool converted = false;
  for (const std::string& name : tensor_names) {
    mistral = mistral || has_any_prefix(name, kMistralPrefixes);
    converted = converted || has_any_prefix(name, kConvertedPrefixes);
  }
  // One matching name settles a scheme, but names from both are ambiguous and give nullopt, as do
  // an empty list and names that match neither table.
  if (mistral && !converted) return DraftWeightFormat::OriginalMistral;
  if (converted && !mistral) return DraftWeightFormat::ConvertedTessil;
  return std::nullopt;
}

kelvo::Result<std::vector<std::string>> read_safetensors_tensor_keys(
    const std::filesystem::path& path) {
  if (names_sharded_index(path)) {
    // The index already lists the tensor names, so no shard is opened here.
    KELVO_ASSIGN_OR_RETURN(auto entries, detail::read_sharded_index_entries(path));
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (auto& [tensor, shard] : entries) keys.push_back(std::move(tensor));
    return keys;
  }
  auto fd = detail::open_regular_read(path);
  if (!fd.ok()) {
    return kelvo::Error::msg("failed opening safetensors file " +
                             mlx_voxtral_realtime::detail::display_path(path) + ": " +
                             fd.error().to_string());
  }
  KELVO_ASSIGN_OR_RETURN(detail::HeaderObject header,
                         detail::read_safetensors_header_object(fd->get(), path));
  std::vector<std::string> keys;
  keys.reserve(header.object.size());
  for (auto it = header.object.begin(); it != header.object.end(); ++it) {
    // The safetensors format reserves this header key for free-form metadata; keeping it would
    // make the tensor count one too high.
    if (it.key() != "__metadata__") keys.push_back(it.key());
  }
  return keys;
}

kelvo::Result<SafetensorsHeaderSummary> read_safetensors_header_summary(
    const std::filesystem::path& path) {
  KELVO_ASSIGN_OR_RETURN(std::vector<std::string> names, read_safetensors_tensor_keys(path));
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  SafetensorsHeaderSummary summary;
  // Classify and count before the resize below drops names: 300 tensors give a count of 300 and a
  // sample of 8, while 3 give 3 and 3.
  summary.weight_format = infer_weight_format_from_keys(names);
  summary.tensor_count = names.size();
  names.resize(std::min<size_t>(names.size(), 8));
  summary.sample_tensor_names = std::move(names);
  return summary;
}

}  // namespace mlx_voxtral_realtime::darsk_backend
