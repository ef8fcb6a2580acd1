// NativeDecoderSession: the binding's owner of one native decoder session
// (kelvo_mlx_sys/native_session.h), with one method per session step.
//
// Each method checks shapes and parameters against the session's configuration (failures:
// code -1 and a fixed context such as "session load_hidden x shape"), converts vectors, scales
// and biases to the session's element type and makes every array row-contiguous, schedules them
// together, and calls the native step; a refused native call gives the native function's name as
// context, its return value as code and the native message as detail. Slots and offsets are
// tested by the native step only.
//
// Thread safety: one thread uses a session at a time (the draft model's decode thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvo_mlx/array.h"
#include "kelvo_mlx/dtype.h"
#include "kelvo_mlx/error.h"
#include "kelvo_mlx/quantized.h"
#include "kelvo_mlx_sys/native_session.h"

namespace kelvo_mlx {

struct NativeDecoderSessionConfig {
  int32_t n_layers = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t hidden_dim = 0;
  int32_t ffn_dim = 0;
  int32_t max_tokens = 0;
  DType dtype = DType::Float16;
};

// Widths the attention steps report: rows of q, k and v.
struct NativeQkvWidths {
  int32_t q_rows = 0;
  int32_t k_rows = 0;
  int32_t v_rows = 0;
  bool operator==(const NativeQkvWidths&) const = default;
};

// A greedy choice: the token id and its logit.
struct NativeGreedyToken {
  int32_t token_id = 0;
  float value = 0.0f;
};

// Positions, offsets and floats of the attention block (the native call's scalar arguments).
struct NativeAttentionParams {
  int32_t input_slot = 0;
  int32_t normed_offset = 0;
  float eps = 1e-5f;
  float rope_base = 1e6f;
  float rope_scale = 1.0f;
  float attn_scale = 1.0f;
  int32_t q_offset = 0;
  int32_t k_offset = 0;
  int32_t v_offset = 0;
  int32_t attn_proj_offset = 0;
  int32_t layer = 0;
  int32_t seq_len = 1;
  int32_t write_idx = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t rope_offset = 0;
  int32_t output_slot = 1;
};

// The seven matrices and three vectors of one decoder layer, borrowed.
struct NativeLayerWeights {
  const Array* attn_norm = nullptr;
  const Array* ffn_norm = nullptr;
  const Array* ffn_multiplier = nullptr;
  const QuantizedMatrix* q = nullptr;
  const QuantizedMatrix* k = nullptr;
  const QuantizedMatrix* v = nullptr;
  const QuantizedMatrix* o = nullptr;
  const QuantizedMatrix* gate = nullptr;
  const QuantizedMatrix* up = nullptr;
  const QuantizedMatrix* down = nullptr;
};

// The fused layer's positions, offsets and floats.
struct NativeLayerParams {
  int32_t input_slot = 0;
  int32_t output_slot = 1;
  int32_t normed_offset = 0;
  float eps = 1e-5f;
  float rope_base = 1e6f;
  float rope_scale = 1.0f;
  float attn_scale = 1.0f;
  int32_t q_offset = 0;
  int32_t k_offset = 0;
  int32_t v_offset = 0;
  int32_t attn_proj_offset = 0;
  int32_t gate_offset = 0;
  int32_t up_offset = 0;
  int32_t act_offset = 0;
  int32_t down_offset = 0;
  int32_t layer = 0;
  int32_t seq_len = 1;
  int32_t write_idx = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t rope_offset = 0;
};

class NativeDecoderSession {
 public:
  // ("new" in the system's naming.) A refused creation: context
  // "mlx_kelvo_decoder_session_create" with the native code.
  static MlxResult<NativeDecoderSession> create(const NativeDecoderSessionConfig& config,
                                                const Stream& stream);

