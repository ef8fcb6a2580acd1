// Whole-token decode and multi-token generation through a NativeDecoderSession
// (kelvo_mlx_sys/native_token.h): the binding's checks, the preparation of every array in the
// session's type, and the native calls.
//
// Each function checks its arguments against the session's configuration (failures: code -1
// and the fixed contexts below), prepares the arrays (norms, multipliers, scales and biases
// converted to the session's type; everything row-contiguous), schedules them, and calls the
// native function; a refused native call gives the native function's name as context, its
// return value as code and the native message as detail. Every prepared array is held until the
// native call has returned. The KV cache changes only when a native call got past its checks.
//
// Thread safety: one thread uses a session at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvo_mlx/array.h"
#include "kelvo_mlx/error.h"
#include "kelvo_mlx/native_decoder_session.h"
#include "kelvo_mlx/quantized.h"

namespace kelvo_mlx {

// One decoder layer, borrowed: its norms, its time-conditioned FFN multiplier, its seven 4-bit
// matrices and its scratch offsets (the draft model's: q H, k H + A, v H + A + K, attention
// projection 0, gate H, up H + F, activation H, down 0). Row counts and group sizes are taken
// from the matrices.
struct NativeDecoderFusedLayer {
  const Array* attention_norm = nullptr;
  const Array* ffn_norm = nullptr;
  const Array* ffn_multiplier = nullptr;
  const QuantizedMatrix* q = nullptr;
  const QuantizedMatrix* k = nullptr;
  const QuantizedMatrix* v = nullptr;
  const QuantizedMatrix* o = nullptr;
  const QuantizedMatrix* gate = nullptr;
  const QuantizedMatrix* up = nullptr;
  const QuantizedMatrix* down = nullptr;
  int32_t q_offset = 0;
  int32_t k_offset = 0;
  int32_t v_offset = 0;
  int32_t attention_projection_offset = 0;
  int32_t gate_offset = 0;
  int32_t up_offset = 0;
  int32_t activation_offset = 0;
  int32_t down_offset = 0;
};

// Positions and floats of one whole-token call.
struct NativeTokenPosition {
  int32_t input_slot = 0;
  int32_t output_slot = 1;
  int32_t seq_len = 1;
  int32_t write_idx = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t rope_offset = 0;
  float rope_base = 1e6f;
  float rope_scale = 1.0f;
  float attention_scale = 1.0f;
  float eps = 1e-5f;
};

// The hidden state is already in input_slot. Checks: "session fused loaded token params",
// then per matrix "session fused loaded token q4 params" / "... q4 scales shape" /
// "... q4 in_dim".
MlxResult<NativeGreedyToken> fused_token_from_loaded_hidden(
    NativeDecoderSession& session, const std::vector<NativeDecoderFusedLayer>& layers,
    const NativeTokenPosition& position, const Array& final_norm, const QuantizedMatrix& output,
    const Stream& stream);

// Loads `hidden` (H elements) into input_slot first. Texts "session fused token ...".
MlxResult<NativeGreedyToken> fused_token_from_hidden(
    NativeDecoderSession& session, const Array& hidden,
    const std::vector<NativeDecoderFusedLayer>& layers, const NativeTokenPosition& position,
    const Array& final_norm, const QuantizedMatrix& output, const Stream& stream);

struct NativeGeneratedTokens {
  std::vector<int32_t> tokens;  // the fed tokens, the start token first
  int32_t last_token = 0;       // the next token, not yet fed
  float last_logit = 0.0f;
};

struct NativeGenerateRequest {
  int32_t start_token = 0;
  uint64_t start_position = 0;
  uint64_t max_new_tokens = 0;
  std::optional<int32_t> stop_token;
  int32_t input_slot = 0;
  int32_t output_slot = 1;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  bool chained = false;
  float rope_base = 1e6f;
  float rope_scale = 1.0f;
  float attention_scale = 1.0f;
  float eps = 1e-5f;
};

// Greedy generation (CPU-looped, or chained when request.chained). `audio` is 2-dimensional,
// one row per audio token. Checks: "session fused generate params", "session fused generate q4
// scales shape", "session fused generate q4 in_dim", "session fused generate embedding shape",
// "session fused generate audio shape", "session fused generate audio dim", then the layers'.
MlxResult<NativeGeneratedTokens> generate_fused_tokens_impl(
    NativeDecoderSession& session, const NativeGenerateRequest& request,
    const QuantizedMatrix& embedding, const Array& audio,
    const std::vector<NativeDecoderFusedLayer>& layers, const Array& final_norm,
    const QuantizedMatrix& output, const Stream& stream);

// Prefill: tokens[i] fed at position request.start_position + i through every layer at once
// (each layer's 4-bit products over all rows together); afterwards the KV cache holds the bits
// feeding them one whole-token step at a time leaves. No logits: the caller steps the last
// prompt token as usual. Uses the request's start position, head counts, rotary and norm
// floats. False, with nothing done, when the positions would wrap the session's ring or the
// session's switches give these layers fused kernels the prefill does not reproduce. Checks as
// generate_fused_tokens_impl, with "session fused prefill ..." texts.
MlxResult<bool> prefill_fused_tokens(NativeDecoderSession& session,
                                     const NativeGenerateRequest& request,
                                     std::span<const int32_t> tokens,
                                     const QuantizedMatrix& embedding, const Array& audio,
                                     const std::vector<NativeDecoderFusedLayer>& layers,
                                     const Stream& stream);

struct NativeVerifiedTokens {
  std::vector<int32_t> next;  // the greedy id after each fed token
  std::vector<float> logits;  // its logit
  size_t accepted = 0;        // leading tokens after the first that the pass predicted
};

// Block verification: tokens[i] fed at position request.start_position + i through every layer,
// the final norm and the head at once; next[i] and logits[i] are what the whole-token step of
// token i gives, and the KV cache afterwards holds the bits of stepping tokens[0..accepted] one
// at a time (the other rows' slots get their old entries back; the rows may wrap the ring).
// Absent, with nothing done, when the tokens exceed the session's capacity or the session's
// switches give these layers fused kernels the pass does not reproduce. At least one token.
// Checks as prefill_fused_tokens, with "session fused verify ..." texts.
MlxResult<std::optional<NativeVerifiedTokens>> verify_fused_tokens(
    NativeDecoderSession& session, const NativeGenerateRequest& request,
    std::span<const int32_t> tokens, const QuantizedMatrix& embedding, const Array& audio,
    const std::vector<NativeDecoderFusedLayer>& layers, const Array& final_norm,
    const QuantizedMatrix& output, const Stream& stream);

}  // namespace kelvo_mlx
