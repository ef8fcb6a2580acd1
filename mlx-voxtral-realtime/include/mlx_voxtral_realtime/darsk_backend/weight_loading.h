// Eager loading of the draft model's weights into memory (the path used when the weights are
// not memory-mapped): one safetensors file, or every shard a sharded index names.
#pragma once

#include <filesystem>

#include "kelvo/result.h"
#include "kelvo_mlx/array.h"

namespace mlx_voxtral_realtime::darsk_backend {

// A single file is handed to MLX whole. For model.safetensors.index.json every distinct shard of
// `weight_map` is loaded and the tensors are merged; every tensor the index names must be in the
// shard it names ("tensor {} of {} is missing from shard {}"), and no tensor may come from two
// shards ("tensor {} appears in shards {} and {}"). Errors name the file ("failed loading
// safetensors file {}: {}", "failed loading safetensors shard {}: {}").
kelvo::Result<kelvo_mlx::ArrayMap> load_weight_arrays(const std::filesystem::path& path,
                                                      const kelvo_mlx::Stream& stream);

}  // namespace mlx_voxtral_realtime::darsk_backend
