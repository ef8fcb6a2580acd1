// A 1-D convolution without padding (the audio encoder's stem) as a product on the panel kernel
// (kernels/panel_gemm.h): output frame t reads input frames t * stride .. t * stride + K - 1,
// which side by side are one row of K * C values; weight row o ([K, C] flattened) is one panel
// row. Each output element is that row's panel product: its bits depend only on its own frame
// and channel, so they are the same for any thread count and any blocking.
#pragma once

#include <mlx/array.h>
#include <mlx/stream.h>

#include <cstdint>

#include "kelvo_mlx_sys/q4_affine.h"

namespace kelvo_mlx_sys {

// x float32 [length, channels] row-contiguous; w [out_channels, kernel, channels] in `w_type`
// (F32, F16 or BF16); out float32 [frames, out_channels], frames = (length - kernel) / stride + 1.
struct Conv1dProductArgs {
  const float* x = nullptr;
  int64_t length = 0, channels = 0;
  const void* w = nullptr;
  ScaleType w_type = ScaleType::F32;
  int64_t out_channels = 0, kernel = 0, stride = 1;
  float* out = nullptr;
};

// Frames of output for these sizes (0 when the input is shorter than the kernel).
int64_t conv1d_product_frames(int64_t length, int64_t kernel, int64_t stride);

// On the best panel kernel for this CPU (portable under KELVO_MLX_FORCE_REFERENCE=1) and
// `n_threads` threads (0: the device's default); with `reference` on the plain scalar panel
// kernel. Same bits either way.
void conv1d_product(const Conv1dProductArgs& a, int n_threads = 0, bool reference = false);

// The MLX graph node: x [1, L, C] (any float type, computed in float32), weight [O, K, C] in
// float32, float16 or bfloat16, stride >= 1: float32 [1, frames, O], as MLX's conv1d with no
// padding, dilation 1 and one group. A misfit throws std::invalid_argument before any node is
// made.
mlx::core::array conv1d_product_node(const mlx::core::array& x, const mlx::core::array& weight, int stride,
                                     mlx::core::Stream stream);

// How many times the node has been evaluated in this process.
uint64_t conv1d_product_eval_count();

}  // namespace kelvo_mlx_sys
