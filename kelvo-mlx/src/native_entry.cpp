/*
 * Runs decoder attention and a 4-bit embedding lookup with added audio through native functions
 * that write into an array allocated here. Both routes check sizes first, bring the float inputs
 * to one type and all inputs to a row-contiguous layout, create a zeroed result, and start
 * evaluation before handing over the raw arrays. A non-zero return code becomes an MlxError with
 * the native message. Attention stays in half precision only when all three inputs are float16.
 */
#include "kelvo_mlx/native_entry.h"

#include <algorithm>
#include <limits>

#include <mlx/ops.h>

#include "kelvo_mlx_sys/native_entry.h"
#include "mlx_call.h"

namespace kelvo_mlx {

namespace mx = mlx::core;
using detail::mlx_call;

namespace {

// The false argument refuses column-major input as already contiguous, so the result is laid out
// row by row.
MlxResult<Array> contiguous(const Array& a, const Stream& stream) {
  return mlx_call("mlx_contiguous", [&] { return mx::contiguous(a.raw(), false, stream.raw()); });
}

MlxResult<Array> as_type(const Array& a, mx::Dtype type, const Stream& stream) {
  // A matching type returns another handle to the same array, which keeps a needless cast out of
  // the graph.
  if (a.raw().dtype() == type) return mlx_call("mlx_array_set", [&] { return a.raw(); });
  return mlx_call("mlx_astype", [&] { return mx::astype(a.raw(), type, stream.raw()); });
}

// The text comes from a separate last-error query, so this belongs straight after the failing
// call, before another native call is made.
MlxError native_failure(int code, const char* function) {
  return MlxError{code, function, kelvo_mlx_sys::mlx_kelvo_last_error()};
}

MlxResult<Array> native_decoder_attention_typed(const Array& q, const Array& k, const Array& v,
                                                int32_t n_heads, int32_t n_kv_heads,
                                                int32_t head_dim, int32_t seq_len, float scale,
                                                const Stream& stream, bool f16) {
  if (n_heads < 1 || n_kv_heads < 1 || head_dim < 1 || seq_len < 1) {
    return MlxError::check("native_decoder_attention dims");
  }
  KELVO_ASSIGN_OR_RETURN(Array qc, contiguous(q, stream));
  KELVO_ASSIGN_OR_RETURN(Array kc, contiguous(k, stream));
  KELVO_ASSIGN_OR_RETURN(Array vc, contiguous(v, stream));
  // Two int32 factors cannot overflow in 64 bits, so the limit is tested on the true product:
  // 65536 heads of 32768 give 2^31, one past the int32 maximum, and are refused.
  const int64_t width = static_cast<int64_t>(n_heads) * head_dim;
  if (width > std::numeric_limits<int32_t>::max()) return MlxError::check("Array::zeros shape");
  // One row of n_heads * head_dim values whatever seq_len is; 8 heads of 64 give [1, 512].
  KELVO_ASSIGN_OR_RETURN(Array result, Array::zeros({1, static_cast<int32_t>(width)},
                                                    f16 ? DType::Float16 : DType::Float32,
                                                    stream));
  // MLX arrays are lazy, and the native function is called outside the graph, so the evaluation of
  // its output and inputs has to be started here first.
  KELVO_TRY(Array::async_eval_many({&result, &qc, &kc, &vc}));
  mx::array out = result.raw();
  const auto native = f16 ? kelvo_mlx_sys::mlx_kelvo_decoder_attention_f16
                          : kelvo_mlx_sys::mlx_kelvo_decoder_attention_f32;
  const int code = native(&out, &qc.raw(), &kc.raw(), &vc.raw(), n_heads, n_kv_heads, head_dim,
                          seq_len, scale, stream.raw());
  if (code != 0) {
    return native_failure(code, f16 ? "mlx_kelvo_decoder_attention_f16"
                                    : "mlx_kelvo_decoder_attention_f32");
  }
  return Array(std::move(out));
}

}  // namespace

MlxResult<Array> native_decoder_attention(const Array& q, const Array& k, const Array& v,
                                          int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
                                          int32_t seq_len, float scale, const Stream& stream) {
  // One input of another type is enough to leave the half route: float16 q and k with a bfloat16 v
  // are all cast to float32, and the result is float32 too.
  if (q.raw().dtype() == mx::float16 && k.raw().dtype() == mx::float16 &&
      v.raw().dtype() == mx::float16) {
    return native_decoder_attention_typed(q, k, v, n_heads, n_kv_heads, head_dim, seq_len, scale,
                                          stream, true);
  }
  return native_decoder_attention_f32(q, k, v, n_heads, n_kv_heads, head_dim, seq_len, scale,
                                      stream);
}

MlxResult<Array> native_decoder_attention_f32(const Array& q, const Array& k, const Array& v,
                                              int32_t n_heads, int32_t n_kv_heads,
                                              int32_t head_dim, int32_t seq_len, float scale,
                                              const Stream& stream) {
  KELVO_ASSIGN_OR_RETURN(Array q32, as_type(q, mx::float32, stream));
  KELVO_ASSIGN_OR_RETURN(Array k32, as_type(k, mx::float32, stream));
  KELVO_ASSIGN_OR_RETURN(Array v32, as_type(v, mx::float32, stream));
  return native_decoder_attention_typed(q32, k32, v32, n_heads, n_kv_heads, head_dim, seq_len,
                                        scale, stream, false);
}

MlxResult<Array> q4_embedding_with_audio_from_token(const QuantizedMatrix& table,
                                                    const Array& token, const Array& audio,
                                                    uint32_t decode_pos, const Stream& stream) {
  const int32_t group_size = table.group_size();
  if (group_size < 1 || table.bits() != 4 ||
      decode_pos > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return MlxError::check("q4_embedding_from_token params");
  }
  // Counts the elements without wrapping; the d > 0 test also guards the division. A zero
  // dimension makes the product 0, which is refused below, while more than one token element
  // passes.
  uint64_t token_elems = 1;
  for (int d : token.raw().shape()) {
    if (d < 0 || (d > 0 && token_elems > std::numeric_limits<uint64_t>::max() / d)) {
      return MlxError::check("q4_embedding_from_token token shape");
    }
    token_elems *= static_cast<uint64_t>(d);
  }
  if (token_elems == 0) return MlxError::check("q4_embedding_from_token token shape");

  const mx::array& scales = table.scales().raw();
  if (scales.ndim() != 2) return MlxError::check("q4_embedding_from_token scales shape");
  const int32_t vocab_size = scales.shape(0);
  // Scales hold one column per group, so 16 columns with group size 64 stand for an embedding of
  // 1024 values.
  const int64_t dim64 = static_cast<int64_t>(scales.shape(1)) * group_size;
  if (dim64 > std::numeric_limits<int32_t>::max()) {
    return MlxError::check("q4_embedding_from_token dim");
  }
  const int32_t dim = static_cast<int32_t>(dim64);
  if (audio.raw().ndim() != 2) return MlxError::check("q4_embedding_from_token audio shape");
  const int32_t audio_tokens = audio.raw().shape(0);
  const int32_t audio_dim = audio.raw().shape(1);
  // The audio width matters only while decode_pos falls inside the audio rows: with 10 rows of the
  // wrong width, position 9 is refused and position 10 goes on.
  if (static_cast<int64_t>(decode_pos) < audio_tokens && audio_dim != dim) {
    return MlxError::check("q4_embedding_from_token audio dim");
  }
  // Scales choose the result type: float16 is kept, and anything else, bfloat16 included, becomes
  // float32.
  const mx::Dtype out_type = scales.dtype() == mx::float16 ? mx::float16 : mx::float32;

  KELVO_ASSIGN_OR_RETURN(Array token32, as_type(token, mx::int32, stream));
  KELVO_ASSIGN_OR_RETURN(Array token_c, contiguous(token32, stream));
  // Packed codes are only made contiguous, since a type cast would change the words that hold
  // them.
  KELVO_ASSIGN_OR_RETURN(Array weight_c, contiguous(table.weight(), stream));
  KELVO_ASSIGN_OR_RETURN(Array scales_t, as_type(table.scales(), out_type, stream));
  KELVO_ASSIGN_OR_RETURN(Array scales_c, contiguous(scales_t, stream));
  KELVO_ASSIGN_OR_RETURN(Array biases_t, as_type(table.biases(), out_type, stream));
  KELVO_ASSIGN_OR_RETURN(Array biases_c, contiguous(biases_t, stream));
  KELVO_ASSIGN_OR_RETURN(Array audio_t, as_type(audio, out_type, stream));
  KELVO_ASSIGN_OR_RETURN(Array audio_c, contiguous(audio_t, stream));
  KELVO_ASSIGN_OR_RETURN(Array result, Array::zeros({1, dim}, from_mlx_dtype(out_type), stream));
  KELVO_TRY(Array::async_eval_many({&token_c, &weight_c, &scales_c, &biases_c, &audio_c, &result}));
  mx::array out = result.raw();
  const int code = kelvo_mlx_sys::mlx_kelvo_q4_embedding_add_audio_from_token(
      &out, &token_c.raw(), &weight_c.raw(), &scales_c.raw(), &biases_c.raw(), &audio_c.raw(),
      vocab_size, dim, group_size, std::max(audio_tokens, 0), audio_dim,
      static_cast<int32_t>(decode_pos), stream.raw());
  if (code != 0) return native_failure(code, "mlx_kelvo_q4_embedding_add_audio_from_token");
  return Array(std::move(out));
}

}  // namespace kelvo_mlx
