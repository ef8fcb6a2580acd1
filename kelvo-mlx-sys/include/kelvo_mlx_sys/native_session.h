// The native decoder session: a decoder's per-token state in buffers allocated once, and the
// steps that run one token's work on it with the native kernels, without an MLX graph.
//
// Plain exported functions over the opaque handle mlx_kelvo_decoder_session_. Each returns 0 on
// success and 1 on failure; the failure's text is kept for the calling thread
// (mlx_kelvo_last_error, native_entry.h). Array and stream handles are pointers; a null pointer
// is the empty handle ("expected a non-empty mlx_array" / "expected a non-empty mlx_stream").
//
// Element type T of a session: float16 (MLX code 9) or float32 (code 10), element size e = 2 or
// 4 bytes. Buffers (all from MLX's allocator, zero-filled at creation):
//   hidden     2·H·e       slot s (0 or 1) at byte s·H·e
//   scratch    3·max(F,H)·e  regions at element offsets chosen by each caller
//   kv cache   2·L·B       layer l: K block at byte 2·l·B, V block at 2·l·B + B,
//                          B = n_kv_heads·cap·head_dim·e; row (kv head h, ring position p) at
//                          element (h·cap + p)·head_dim of its block
//   history    cap·4       int32 per position
//   argmax     4 + 4       int32 index word, float32 value word
//   rope       2 × max(head_dim/2, 1)·4  float32 cosines, sines
//   logits     V·4         float32, allocated by the first argmax step, grown on demand
// Layout details: native_session_layout.md beside the session's sources.
//
// Every step: checks in its fixed order (the first failure is the error and nothing changes),
// then finishes the given MLX stream's pending work, then records its dispatches into one
// command buffer of the session's queue (native_session_queue.h), commits it and waits, unless
// the step says otherwise.
//
// Thread safety: a session has no lock; one thread uses it at a time.
#pragma once

#include <mlx/array.h>
#include <mlx/stream.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvo_mlx_sys/native_session_queue.h"

