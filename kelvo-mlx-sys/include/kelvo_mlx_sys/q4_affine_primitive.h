// The 4-bit affine product as an MLX custom primitive: a lazy graph node whose CPU evaluation
// runs the native kernel (q4_affine.h) on the device's pool instead of MLX's own
// single-threaded quantized kernel.
#pragma once

#include <cstdint>
#include <vector>

#include <mlx/array.h>
#include <mlx/stream.h>

namespace kelvo_mlx_sys {

// x [..., in] times the transposed 4-bit affine matrix (w uint32 [out, in / 8], scales and
// biases [out, in / group_size] in float32, float16 or bfloat16): [..., out]. Computes in float32
// and returns MLX's type for the same quantized_matmul (the promotion of x's and the scales'
// types). Shapes and types are checked here, before any node is made, and a misfit throws
// std::invalid_argument (never later inside MLX's worker thread).
mlx::core::array q4_affine_matmul_node(const mlx::core::array& x, const mlx::core::array& w,
                                       const mlx::core::array& scales,
                                       const mlx::core::array& biases, int group_size,
                                       mlx::core::Stream stream);

// One 4-bit affine matrix of q4_affine_matmul_parts_node.
struct Q4AffineNodeMatrix {
  mlx::core::array w, scales, biases;
};

// x times each of 1 to 4 transposed matrices of one group size, as q4_affine_matmul_node would
// give each (the same bits), computed by one node whose evaluation lays x out once and runs all
// the products as one job on the pool (a layer's q/k/v or gate/up projections). Misfits throw
// std::invalid_argument as q4_affine_matmul_node's do.
std::vector<mlx::core::array> q4_affine_matmul_parts_node(const mlx::core::array& x,
                                                          const std::vector<Q4AffineNodeMatrix>& matrices,
                                                          int group_size, mlx::core::Stream stream);

// silu(x W_gate^T) * (x W_up^T) for a float32 x: float32 [..., out], the bits of the two
// products (q4_affine_matmul_node; float32 with any parameter type) followed by swiglu_node, from
// one node and one pool job. Misfits (also a non-float32 x, or gate and up of different widths)
// throw std::invalid_argument.
mlx::core::array q4_gate_up_swiglu_node(const mlx::core::array& x, const Q4AffineNodeMatrix& gate,
                                        const Q4AffineNodeMatrix& up, int group_size,
                                        mlx::core::Stream stream);

// How many times the primitives have been evaluated in this process (tests use it to prove that
// a product went through the native kernel).
uint64_t q4_affine_primitive_eval_count();
// How many times the gate/up node with its SwiGLU has been evaluated.
uint64_t q4_gate_up_swiglu_eval_count();

}  // namespace kelvo_mlx_sys
