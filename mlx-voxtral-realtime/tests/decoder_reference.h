// A plain decoder in double precision, the oracle of the MLX-graph decoder: weights read and
// dequantised straight from the safetensors bytes (4-bit affine, BF16 scales, biases and dense
// tensors), then loops: embedding plus audio row, RMS norm, grouped-query attention with
// traditional RoPE over the whole head and an optional sliding window, the delay multiplier,
// SwiGLU, the final norm and the tied head. Every call recomputes the whole sequence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/result.h"

namespace draft_test {

struct ReferenceDims {
  int dim = 0;
  int layers = 0;
  int n_heads = 0;
  int n_kv_heads = 0;
  int head_dim = 0;
  int hidden = 0;
  int vocab = 0;
  int group_size = 0;
  double rope_theta = 1000000.0;
};

class DecoderReference {
 public:
  using Row = std::vector<double>;

  static kelvo::Result<DecoderReference> load(const std::filesystem::path& weights,
                                              const ReferenceDims& dims);

  // Embedding row of `token` plus `audio` when given (width dim).
  Row input_row(int32_t token, const float* audio) const;

  // Logits of every row of a causal pass over `inputs` at positions 0, 1, ...; with a window w
  // each query sees the keys of its own and the w - 1 preceding positions.
  std::vector<Row> logits(const std::vector<Row>& inputs, uint64_t delay_tokens,
                          std::optional<uint64_t> window = std::nullopt) const;

  static int32_t argmax(const Row& logits);

  const ReferenceDims& dims() const { return dims_; }

 private:
  struct Dense {
    int rows = 0;
    int cols = 0;
    std::vector<double> v;  // row-major
  };

  const Dense* find(const std::string& name) const;
  Row ada_multiplier(int layer, uint64_t delay_tokens) const;

  ReferenceDims dims_;
  std::map<std::string, Dense> tensors_;  // quantized matrices under their base name
};

}  // namespace draft_test
