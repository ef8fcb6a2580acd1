// The refined model's products as MLX custom primitives: lazy graph nodes whose CPU evaluation
// runs the native kernels (q6_affine.h, half_dense.h) on the device's pool instead of MLX's own
// single-threaded kernels. Shapes and types are checked here, before any node is made, and a
// misfit throws std::invalid_argument (never later inside MLX's worker thread).
#pragma once

#include <mlx/array.h>
#include <mlx/stream.h>

#include <cstdint>

namespace kelvo_mlx_sys {

// x [..., in] times the transposed 6-bit affine matrix (w uint32 [out, in * 3 / 16], scales and
// biases [out, in / group_size] in float32, float16 or bfloat16): [..., out]. Computes in float32
// and returns MLX's type for the same quantized_matmul (the promotion of x's and the scales'
// types).
mlx::core::array q6_affine_matmul_node(const mlx::core::array& x, const mlx::core::array& w,
                                       const mlx::core::array& scales, const mlx::core::array& biases,
                                       int group_size, mlx::core::Stream stream);

// x [..., in] times the transposed dense matrix w [out, in] of float16 or bfloat16, read in
// place (no float32 copy of the weights): [..., out]. Computes in float32 and returns the
// promotion of x's and w's types, as MLX's matmul would.
mlx::core::array half_dense_matmul_node(const mlx::core::array& x, const mlx::core::array& w,
                                        mlx::core::Stream stream);

// How many times each primitive has been evaluated in this process (tests use them to prove
// that a product went through the native kernels).
uint64_t q6_affine_primitive_eval_count();
uint64_t half_dense_primitive_eval_count();

}  // namespace kelvo_mlx_sys
