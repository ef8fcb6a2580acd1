// A decoder layer of the draft model built from MLX's own graph operations (RMS norm, 4-bit
// quantized products, rotary embedding, attention), used as the oracle of the native decoder
// session by its tests and by the native-layer-probe tool.
//
// Computation is float32. With round_to_half every vector the native session stores between
// kernels (norm output, q/k/v, rotated q/k, attention output, projections, residual sums, gate,
// up, activation) is rounded to half precision at the same point, which is what a float16
// session computes: "float32 with each stored intermediate rounded to half".
//
// The layer keeps its own K/V history in logical order; token t attends to the last
// min(t + 1, max_tokens) tokens, as a ring cache written at t mod max_tokens does.
#pragma once

#include <mlx/array.h>
#include <mlx/stream.h>

#include <cstdint>
#include <vector>

namespace kelvo_mlx_sys {

struct ReferenceLayerShape {
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t hidden_dim = 0;
  int32_t ffn_dim = 0;
  int32_t max_tokens = 0;
};

// A 4-bit affine matrix made by MLX's quantize from random values; its scales and biases are
// float32 holding values exact in half precision, so float16 and float32 sessions use the same
// matrix.
struct ReferenceQ4Matrix {
  mlx::core::array weight = mlx::core::array(0u);  // uint32 [rows, in_dim / 8]
  mlx::core::array scales = mlx::core::array(0.0f);
  mlx::core::array biases = mlx::core::array(0.0f);
  int32_t rows = 0;
  int32_t in_dim = 0;
  int32_t group_size = 0;
};

// Random weights of one layer (norm weights and multiplier float32 [H], half-exact).
struct ReferenceLayerWeights {
  mlx::core::array attn_norm = mlx::core::array(0.0f);
  mlx::core::array ffn_norm = mlx::core::array(0.0f);
  mlx::core::array ffn_multiplier = mlx::core::array(0.0f);
  ReferenceQ4Matrix q, k, v, o, gate, up, down;
};

// Deterministic for a seed. Requires group_size to divide hidden_dim, ffn_dim and
// n_heads · head_dim, and MLX's quantize to accept it (32, 64 or 128).
ReferenceLayerWeights make_reference_layer_weights(const ReferenceLayerShape& shape,
                                                   int32_t group_size, uint32_t seed,
                                                   mlx::core::Stream stream);
ReferenceQ4Matrix make_reference_q4_matrix(int32_t rows, int32_t in_dim, int32_t group_size,
                                           uint32_t seed, mlx::core::Stream stream);
// Random float32 values in [lo, hi), optionally rounded through half.
std::vector<float> reference_random(size_t n, uint32_t seed, float lo, float hi, bool half_exact);

struct ReferenceLayerParams {
  float eps = 1e-5f;
  float rope_base = 10000.0f;
  float rope_scale = 1.0f;
  float attn_scale = 1.0f;
  bool round_to_half = false;
};

class ReferenceDecoderLayer {
 public:
  ReferenceDecoderLayer(const ReferenceLayerShape& shape, const ReferenceLayerWeights& weights,
                        const ReferenceLayerParams& params, mlx::core::Stream stream);

  // Attention half of token `position`: x + Wo·attn(norm(x)); appends the token's K and V.
  std::vector<float> attention_half(const std::vector<float>& x, int32_t position);
  // Feed-forward half from a hidden state: h + down(silu(gate(n)) · up(n)),
  // n = norm(h) · multiplier.
  std::vector<float> ffn_half(const std::vector<float>& h);
  // Feed-forward from a given normalised input `xn`, added to `residual`.
  std::vector<float> ffn_from_input(const std::vector<float>& xn,
                                    const std::vector<float>& residual);
  // Both halves.
  std::vector<float> step(const std::vector<float>& x, int32_t position);

  // RMS norm of `h` with `weight` (float32 [len]), rounded as the session stores it.
  std::vector<float> rms_norm(const std::vector<float>& h, const mlx::core::array& weight);
  // Float32 logits of a 4-bit matrix times `x`.
  std::vector<float> q4_logits(const std::vector<float>& x, const ReferenceQ4Matrix& m);

 private:
  mlx::core::array round(const mlx::core::array& a) const;
  mlx::core::array matvec(const mlx::core::array& x, const ReferenceQ4Matrix& m) const;
  mlx::core::array ffn_core(const mlx::core::array& xn) const;

  ReferenceLayerShape shape_;
  const ReferenceLayerWeights& weights_;
  ReferenceLayerParams params_;
  mlx::core::Stream stream_;
  std::vector<mlx::core::array> keys_;  // one [n_kv_heads, 1, head_dim] per token, in order
  std::vector<mlx::core::array> values_;
};

}  // namespace kelvo_mlx_sys
