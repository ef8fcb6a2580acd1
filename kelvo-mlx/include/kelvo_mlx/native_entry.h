// Binding wrappers of the stand-alone native entry points (kelvo_mlx_sys/native_entry.h): they
// prepare the arrays, make the result and return it as a lazy MLX array whose evaluation runs
// the native kernel. Every temporary is released on every path.
#pragma once

#include <cstdint>

#include "kelvo_mlx/array.h"
#include "kelvo_mlx/quantized.h"

namespace kelvo_mlx {

// Single-token attention of n_heads query heads over a contiguous K/V prefix [n_kv_heads,
// seq_len, head_dim]; result [1, n_heads * head_dim]. All three float16: float16 path; else all
// converted to float32 (native_decoder_attention_f32). Sizes below 1: "native_decoder_attention
// dims" (code -1); a refused native call: "mlx_kelvo_decoder_attention_f32" / "_f16" with its
// code and message.
MlxResult<Array> native_decoder_attention(const Array& q, const Array& k, const Array& v,
                                          int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
                                          int32_t seq_len, float scale, const Stream& stream);
MlxResult<Array> native_decoder_attention_f32(const Array& q, const Array& k, const Array& v,
                                              int32_t n_heads, int32_t n_kv_heads,
                                              int32_t head_dim, int32_t seq_len, float scale,
                                              const Stream& stream);

// The embedding row of the token held in `token` (element 0; an id outside the table gives
// zeros) plus audio row decode_pos when decode_pos < audio rows; result [1, dim], float16 when
// the table's scales are float16, else float32. Errors (code -1): "q4_embedding_from_token
// params", "... token shape", "... scales shape", "... dim", "... audio shape", "... audio dim";
// a refused native call: "mlx_kelvo_q4_embedding_add_audio_from_token".
// (QuantizedMatrix::q4_embedding_with_audio_from_token in the system's naming.)
MlxResult<Array> q4_embedding_with_audio_from_token(const QuantizedMatrix& table,
                                                    const Array& token, const Array& audio,
                                                    uint32_t decode_pos, const Stream& stream);

}  // namespace kelvo_mlx