  NativeDecoderSession(NativeDecoderSession&& other) noexcept;
  NativeDecoderSession& operator=(NativeDecoderSession&& other) noexcept;
  NativeDecoderSession(const NativeDecoderSession&) = delete;
  NativeDecoderSession& operator=(const NativeDecoderSession&) = delete;
  // Frees the native session; the handle is left empty.
  ~NativeDecoderSession();

  const NativeDecoderSessionConfig& config() const { return config_; }
  kelvo_mlx_sys::mlx_kelvo_decoder_session_ handle() const { return handle_; }

  // x of exactly H elements ("session load_hidden x shape") into a hidden slot.
  MlxStatus load_hidden(const Array& x, int32_t slot, const Stream& stream);

  // The 4-bit embedding row of `token` plus audio row decode_pos (when it is a row) into a slot.
  MlxStatus load_q4_embedding_with_audio_row(const QuantizedMatrix& embedding, uint32_t token,
                                             const Array& audio, int32_t decode_pos, int32_t slot,
                                             const Stream& stream);

  // RMS norm of a slot into the scratch at out_offset; returns H.
  MlxResult<int32_t> rms_norm_hidden_to_scratch(const Array& weight, int32_t slot,
                                                int32_t out_offset, float eps,
                                                const Stream& stream);

  // A new [1, count] array of type T holding the scratch region.
  MlxResult<Array> copy_scratch(int32_t offset, int32_t count, const Stream& stream);

  // Returns (q rows, k rows, v rows).
  MlxResult<NativeQkvWidths> attention_layer_fused_to_hidden(
      const Array& attn_norm, const QuantizedMatrix& q, const QuantizedMatrix& k,
      const QuantizedMatrix& v, const QuantizedMatrix& o, const NativeAttentionParams& params,
      const Stream& stream);

  // Returns H.
  MlxResult<int32_t> ffn_gate_up_down_residual_to_hidden(
      const Array& x, const QuantizedMatrix& gate, const QuantizedMatrix& up,
      const QuantizedMatrix& down, int32_t gate_offset, int32_t up_offset, int32_t act_offset,
      int32_t down_offset, int32_t input_slot, int32_t output_slot, const Stream& stream);

  // Returns (q rows, k rows, v rows).
  MlxResult<NativeQkvWidths> layer_fused_to_hidden(const NativeLayerWeights& weights,
                                                   const NativeLayerParams& params,
                                                   const Stream& stream);

  MlxResult<NativeGreedyToken> q4_argmax_scratch(const QuantizedMatrix& head, int32_t in_dim,
                                                 int32_t scratch_offset, const Stream& stream);

  // Final RMS norm of `slot` into the scratch at 0, then q4_argmax_scratch from there.
  MlxResult<NativeGreedyToken> logits_argmax_scaffold(int32_t slot, const Array& norm_weight,
                                                      const QuantizedMatrix& head,
                                                      const Stream& stream, float eps);

  // The key and value rows of positions [first, first + count) of every layer (each position at
  // its ring slot, position modulo the capacity), copied out once the session's queue is idle:
  // layer by layer, K then V, key/value head by head, `count` rows of head_dim elements of T
  // each. Positions past one turn of the ring or a negative first: "session read_kv_rows range".
  MlxResult<std::vector<std::byte>> read_kv_rows(int32_t first, int32_t count) const;
  // Rows laid out as read_kv_rows gives them written back at positions [first, first + count),
  // once the queue is idle. Checks: "session write_kv_rows range", then "session write_kv_rows
  // bytes" (not exactly the bytes of `count` positions).
  MlxStatus write_kv_rows(int32_t first, int32_t count, std::span<const std::byte> rows);

 private:
  NativeDecoderSession(kelvo_mlx_sys::mlx_kelvo_decoder_session_ handle,
                       const NativeDecoderSessionConfig& config)
      : handle_(handle), config_(config) {}

  kelvo_mlx_sys::mlx_kelvo_decoder_session_ handle_;
  NativeDecoderSessionConfig config_;
};

}  // namespace kelvo_mlx
