// An MLX array over memory the caller provides (memory-mapped weights), read in place without a
// copy. Shared by the draft binding and the refined model's array layer.
#pragma once

#include <mlx/array.h>

#include <functional>

namespace kelvo_mlx_sys {

// `deleter(data)` runs once MLX no longer needs the memory (after the last array and graph node
// referring to it is gone). Requires: `data` holds the row-major elements of `shape`, stays valid
// and unchanged until the deleter runs, is aligned to the element size, and the 8 bytes before it
// are readable memory (MLX's allocator may read them as a block header; inside a mapped
// safetensors file they always are). Should MLX's allocator layout ever differ, the data is
// copied instead. Throws what MLX throws; the deleter then has not run.
mlx::core::array external_array(void* data, const mlx::core::Shape& shape, mlx::core::Dtype dtype,
                                std::function<void(void*)> deleter);

}  // namespace kelvo_mlx_sys
