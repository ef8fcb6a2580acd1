// Products of host float32 matrices on the native pool with the bits MLX's CPU matmul gives
// them (kelvo_mlx_sys/sequential_product.h): for a caller that holds its operands in host
// memory and wants MLX's result without a graph, a copy into arrays and MLX's single thread.
#pragma once

#include <cstdint>
#include <span>

#include "kelvo/result.h"

namespace kelvo_mlx {

// c [m, n] = a [m, k] b [k, n], row-contiguous. Spans of other sizes: the error
// "host_matmul_f32 shape".
kelvo::Status host_matmul_f32(std::span<const float> a, std::span<const float> b, std::span<float> c, int64_t m,
                              int64_t k, int64_t n);

}  // namespace kelvo_mlx
