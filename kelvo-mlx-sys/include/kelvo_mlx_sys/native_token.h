// Whole-token decode and multi-token generation on a native decoder session
// (native_session.h): every decoder layer, the final RMS norm, the 4-bit logits and the argmax of
// one token, and greedy generation of several tokens that feeds each prediction back.
//
// Layers are grouped: up to `layer_batch_size` consecutive layers are recorded into one command
// buffer, and the final norm, logits and argmax ride in the last group's buffer ("final batch"),
// so a decoder of up to 26 layers costs one command buffer and one wait per token.
//
// Like every session step these return 0 on success and 1 on failure (the text is kept for the
// calling thread, mlx_kelvo_last_error), and outputs are written only on success. Work already
// committed stays done: earlier layer groups have updated the hidden slot and the KV cache.
//
// Thread safety: one thread uses a session at a time.
#pragma once

#include <cstdint>
#include <string>

#include "kelvo_mlx_sys/native_session.h"
#include "kelvo_mlx_sys/native_session_queue.h"

namespace kelvo_mlx_sys {

// One decoder layer's weights and scratch layout. Arrays are borrowed: the caller keeps them
// alive and unchanged until the call returns (they are retained by the command buffers that
// read them, so calls that do not wait may return earlier).
struct mlx_kelvo_decoder_fused_layer_ {
  NativeArray attention_norm;
  NativeArray ffn_norm;
  NativeArray ffn_multiplier;
  NativeArray q_weight, q_scales, q_biases;
  NativeArray k_weight, k_scales, k_biases;
  NativeArray v_weight, v_scales, v_biases;
  NativeArray o_weight, o_scales, o_biases;
  NativeArray gate_weight, gate_scales, gate_biases;
  NativeArray up_weight, up_scales, up_biases;
  NativeArray down_weight, down_scales, down_biases;
  int32_t q_rows;
  int32_t k_rows;
  int32_t v_rows;
  int32_t qkv_group_size;
  int32_t o_group_size;
  int32_t gate_group_size;
  int32_t up_group_size;
  int32_t down_group_size;
  int32_t q_offset;
  int32_t k_offset;
  int32_t v_offset;
  int32_t attention_projection_offset;
  int32_t gate_offset;
  int32_t up_offset;
  int32_t activation_offset;
  int32_t down_offset;
};

// How the final norm, logits and argmax ran.
inline constexpr const char* kFinalModeBatched = "batched";
inline constexpr const char* kFinalModeBatchedDevice = "batched_device";
inline constexpr const char* kFinalModeBatchedDeviceAsync = "batched_device_async";
inline constexpr const char* kFinalModeSeparate = "separate";

// What one whole-token call did: its grouping, final mode and command buffers, and the times of
// the profile line (microseconds, each interval truncated before it is added).
struct NativeTokenProfile {
  bool stage_split = false;
  int32_t layers = 0;
  int32_t batch_size = 0;
  bool batch_layers = false;
  bool batch_final = false;
  std::string final_mode;
  int32_t command_buffers = 0;
  uint64_t layer_call_us = 0;
  uint64_t final_encode_us = 0;
  uint64_t final_separate_us = 0;
  uint64_t wait_us = 0;
  uint64_t total_us = 0;
  // Stage-split path only.
  uint64_t attention_prep_us = 0;
  uint64_t attention_wo_us = 0;
  uint64_t ffn_us = 0;
  uint64_t final_us = 0;
};

// Developer switch: with KELVO_MLX_PROFILE_STAGES=1 a whole token also writes, to standard error,
// where its time went: "[kelvo-native-stage-times] total_us=T <stage>=<us>/<calls> ..." (each
// encoded kernel's wall time on the queue thread, by stage: products, attention, norms, RoPE and
// KV writes, logits, argmax) and "[kelvo-native-pool] jobs=J caller_tasks_us=C caller_wake_us=H
// caller_wait_us=W worker_tasks_us=a,b,... worker_idle_us=a,b,..." (the pool's hand-offs: the
// callers' time handing jobs out and waking workers, and waiting for their last tasks; each
// worker's busy and idle time over the token).
inline constexpr const char* kSwitchProfileStages = "KELVO_MLX_PROFILE_STAGES";

// The profile line of a call (with its newline), as written to standard error when
// KELVO_DARSK_PROFILE_DECODER_OPS is on.
std::string native_token_profile_line(const NativeTokenProfile& profile);

// Options of the internal whole-token step beyond the exported arguments.
struct NativeTokenOptions {
  int32_t layer_batch_size = 26;  // below 2: every layer in its own command buffer
  bool force_gpu_argmax = false;  // the argmax kernel runs whatever the switch says
  bool host_output = true;        // write *out_token / *out_logit
  bool wait = true;               // wait for every group before the next is encoded
  // Every group buffer first requires wait_event to have reached wait_value, and raises
  // signal_event to signal_value when it has run (null: none).
  NativeSharedEvent* wait_event = nullptr;
  uint64_t wait_value = 0;
  NativeSharedEvent* signal_event = nullptr;
  uint64_t signal_value = 0;
  // Filled on success when given (whatever the profile switch says).
  NativeTokenProfile* profile = nullptr;
};

// The hidden state is already in `input_slot`. Reads the layer batch size
// (native_decoder_layer_batch_size) and runs the internal step with the default options.
int mlx_kelvo_decoder_session_fused_loaded_token(
    int32_t* out_token, float* out_logit, mlx_kelvo_decoder_session_ session, int32_t input_slot,
    int32_t output_slot, const mlx_kelvo_decoder_fused_layer_* layers, int32_t layer_count,
    int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
    int32_t rope_offset, float rope_base, float rope_scale, float attention_scale,
    NativeArray final_norm, NativeArray head_weight, NativeArray head_scales,
    NativeArray head_biases, int32_t in_dim, int32_t out_dim, int32_t group_size, float eps,
    NativeStream stream);

// Loads `hidden` (H elements) into `input_slot` first (mlx_kelvo_decoder_session_load_hidden);
// when that fails no layer runs.
int mlx_kelvo_decoder_session_fused_token(
    int32_t* out_token, float* out_logit, mlx_kelvo_decoder_session_ session, NativeArray hidden,
    int32_t input_slot, int32_t output_slot, const mlx_kelvo_decoder_fused_layer_* layers,
    int32_t layer_count, int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads,
    int32_t head_dim, int32_t rope_offset, float rope_base, float rope_scale, float attention_scale,
    NativeArray final_norm, NativeArray head_weight, NativeArray head_scales,
    NativeArray head_biases, int32_t in_dim, int32_t out_dim, int32_t group_size, float eps,
    NativeStream stream);

// The internal step. With wait off, the step returns once the last group is committed (only
// valid batched, with the final batch and device output); results stay in the session's argmax
// words and logits buffer.
int mlx_kelvo_decoder_session_fused_loaded_token_impl(
    int32_t* out_token, float* out_logit, mlx_kelvo_decoder_session_ session, int32_t input_slot,
    int32_t output_slot, const mlx_kelvo_decoder_fused_layer_* layers, int32_t layer_count,
    int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
    int32_t rope_offset, float rope_base, float rope_scale, float attention_scale,
    NativeArray final_norm, NativeArray head_weight, NativeArray head_scales,
    NativeArray head_biases, int32_t in_dim, int32_t out_dim, int32_t group_size, float eps,
    NativeStream stream, const NativeTokenOptions& options);

// The final norm of hidden `output_slot` into the scratch at 0, the float32 logits of the V × D
// 4-bit head into the logits buffer (grown when shorter than V) and, when `gpu_argmax`, the
// argmax kernel into the argmax words, appended to `encoder`.
int mlx_kelvo_decoder_session_encode_final_norm_q4_logits(
    mlx_kelvo_decoder_session_ session, NativeComputeEncoder* encoder, int32_t output_slot,
    NativeArray final_norm, NativeArray head_weight, NativeArray head_scales,
    NativeArray head_biases, int32_t in_dim, int32_t out_dim, int32_t group_size, float eps,
    NativeStream stream, bool gpu_argmax);

// ---- multi-token generation ----
//
// Token 0 is start_token; token i + 1 is the greedy prediction after feeding token i at decode
// position p = start_position + i (embedding row plus audio row p when p < audio_tokens; KV at
// ring position p mod cap; window min(p + 1, cap); rotary offset p). out_tokens[0..count) are
// the fed tokens, *out_last_token the next one (not yet fed), *out_last_logit its logit. The
// argmax's value word is NaN when a step's logits are not all finite: the CPU-looped variant
// stops after that step (its NaN is the last logit); the chained one reports the last step's.

struct NativeGenerateArgs {
  int32_t* out_tokens = nullptr;  // at least max_new_tokens entries
  int32_t* out_count = nullptr;
  int32_t* out_last_token = nullptr;
  float* out_last_logit = nullptr;
  mlx_kelvo_decoder_session_ session{};
  int32_t start_token = 0;
  int32_t start_position = 0;
  int32_t max_new_tokens = 0;
  int32_t stop_token = -1;  // negative: none
  NativeArray embedding_weight = nullptr;
  NativeArray embedding_scales = nullptr;
  NativeArray embedding_biases = nullptr;
  int32_t vocab_rows = 0;
  int32_t dim = 0;
  int32_t embedding_group_size = 0;
  NativeArray audio = nullptr;  // audio_tokens × audio_dim elements of T
  int32_t audio_tokens = 0;
  int32_t audio_dim = 0;
  const mlx_kelvo_decoder_fused_layer_* layers = nullptr;
  int32_t layer_count = 0;
  int32_t input_slot = 0;
  int32_t output_slot = 1;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  NativeArray final_norm = nullptr;
  NativeArray head_weight = nullptr;
  NativeArray head_scales = nullptr;
  NativeArray head_biases = nullptr;
  int32_t in_dim = 0;
  int32_t out_dim = 0;
  int32_t group_size = 0;
  NativeStream stream = nullptr;
  float rope_base = 1e6f;
  float rope_scale = 1.0f;
  float attention_scale = 1.0f;
  float eps = 1e-5f;
};

// CPU-looped: the host waits for every token and stops before feeding the stop token (the start
// token included: a start token equal to the stop token gives count 0 and logit 0). The logit is
// that of the last step run.
int mlx_kelvo_decoder_session_generate_fused_tokens(const NativeGenerateArgs& args);

// Chained: every token stays in the session's token history; all command buffers are committed
// without the host waiting, ordered by one shared event, and the host waits once for the last.
// Always runs max_new_tokens steps (max_new_tokens < cap); the stop token is applied afterwards,
// and the logit is always that of the final step.
int mlx_kelvo_decoder_session_generate_fused_tokens_chained(const NativeGenerateArgs& args);

// ---- prefill ----
//
// Feeds tokens[0..count) at decode positions start_position + i (embedding row plus audio row as
// a generation step adds them; KV at position p, window p + 1, rotary offset p) through every
// layer at once: each layer's 4-bit products run over all rows together, the other stages row
// by row with the one-row layer's kernels, so the KV cache holds the same bits as feeding the
// tokens one step at a time. No logits: the caller steps the last prompt token as usual. Reads
// from `args` the session, start_position, the embedding, the audio, the layers, the head
// counts, rope_base, rope_scale, attention_scale, eps and the stream. Positions must not wrap
// the ring (start_position + count <= cap), and the layers must take the plain plan
// (native_session_prefill_applies). Returns 0 or 1 as every session step; waits until done.
int mlx_kelvo_decoder_session_prefill_fused_tokens(const NativeGenerateArgs& args,
                                                   const int32_t* tokens, int32_t count);

// Block verification: tokens[0..count) fed at positions start_position + i as the prefill feeds
// them, through every layer, the final norm and the head, so out_next[i] and out_logits[i] are
// the greedy id and logit the whole-token step of row i gives (bit for bit). out_accepted gets
// the number of leading rows i < count - 1 whose prediction equals tokens[i + 1]; the KV slots of
// the rows after the accepted ones and the one after them get their old entries back, so the
// cache holds the bits of stepping tokens[0..accepted] one at a time. The rows may wrap the ring
// (count <= cap). Also reads from `args` the final norm and the head (in_dim, out_dim,
// group_size). Returns 0 or 1 as every session step; waits until done.
int mlx_kelvo_decoder_session_verify_fused_tokens(const NativeGenerateArgs& args,
                                                  const int32_t* tokens, int32_t count,
                                                  int32_t* out_next, float* out_logits,
                                                  int32_t* out_accepted);

// Whether the session's switches and type give these layers the plain plan (no fused kernels),
// the one the prefill reproduces.
bool native_session_prefill_applies(mlx_kelvo_decoder_session_ session,
                                    const mlx_kelvo_decoder_fused_layer_* layers,
                                    int32_t layer_count);

}  // namespace kelvo_mlx_sys
