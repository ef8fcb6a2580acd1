// The stand-alone native entry points: decoder attention over a contiguous K/V prefix and the
// 4-bit embedding row of a token held in an array plus an audio row, usable inside an MLX
// computation without a native decoder session.
//
// Each function checks its arguments in a fixed order (the first failing check's text is the
// error) and then replaces *out with a lazy MLX graph node of out's shape and type whose CPU
// evaluation runs the native kernel on the device's pool. Reading the result therefore means
// evaluating it, like any MLX array; no host synchronisation happens here. Return: 0 on success,
// 1 on failure, with the message kept for the calling thread (mlx_kelvo_last_error); on failure
// *out is left as it was.
//
// Metal is never available on this platform: there is no metallib search, no device status
// line, and the MLX_METAL_GPU_ARCH / MLX_MAX_OPS_PER_BUFFER / MLX_MAX_MB_PER_BUFFER variables
// have no effect.
#pragma once

#include <cstdint>
#include <string>

#include <mlx/array.h>
#include <mlx/stream.h>

namespace kelvo_mlx_sys {

// The message of the calling thread's last failed mlx_kelvo_ call ("" when none failed yet).
const std::string& mlx_kelvo_last_error();

// Writes false to *out (no Metal device here) and returns 0; a null out fails with
// "mlx_kelvo_metal_is_available received null output".
int mlx_kelvo_metal_is_available(bool* out);

// q and out: n_heads * head_dim elements; k and v: [n_kv_heads, seq_len, head_dim]; all
// float32 (the f16 variant: float16), row-contiguous and evaluated (or scheduled). Null pointers
// stand for empty handles.
int mlx_kelvo_decoder_attention_f32(mlx::core::array* out, const mlx::core::array* q,
                                    const mlx::core::array* k, const mlx::core::array* v,
                                    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
                                    int32_t seq_len, float scale, mlx::core::Stream stream);
int mlx_kelvo_decoder_attention_f16(mlx::core::array* out, const mlx::core::array* q,
                                    const mlx::core::array* k, const mlx::core::array* v,
                                    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
                                    int32_t seq_len, float scale, mlx::core::Stream stream);

// out = row token[0] of the 4-bit table (zeros when the id is outside [0, vocab_size)) plus
// audio[decode_pos] when 0 <= decode_pos < audio_tokens. token int32; w uint32 packed;
// scales, biases, audio and out all float16 or all float32.
int mlx_kelvo_q4_embedding_add_audio_from_token(
    mlx::core::array* out, const mlx::core::array* token, const mlx::core::array* w,
    const mlx::core::array* scales, const mlx::core::array* biases, const mlx::core::array* audio,
    int32_t vocab_size, int32_t dim, int32_t group_size, int32_t audio_tokens, int32_t audio_dim,
    int32_t decode_pos, mlx::core::Stream stream);

}  // namespace kelvo_mlx_sys
