/*
 * Loads model weights into one map from tensor name to array, from either a single safetensors
 * file or a sharded index. For an index, the tensor names are grouped by shard, each shard is
 * loaded once and checked against the index, and its arrays are merged. The first failure ends the
 * load, so no partial map is returned.
 */
#include "mlx_voxtral_realtime/darsk_backend/weight_loading.h"

#include <map>
#include <set>
#include <unordered_map>

#include "darsk_backend/safetensors_header.h"
#include "json_decode.h"
#include "kelvo_mlx/safetensors.h"
#include "mlx_voxtral_realtime/darsk_backend/weight_format.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

namespace fs = std::filesystem;
using mlx_voxtral_realtime::detail::display_path;

kelvo::Result<kelvo_mlx::ArrayMap> load_one(const fs::path& path, const kelvo_mlx::Stream& stream) {
  auto loaded = kelvo_mlx::load_safetensors(path, stream);
  if (!loaded.ok()) return loaded.error().to_error();
  return std::move(loaded->first);
}

}  // namespace

kelvo::Result<kelvo_mlx::ArrayMap> load_weight_arrays(const fs::path& path, const kelvo_mlx::Stream& stream) {
  if (!names_sharded_index(path)) {
    auto loaded = load_one(path, stream);
    if (!loaded.ok()) {
      return kelvo::Error::msg("failed loading safetensors file " + display_path(path) + ": " +
                               loaded.error().to_string());
    }
    return loaded;
  }

  KELVO_ASSIGN_OR_RETURN(auto entries, detail::read_sharded_index_entries(path));
  // The ordered map visits shards by name, so with several bad shards the same one is reported on
  // each run.
  std::map<std::string, std::vector<std::string>> by_shard;
  for (const auto& [tensor, shard] : entries) by_shard[shard].push_back(tensor);

  std::unordered_map<std::string, mlx::core::array> merged;
  std::unordered_map<std::string, std::string> origin;
  for (const auto& [shard, tensors] : by_shard) {
    // Shard names are resolved against the folder of the index, not the working directory.
    const fs::path shard_path = path.parent_path() / shard;
    auto loaded = load_one(shard_path, stream);
    if (!loaded.ok()) {
      return kelvo::Error::msg("failed loading safetensors shard " + display_path(shard_path) + ": " +
                               loaded.error().to_string());
    }
    // Every tensor the index assigns to this shard must be in it, otherwise the merged map would
    // silently lack weights.
    for (const std::string& tensor : tensors) {
      if (loaded->raw().find(tensor) == loaded->raw().end()) {
        return kelvo::Error::msg("tensor " + tensor + " of " + display_path(path) + " is missing from shard " + shard);
      }
    }
    // Merges all arrays of the shard, including those the index does not list. A name found in two
    // shards is therefore an error even if the index mentions it once; origin remembers the first
    // shard for the message.
    for (const auto& [name, array] : loaded->raw()) {
      auto [it, inserted] = origin.emplace(name, shard);
      if (!inserted) {
        return kelvo::Error::msg("tensor " + name + " appears in shards " + it->second + " and " + shard);
      }
      merged.emplace(name, array);
    }
  }
  return kelvo_mlx::ArrayMap(std::move(merged));
}

}  // namespace mlx_voxtral_realtime::darsk_backend
