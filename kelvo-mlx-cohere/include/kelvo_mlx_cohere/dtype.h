// Element types of the refined model's tensors and their safetensors texts. The MLX codes of
// each type come with the array layer.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo_mlx_cohere {

enum class DType { U32, I32, F16, F32, BF16 };

// "U32", "I32", "F16", "F32", "BF16".
std::string_view dtype_text(DType dtype);

// Bytes per element: 4, 4, 2, 4, 2.
size_t dtype_size(DType dtype);

// F16, F32 and BF16.
bool dtype_is_float(DType dtype);

}  // namespace kelvo_mlx_cohere