namespace kelvo_mlx_sys {

inline constexpr int32_t kNativeSessionFloat16 = 9;
inline constexpr int32_t kNativeSessionFloat32 = 10;

// Eight int32 in this order; dtype is the MLX code of T (9 or 10).
struct mlx_kelvo_decoder_session_config {
  int32_t n_layers;
  int32_t n_heads;
  int32_t n_kv_heads;
  int32_t head_dim;
  int32_t hidden_dim;
  int32_t ffn_dim;
  int32_t max_tokens;
  int32_t dtype;
};

struct NativeSessionRecord;

// The opaque handle: one pointer to the session record; null is the empty handle.
struct mlx_kelvo_decoder_session_ {
  NativeSessionRecord* ctx = nullptr;
};

using NativeArray = const mlx::core::array*;
using NativeStream = const mlx::core::Stream*;

// ---- creation and release ----

// Null out or config: "native decoder session create received null input" (*out untouched).
// Otherwise *out is set empty first; then "invalid native decoder session config", "expected a
// non-empty mlx_stream", "failed to allocate native decoder buffers" in this order.
int mlx_kelvo_decoder_session_create(mlx_kelvo_decoder_session_* out,
                                     const mlx_kelvo_decoder_session_config* config,
                                     NativeStream stream);
// Runs what was committed, releases every buffer (the logits too) and the queue. An empty
// handle returns 0 at once. Never fails.
int mlx_kelvo_decoder_session_free(mlx_kelvo_decoder_session_ session);

// ---- hidden load, token embedding, RMS norm, scratch copy ----

int mlx_kelvo_decoder_session_load_hidden(mlx_kelvo_decoder_session_ session, NativeArray x,
                                          int32_t slot, NativeStream stream);

int mlx_kelvo_decoder_session_load_q4_embedding(
    mlx_kelvo_decoder_session_ session, NativeArray weight, NativeArray scales, NativeArray biases,
    NativeArray audio, int32_t vocab_rows, int32_t dim, int32_t group_size, int32_t token_id,
    int32_t audio_tokens, int32_t audio_dim, int32_t decode_pos, int32_t slot, NativeStream stream);
// With wait false the buffer is committed and the call returns without waiting or testing its
// status; later buffers of the session's queue run after it.
int mlx_kelvo_decoder_session_load_q4_embedding_impl(
    mlx_kelvo_decoder_session_ session, NativeArray weight, NativeArray scales, NativeArray biases,
    NativeArray audio, int32_t vocab_rows, int32_t dim, int32_t group_size, int32_t token_id,
    int32_t audio_tokens, int32_t audio_dim, int32_t decode_pos, int32_t slot, NativeStream stream,
    bool wait);

int mlx_kelvo_decoder_session_rms_norm_hidden(mlx_kelvo_decoder_session_ session,
                                              NativeArray weight, int32_t slot, float eps,
                                              int32_t out_offset, NativeStream stream);
int mlx_kelvo_decoder_session_rms_norm_hidden_impl(mlx_kelvo_decoder_session_ session,
                                                   NativeArray weight, int32_t slot, float eps,
                                                   int32_t out_offset, NativeStream stream);

// Copies count elements of the scratch at `offset` into out's data (out: type T, row-contiguous,
// at least count elements of its own storage).
int mlx_kelvo_decoder_session_copy_scratch(mlx::core::array* out,
                                           mlx_kelvo_decoder_session_ session, int32_t offset,
                                           int32_t count, NativeStream stream);

// ---- attention block ----

int mlx_kelvo_decoder_session_attention_layer_fused(
    mlx_kelvo_decoder_session_ session, NativeArray attn_norm, int32_t input_slot,
    int32_t normed_offset, NativeArray q_weight, NativeArray q_scales, NativeArray q_biases,
    int32_t q_rows, float eps, float rope_base, float rope_scale, float attn_scale,
    int32_t q_offset, NativeArray k_weight, NativeArray k_scales, NativeArray k_biases,
    int32_t k_rows, int32_t k_offset, NativeArray v_weight, NativeArray v_scales,
    NativeArray v_biases, int32_t v_rows, int32_t v_offset, int32_t group_qkv, NativeArray o_weight,
    NativeArray o_scales, NativeArray o_biases, int32_t group_out, int32_t attn_proj_offset,
    int32_t layer, int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads,
    int32_t head_dim, int32_t rope_offset, int32_t output_slot, NativeStream stream);

int mlx_kelvo_decoder_session_rms_qkv_rope_write_kv(
    mlx_kelvo_decoder_session_ session, NativeArray attn_norm, int32_t input_slot,
    int32_t normed_offset, NativeArray q_weight, NativeArray q_scales, NativeArray q_biases,
    int32_t q_rows, float eps, float rope_base, float rope_scale, int32_t q_offset,
    NativeArray k_weight, NativeArray k_scales, NativeArray k_biases, int32_t k_rows,
    int32_t k_offset, NativeArray v_weight, NativeArray v_scales, NativeArray v_biases,
    int32_t v_rows, int32_t v_offset, int32_t group_qkv, int32_t layer, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset,
    NativeStream stream);

// Ring start is always 0 here.
int mlx_kelvo_decoder_session_attention_wo_residual(
    mlx_kelvo_decoder_session_ session, int32_t q_offset, int32_t layer, int32_t seq_len,
    NativeArray o_weight, NativeArray o_scales, NativeArray o_biases, float attn_scale,
    int32_t q_rows, int32_t hidden_dim, int32_t group_out, int32_t attn_proj_offset,
    int32_t input_slot, int32_t output_slot, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
    NativeStream stream);

// ---- feed-forward block ----

int mlx_kelvo_decoder_session_ffn_gate_up_down_residual(
    mlx_kelvo_decoder_session_ session, NativeArray x, NativeArray gate_weight,
    NativeArray gate_scales, NativeArray gate_biases, NativeArray up_weight, NativeArray up_scales,
    NativeArray up_biases, NativeArray down_weight, NativeArray down_scales,
    NativeArray down_biases, int32_t group_gate, int32_t group_up, int32_t group_down,
    int32_t gate_offset, int32_t up_offset, int32_t act_offset, int32_t down_offset,
    int32_t input_slot, int32_t output_slot, NativeStream stream);

int mlx_kelvo_decoder_session_ffn_rms_ada_gate_up_down_residual(
    mlx_kelvo_decoder_session_ session, NativeArray ffn_norm, NativeArray multiplier,
    int32_t input_slot, int32_t normed_offset, NativeArray gate_weight, NativeArray gate_scales,
    NativeArray gate_biases, float eps, NativeArray up_weight, NativeArray up_scales,
    NativeArray up_biases, NativeArray down_weight, NativeArray down_scales,
    NativeArray down_biases, int32_t group_gate, int32_t group_up, int32_t group_down,
    int32_t gate_offset, int32_t up_offset, int32_t act_offset, int32_t down_offset,
    int32_t output_slot, NativeStream stream);

// ---- fused decoder layer ----

int mlx_kelvo_decoder_session_layer_fused(
    mlx_kelvo_decoder_session_ session, NativeArray attn_norm, NativeArray ffn_norm,
    NativeArray ffn_multiplier, int32_t input_slot, int32_t output_slot, float eps,
    int32_t normed_offset, NativeArray q_weight, NativeArray q_scales, NativeArray q_biases,
    int32_t q_rows, int32_t q_offset, NativeArray k_weight, NativeArray k_scales,
    NativeArray k_biases, int32_t k_rows, int32_t k_offset, NativeArray v_weight,
    NativeArray v_scales, NativeArray v_biases, int32_t v_rows, int32_t v_offset, int32_t group_qkv,
    NativeArray o_weight, NativeArray o_scales, NativeArray o_biases, int32_t group_out,
    int32_t attn_proj_offset, NativeArray gate_weight, NativeArray gate_scales,
    NativeArray gate_biases, NativeArray up_weight, NativeArray up_scales, NativeArray up_biases,
    NativeArray down_weight, NativeArray down_scales, NativeArray down_biases, int32_t group_gate,
    int32_t group_up, int32_t group_down, int32_t gate_offset, int32_t up_offset,
    int32_t act_offset, int32_t down_offset, int32_t layer, int32_t seq_len, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
    float rope_scale, float attn_scale, NativeStream stream);

// As above, plus: `wait` (own command buffer: wait and test its status after committing) and
// `encoder`, a caller's encoder (null: none). With an encoder the layer's dispatches are
// appended to it; the stream is not drained, nothing is ended, committed or waited for.
int mlx_kelvo_decoder_session_layer_fused_impl(
    mlx_kelvo_decoder_session_ session, NativeArray attn_norm, NativeArray ffn_norm,
    NativeArray ffn_multiplier, int32_t input_slot, int32_t output_slot, float eps,
    int32_t normed_offset, NativeArray q_weight, NativeArray q_scales, NativeArray q_biases,
    int32_t q_rows, int32_t q_offset, NativeArray k_weight, NativeArray k_scales,
    NativeArray k_biases, int32_t k_rows, int32_t k_offset, NativeArray v_weight,
    NativeArray v_scales, NativeArray v_biases, int32_t v_rows, int32_t v_offset, int32_t group_qkv,
    NativeArray o_weight, NativeArray o_scales, NativeArray o_biases, int32_t group_out,
    int32_t attn_proj_offset, NativeArray gate_weight, NativeArray gate_scales,
    NativeArray gate_biases, NativeArray up_weight, NativeArray up_scales, NativeArray up_biases,
    NativeArray down_weight, NativeArray down_scales, NativeArray down_biases, int32_t group_gate,
    int32_t group_up, int32_t group_down, int32_t gate_offset, int32_t up_offset,
    int32_t act_offset, int32_t down_offset, int32_t layer, int32_t seq_len, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
    float rope_scale, float attn_scale, NativeStream stream, bool wait,
    NativeComputeEncoder* encoder);

// The kernels the fused layer dispatches for these group sizes with the switches as they are
// now, in encoding order, for a layer in its own command buffer (profiling, tests). Empty for
// an empty handle.
std::vector<std::string> native_session_layer_kernel_names(mlx_kelvo_decoder_session_ session,
                                                           int32_t group_qkv, int32_t group_out,
                                                           int32_t group_gate, int32_t group_up,
                                                           int32_t group_down);

// ---- greedy token from 4-bit logits ----

// Float32 logits of the V × D matrix times the scratch vector at `scratch_offset` into the
// session's logits buffer, then the first index of the largest logit (a NaN never wins).
int mlx_kelvo_decoder_session_q4_argmax_scratch(int32_t* token_id, float* value,
                                                mlx_kelvo_decoder_session_ session,
                                                NativeArray weight, NativeArray scales,
                                                NativeArray biases, int32_t in_dim,
                                                int32_t vocab_rows, int32_t group_size,
                                                int32_t scratch_offset, NativeStream stream);

// The CPU argmax over logits: first index of the strictly greatest value; NaN never replaces
// the current best (so a NaN at index 0 stays). The value is NaN when any logit is NaN or
// infinite (the argmax kernel's rule too). len >= 1.
void native_session_cpu_argmax(const float* logits, int32_t len, int32_t* index, float* value);

// ---- inspection (tests, tools, the chained paths) ----

// Byte capacities of a session's buffers.
struct NativeSessionCapacities {
  size_t hidden = 0;
  size_t scratch = 0;
  size_t kv_cache = 0;
  size_t kv_block = 0;  // B: one layer's K (or V) block
  size_t token_history = 0;
  size_t argmax_index = 0;
  size_t argmax_value = 0;
  size_t rope_cos = 0;
  size_t rope_sin = 0;
  size_t logits = 0;            // bytes; 0 until the first argmax step
  int32_t logits_elements = 0;  // capacity in elements
};

// The session's buffers as host memory. Contents are only stable while no command buffer of the
// session is pending (every waiting step has returned, or native_session_wait_idle).
struct NativeSessionView {
  const mlx_kelvo_decoder_session_config* config = nullptr;
  size_t element_size = 0;
  void* hidden = nullptr;
  void* scratch = nullptr;
  void* kv_cache = nullptr;
  int32_t* token_history = nullptr;
  int32_t* argmax_index = nullptr;
  float* argmax_value = nullptr;
  float* rope_cos = nullptr;
  float* rope_sin = nullptr;
  float* logits = nullptr;  // null until the first argmax step
  NativeSessionCapacities capacities;
};

// False for an empty handle.
bool native_session_view(mlx_kelvo_decoder_session_ session, NativeSessionView* out);
// Byte capacities a configuration gives (the creation's arithmetic; no checks).
NativeSessionCapacities native_session_capacities(const mlx_kelvo_decoder_session_config& config);
// Blocks until every command buffer committed on the session's queue has run.
void native_session_wait_idle(mlx_kelvo_decoder_session_ session);
// The session's queue (chained paths that commit their own buffers).
NativeCommandQueue* native_session_queue(mlx_kelvo_decoder_session_ session);

// ---- environment switches ----

// Unset or empty: the default; exactly "1", "true", "yes", "on": on; exactly "0", "false",
// "no", "off": off; anything else: the default. Case-sensitive, untrimmed; read on every call.
bool env_flag(const char* name, bool default_value);

// KELVO_DARSK_NATIVE_DECODER_LAYER_BATCH_SIZE read as strtol reads it: unset, empty, no digit or
// below 1 gives 26; 64 or more gives 64. Never fails.
int32_t native_decoder_layer_batch_size();

inline constexpr const char* kSwitchParallelAttentionSoftmax =
    "KELVO_DARSK_NATIVE_DECODER_PARALLEL_ATTENTION_SOFTMAX";
inline constexpr const char* kSwitchFusedQ4Qkv = "KELVO_DARSK_NATIVE_DECODER_FUSED_Q4_QKV";
inline constexpr const char* kSwitchFusedQ4GateUp = "KELVO_DARSK_NATIVE_DECODER_FUSED_Q4_GATE_UP";
inline constexpr const char* kSwitchFusedQ4Residual =
    "KELVO_DARSK_NATIVE_DECODER_FUSED_Q4_RESIDUAL";
inline constexpr const char* kSwitchFusedFfnRmsAda = "KELVO_DARSK_NATIVE_DECODER_FUSED_FFN_RMS_ADA";
inline constexpr const char* kSwitchFusedRopeKv = "KELVO_DARSK_NATIVE_DECODER_FUSED_ROPE_KV";
inline constexpr const char* kSwitchRopeTable = "KELVO_DARSK_NATIVE_DECODER_ROPE_TABLE";
inline constexpr const char* kSwitchBatchFinal = "KELVO_DARSK_NATIVE_DECODER_BATCH_FINAL";
inline constexpr const char* kSwitchGpuArgmax = "KELVO_DARSK_NATIVE_DECODER_GPU_ARGMAX";
inline constexpr const char* kSwitchProfileDecoderOps = "KELVO_DARSK_PROFILE_DECODER_OPS";
inline constexpr const char* kSwitchProfileStageSplit = "KELVO_DARSK_PROFILE_DECODER_STAGE_SPLIT";
inline constexpr const char* kSwitchLayerBatchSize = "KELVO_DARSK_NATIVE_DECODER_LAYER_BATCH_SIZE";

}  // namespace kelvo_mlx_sys
