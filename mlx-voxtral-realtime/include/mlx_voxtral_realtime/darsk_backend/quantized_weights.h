// The draft model's quantised matrices as the runtime uses them: 4-bit affine (group size from
// the model configuration) or MXFP8 (group 32, no biases), with their widths, and the three
// operations the model runs on them.
//
// A record owns MLX handles; clone() gives another record sharing the same arrays (no tensor
// data is copied). Used by one thread at a time, like the runtime that loads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx/array.h"
#include "kelvo_mlx/quantized.h"

namespace mlx_voxtral_realtime::darsk_backend {

using QuantizedWeightMatrix = std::variant<kelvo_mlx::QuantizedMatrix, kelvo_mlx::Mxfp8Matrix>;

// Another handle on each array of the matrix.
kelvo::Result<QuantizedWeightMatrix> clone_matrix(const QuantizedWeightMatrix& matrix);

struct RuntimeQuantizedLinearWeight {
  QuantizedWeightMatrix matrix;
  int32_t in_dim = 0;
  int32_t out_dim = 0;

  kelvo::Result<RuntimeQuantizedLinearWeight> clone() const;

  // x [..., in_dim] times the transposed matrix: [..., out_dim]. 4-bit affine runs on the
  // native multi-threaded kernel. The record's parameters are checked first
  // ("Array::quantized_matmul_q4_affine params", "Array::quantized_matmul_mxfp8 params"), then
  // x's last axis against in_dim (context "mlx_quantized_matmul").
  kelvo::Result<kelvo_mlx::Array> project(const kelvo_mlx::Array& x,
                                          const kelvo_mlx::Stream& stream) const;
};

struct RuntimeQuantizedEmbeddingWeight {
  QuantizedWeightMatrix matrix;
  int32_t vocab_size = 0;
  int32_t dim = 0;
  int32_t group_size = 0;
  int32_t bits = 0;

  kelvo::Result<RuntimeQuantizedEmbeddingWeight> clone() const;

  // The dequantised rows of `ids`: [ids, dim]. "token id out of range: {}" for the first id
  // outside 0..vocab_size-1.
  kelvo::Result<kelvo_mlx::Array> lookup(const std::vector<int32_t>& ids,
                                         const kelvo_mlx::Stream& stream) const;

  // The embedding of the token held in `token` (one int32 on the device) plus audio row
  // `position` when the audio matrix holds it: [1, dim]. The token is never read back to the
  // host; callers pass only ids of the decoder's own argmax.
  kelvo::Result<kelvo_mlx::Array> lookup_gpu_token_with_audio_row(const kelvo_mlx::Array& token,
                                                                  const kelvo_mlx::Array& audio,
                                                                  uint64_t position,
                                                                  const kelvo_mlx::Stream& stream) const;
};

// The weight map's "{N}.weight", "{N}.scales", "{N}.biases", in this order; the first missing
// fails with "missing packed weight for {}", "missing scales for {}", "missing biases for {}".
struct Q4AffineParts {
  kelvo_mlx::Array weight;
  kelvo_mlx::Array scales;
  kelvo_mlx::Array biases;
};
kelvo::Result<Q4AffineParts> load_q4_affine_parts(const kelvo_mlx::ArrayMap& weights,
                                                  std::string_view name);

// "{N}.weight" and "{N}.scales"; "{N}.biases" must be absent ("unexpected MXFP8 biases for {}").
struct Mxfp8Parts {
  kelvo_mlx::Array weight;
  kelvo_mlx::Array scales;
};
kelvo::Result<Mxfp8Parts> load_mxfp8_parts(const kelvo_mlx::ArrayMap& weights,
                                           std::string_view name);

// (input width, output width) of an MXFP8 matrix after seven checks: group 32, dtypes
// uint32/uint8, two axes each, packed columns x 4 within i32, a multiple of 32, scales
// [rows, in / 32].
kelvo::Result<std::pair<int32_t, int32_t>> mxfp8_dims(const kelvo_mlx::Array& packed,
                                                      const kelvo_mlx::Array& scales,
                                                      std::string_view name, int32_t group_size);

// "[1280, 20]".
std::string shape_text(const std::vector<int32_t>& shape);

}  // namespace mlx_voxtral_realtime::darsk_backend
