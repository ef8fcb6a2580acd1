// The draft model's tuning switches: environment variables with the prefix "KELVO_DARSK_" (and
// KELVO_MLX_ENCODER_SLIDING_WINDOW_TOKENS). No switch ever fails or warns: a value that cannot
// be understood takes the switch's fallback.
//
// Once-read switches: each accessor reads its variable on its first call anywhere in the
// process and keeps the value until the process ends (C++ one-time initialisation: concurrent
// first readers wait for the one that runs it). Dependent switches read their prerequisites
// first and do not look at their own variable when a prerequisite is off.
// Per-use switches: read afresh at every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_mlx/dtype.h"
#include "mlx_voxtral_realtime/config.h"

namespace mlx_voxtral_realtime::darsk_backend::switches {

// ---- Parsing (pure; the accessors below apply them to the environment)

// Trimmed (Unicode white space), ASCII-lower-cased: "1"/"on"/"yes"/"true" on,
// "0"/"no"/"off"/"false" off, anything else (also empty) absent.
std::optional<bool> parse_flag(std::string_view value);

enum class CountParse { Unset, Invalid, Value };
struct ParsedCount {
  CountParse kind = CountParse::Unset;
  uint64_t value = 0;
};
// Unset for nullopt; trimmed; one optional leading '+'; decimal digits that fit in 64 bits.
ParsedCount parse_count(std::optional<std::string_view> value);

// Trimmed; optional sign; decimal digits within i32.
std::optional<int32_t> parse_token_id(std::string_view value);

// Exactly "1", "on", "yes" or "true" (no trimming, no case folding).
bool parse_exact_flag(std::optional<std::string_view> value);

// Untrimmed, ASCII-lower-cased "float32" or "f32": Float32; anything else Float16.
kelvo_mlx::DType parse_session_dtype(std::optional<std::string_view> value);

enum class MmapWeightsMode { Disabled = 0, AutoExisting = 1, ForceCreate = 2 };
// "disabled", "auto_existing", "force_create".
std::string_view mmap_weights_mode_text(MmapWeightsMode mode);
// Flag on: ForceCreate; off: Disabled; absent: AutoExisting.
MmapWeightsMode parse_mmap_weights_mode(std::optional<std::string_view> value);

// The variable's value when set and valid UTF-8.
std::optional<std::string> env_value(const char* name);
// parse_flag of the variable; absent when unset or not UTF-8.
std::optional<bool> env_flag_value(const char* name);
bool env_flag_or_default(const char* name, bool fallback);

// ---- Once-read switches

MmapWeightsMode mmap_weights_mode();                  // KELVO_DARSK_MMAP_WEIGHTS
bool native_decoder_enabled();                        // KELVO_DARSK_NATIVE_DECODER
bool native_metal_available();                        // platform probe (never on here)
bool native_decoder_layer_step_enabled();             // ..._NATIVE_DECODER_LAYER_STEP
bool native_decoder_logits_enabled();                 // ..._NATIVE_DECODER_LOGITS
bool native_decoder_live_enabled();                   // ..._NATIVE_DECODER_LIVE
bool native_decoder_prebind_enabled();                // ..._NATIVE_DECODER_PREBIND
bool native_decoder_prewarm_enabled();                // ..._NATIVE_DECODER_PREWARM
bool native_decoder_embedding_enabled();              // ..._NATIVE_DECODER_EMBEDDING
bool native_decoder_fused_token_enabled();            // ..._NATIVE_DECODER_FUSED_TOKEN
bool native_decoder_multi_token_enabled();            // ..._NATIVE_DECODER_MULTI_TOKEN
bool native_decoder_chained_multi_token_enabled();    // ..._NATIVE_DECODER_CHAINED_MULTI_TOKEN
bool native_decoder_ring_cache_enabled();             // ..._NATIVE_DECODER_DISABLE_RING_CACHE
bool native_decoder_batch_prefill_enabled();          // ..._NATIVE_DECODER_DISABLE_BATCH_PREFILL
// Speculative pad decoding on the native multi-token path: ..._NATIVE_DECODER_SPEC_PAD on (read as
// on when unset where the native path is the default), with multi-token generation on (pad
// decoding itself still needs KELVO_DARSK_SPEC_PAD_DECODE_TOKENS).
bool native_decoder_spec_pad_enabled();               // ..._NATIVE_DECODER_SPEC_PAD
bool native_decoder_attention_enabled();              // ..._NATIVE_DECODER_ATTENTION
kelvo_mlx::DType native_decoder_session_dtype();      // ..._NATIVE_DECODER_SESSION_DTYPE
bool decoder_op_profiling_enabled();                  // KELVO_DARSK_PROFILE_DECODER_OPS
bool decoder_stage_split_profiling_enabled();         // KELVO_DARSK_PROFILE_DECODER_STAGE_SPLIT
bool clear_cache_each_step_enabled();                 // KELVO_DARSK_CLEAR_CACHE_EACH_STEP
bool gpu_token_q4_embedding_enabled();                // KELVO_DARSK_GPU_TOKEN_Q4_EMBEDDING
bool gpu_pending_token_cache_enabled();               // KELVO_DARSK_GPU_PENDING_TOKEN_CACHE
bool final_sequential_decode_enabled();               // KELVO_DARSK_FINAL_SEQUENTIAL_DECODE
bool final_draft_verify_mxfp8_enabled();              // KELVO_DARSK_FINAL_DRAFT_VERIFY_MXFP8
std::optional<uint64_t> final_draft_verify_tokens();  // KELVO_DARSK_FINAL_DRAFT_VERIFY_TOKENS
std::optional<uint64_t> speculative_pad_decode_tokens();      // KELVO_DARSK_SPEC_PAD_DECODE_TOKENS
std::optional<int32_t> speculative_pad_token_id_override();   // KELVO_DARSK_SPEC_PAD_TOKEN_ID
std::optional<uint64_t> decode_async_eval_interval();         // KELVO_DARSK_DECODE_ASYNC_EVAL_INTERVAL
std::optional<uint64_t> decoder_cache_eval_interval();        // KELVO_DARSK_EVAL_DECODER_CACHE_INTERVAL
bool eval_decoder_cache_each_token_enabled();         // KELVO_DARSK_EVAL_DECODER_CACHE_EACH_TOKEN
std::optional<uint64_t> decoder_layer_eval_interval();        // KELVO_DARSK_DECODER_LAYER_EVAL_INTERVAL
bool realtime_incremental_encoder_enabled();          // KELVO_DARSK_DISABLE_REALTIME_INCREMENTAL_ENCODER
bool fold_decoder_ada_into_ffn_norm_enabled();        // KELVO_DARSK_FOLD_DECODER_ADA_INTO_FFN_NORM
bool segment_realtime_audio_embeddings_enabled();     // KELVO_DARSK_SEGMENT_REALTIME_AUDIO_EMBEDDINGS
bool eval_realtime_audio_embeddings_each_append_enabled();  // ..._EVAL_REALTIME_AUDIO_EMBEDDINGS_EACH_APPEND

// ---- Per-use switches

// KELVO_DARSK_CACHE_LIMIT_MB: 128 unset or invalid, "0" none, else the number (MiB).
std::optional<uint64_t> mlx_cache_limit_mb();
// KELVO_MLX_ENCODER_SLIDING_WINDOW_TOKENS: a valid number (raised to 1), else the model's
// encoder_sliding_window when below 240, else 240.
uint64_t encoder_sliding_window(const config::ModelConfigSummary* summary);
// KELVO_DARSK_REALTIME_ENCODER_WINDOW_FRAMES: 32 or more, else 96.
uint64_t realtime_encoder_window_frames();
// KELVO_DARSK_TOKEN_HISTOGRAM_FILE, trimmed; empty counts as unset.
std::optional<std::string> token_histogram_file();

}  // namespace mlx_voxtral_realtime::darsk_backend::switches
