// MlxRealtimeRuntime: the draft model at run time. It holds the model's paths and
// configuration, its weights once loaded (an MLX weight map, and the memory-mapped aligned file
// when one is used), the lazily filled weight caches and everything that belongs to the current
// recording (RuntimeDecodeState): encoder windows, audio embeddings, decoder caches, the last
// decode's outcome, counters and timings.
//
// One thread at a time: the runtime is built on one thread and may be used on another (the
// decode worker). All its MLX work runs on the process-wide draft stream (draft_stream()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/result.h"
#include "kelvo_mlx/array.h"
#include "kelvo_mlx/native_decoder_session.h"
#include "kelvo_mlx/safetensors_mmap.h"
#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/darsk_backend/quantized_weights.h"
#include "mlx_voxtral_realtime/tekken.h"

namespace mlx_voxtral_realtime::darsk_backend {

// The one CPU stream every draft-model operation runs on, made on first use. Each MLX stream
// costs a worker thread for good, and the model is built on one thread and used on another, so
// there is exactly one for the process.
const kelvo_mlx::Stream& draft_stream();

// Releases MLX's cached buffers (mlx_clear_cache); a failure is ignored, it changes no result.
void clear_mlx_buffer_cache();

// Adds with saturation at the largest u64.
inline void saturating_add(uint64_t& counter, uint64_t amount) {
  counter = counter > UINT64_MAX - amount ? UINT64_MAX : counter + amount;
}

// ---- Per-layer caches ------------------------------------------------------------------------

// One encoder layer's key/value window. Filled when k and v are present and tokens > 0.
struct EncoderKvCache {
  std::optional<kelvo_mlx::Array> k;  // [1, Hkv, tokens, hd], keys after rotary positions
  std::optional<kelvo_mlx::Array> v;  // [1, Hkv, tokens, hd]
  uint64_t tokens = 0;
  uint64_t pos_offset = 0;  // absolute stem-frame position of the first position held

  bool filled() const { return k.has_value() && v.has_value() && tokens > 0; }
  kelvo::Result<EncoderKvCache> clone() const;
};

// One decoder layer's key/value cache: concat-grown (ring_capacity 0) or a ring.
struct DecoderKvCache {
  kelvo_mlx::Array k;  // [1, n_kv_heads, slots, head_dim]
  kelvo_mlx::Array v;
  uint64_t cached_tokens = 0;
  uint64_t ring_capacity = 0;
  uint64_t write_slot = 0;
};

// The decoder state kept between realtime decodes of one recording.
struct RealtimeDecoderCache {
  std::optional<uint64_t> decoder_sliding_window_tokens;
  std::optional<kelvo_mlx::Array> pending_gpu_token;
  std::vector<int32_t> prompt_ids;
  std::vector<int32_t> generated_ids;
  std::vector<DecoderKvCache> caches;
  std::vector<int32_t> last_logits_shape;
  std::vector<int32_t> last_probe_shape;
  std::vector<float> last_probe_values;
  uint64_t decoder_layers = 0;
  uint64_t delay_tokens = 0;
  uint64_t encoder_layers = 0;
  uint64_t prefix_tokens = 0;
  uint64_t context_tokens = 0;
  uint64_t cache_position_offset = 0;
  uint64_t audio_tokens_available = 0;
  uint32_t audio_dim = 0;
  uint32_t pending_id = 0;
};

// The outcome of one cached greedy decode, kept for diagnostics.
struct CachedGreedyDecodeProbe {
  std::vector<int32_t> prefix_shape;
  std::vector<int32_t> generated_ids;
  std::vector<int32_t> final_cache_k_shape;
  std::vector<int32_t> final_cache_v_shape;
  std::vector<int32_t> last_logits_shape;
  std::vector<int32_t> last_probe_shape;
  std::vector<float> last_probe_values;
  uint64_t encoder_layers_ran = 0;
  uint64_t decoder_layers_ran = 0;
  uint64_t final_context_tokens = 0;
  uint64_t cache_layers = 0;
};

// The native decoder session kept between realtime decodes; owns the session.
struct NativeRealtimeDecoderCache {
  std::vector<int32_t> prompt_ids;
  std::vector<int32_t> generated_ids;
  kelvo_mlx::NativeDecoderSession session;
  uint64_t decoder_layers = 0;
  uint64_t delay_tokens = 0;
  uint64_t encoder_layers = 0;
  uint64_t prefix_tokens = 0;
  uint64_t context_tokens = 0;
  uint64_t max_tokens = 0;
  uint64_t audio_tokens_available = 0;
  int32_t audio_dim = 0;
  int32_t pending_id = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t vocab_size = 0;
  float pending_logit_value = 0.0f;
};

// One decoder layer's weights gathered for the native path.
struct RuntimeNativeDecoderLayerWeights {
  RuntimeQuantizedLinearWeight wq, wk, wv, wo, w1, w3, w2;
  std::optional<kelvo_mlx::Array> ffn_multiplier;
  kelvo_mlx::Array attention_norm;
  kelvo_mlx::Array ffn_norm;
  int32_t hidden_dim = 0;
  int32_t q_offset = 0;
  int32_t k_offset = 0;
  int32_t v_offset = 0;
  int32_t up_offset = 0;
};

// A plan's float arrays in the session's type, row-contiguous and evaluated: the native calls
// convert whatever differs from the session's type on every call, which for the model's
// bfloat16 scales and biases cost more than the tokens of a live partial.
struct RuntimeNativeTypedLayer {
  kelvo_mlx::Array attention_norm;
  kelvo_mlx::Array ffn_norm;
  kelvo_mlx::Array ffn_multiplier;
  std::vector<kelvo_mlx::QuantizedMatrix> matrices;  // q, k, v, o, gate, up, down
};

struct RuntimeNativeTypedWeights {
  std::vector<RuntimeNativeTypedLayer> layers;
  kelvo_mlx::QuantizedMatrix embedding;
  kelvo_mlx::QuantizedMatrix head;
  kelvo_mlx::Array final_norm;
};

// The decoder's weights gathered once for the native path.
struct RuntimeNativeDecoderPlan {
  RuntimeQuantizedLinearWeight head;
  RuntimeQuantizedEmbeddingWeight embedding;
  std::vector<RuntimeNativeDecoderLayerWeights> layer_weights;
  kelvo_mlx::Array final_norm;
  uint64_t layers = 0;
  uint64_t delay_tokens = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t hidden_dim = 0;
  int32_t ffn_dim = 0;
  float rms_norm_eps = 1e-5f;
  float rope_theta = 1e6f;
  kelvo_mlx::DType dtype = kelvo_mlx::DType::Float16;
  // Set when every layer has its multiplier and every matrix is affine 4-bit.
  std::shared_ptr<const RuntimeNativeTypedWeights> typed;
};

// The KV rows a fresh native decode's prompt positions left, with what made them. Every session
// of a process prefills the same leading prompt positions over the same silent audio: a fresh
// decode takes the rows of the leading positions whose id and audio row are the same bits, made
// by the same kernels, and prefills only the rest.
struct NativePromptRows {
  std::string kernels;                        // the path's dimensions, type and layer kernels
  std::vector<int32_t> ids;                   // the positions' prompt ids
  std::vector<float> audio;                   // their audio rows, as float32, row by row
  int32_t audio_dim = 0;
  std::vector<std::vector<std::byte>> rows;   // per position: read_kv_rows(position, 1)
};

// ---- The runtime record -----------------------------------------------------------------------

struct RuntimeConfigState {
  std::optional<config::ModelConfigSummary> model_config;
  std::optional<std::filesystem::path> weights_path;
  std::optional<std::filesystem::path> tokenizer_path;
};

// Everything of the current recording. A new recording starts from a default-made value.
struct RuntimeDecodeState {
  // Streaming encoder.
  std::optional<kelvo_mlx::Array> conv1_tail;
  uint64_t conv1_tail_frames = 0;
  uint64_t conv1_tail_bins = 0;
  std::optional<kelvo_mlx::Array> conv2_tail;
  uint64_t conv2_tail_frames = 0;
  uint64_t conv2_tail_channels = 0;
  uint64_t conv2_total_conv1_frames = 0;
  std::optional<kelvo_mlx::Array> encoder_ds_buf;
  uint64_t encoder_ds_buf_frames = 0;
  uint64_t encoder_ds_buf_width = 0;
  std::vector<EncoderKvCache> encoder_kv_caches;
  std::vector<float> realtime_mel_values;
  uint64_t mel_bins = 0;
  uint64_t encoder_layers_ran = 0;

  // Audio embeddings: materialised rows followed by the segments, oldest first.
  std::optional<kelvo_mlx::Array> realtime_audio_embeddings;
  std::vector<kelvo_mlx::Array> realtime_audio_embedding_segments;
  uint64_t realtime_audio_embedding_pending_tokens = 0;
  std::vector<int32_t> realtime_audio_embedding_shape;  // empty or [rows, width]
  // The same rows in the native decoder's session type, each converted once: a decode would
  // otherwise copy and convert the whole recording at every call. A host block grown by
  // doubling; arrays handed out keep their block alive and only rows past theirs are written.
  struct SessionTypedAudioRows {
    std::shared_ptr<std::byte> block;
    kelvo_mlx::DType dtype = kelvo_mlx::DType::Float16;
    uint64_t width = 0;
    uint64_t capacity = 0;
    uint64_t rows = 0;
  };
  SessionTypedAudioRows session_typed_audio;

  // Decoding.
  std::optional<uint64_t> decoder_window_tokens;
  std::optional<uint64_t> emulated_decoder_window;
  std::optional<RealtimeDecoderCache> decoder_cache;
  std::optional<NativeRealtimeDecoderCache> native_decoder_cache;
  std::optional<CachedGreedyDecodeProbe> greedy_probe;
  std::map<int32_t, uint64_t> generated_id_counts;

  // Outcome of the last decode step.
  std::string last_decode_reason;
  std::optional<std::string> last_transcript;
  std::optional<std::string> last_step_error;
  uint64_t prompt_tokens_used = 0;
  bool attempted_decode = false;
  bool decode_ready = false;
  std::vector<int32_t> last_generated_token_ids;
  std::string last_stop_reason;
  uint64_t last_decode_budget = 0;
  uint64_t last_transcript_len = 0;
  std::optional<std::string> last_error;
  std::string decoder_cache_last_event;

  // Counters.
  uint64_t decode_calls = 0;
  uint64_t final_decode_calls = 0;
  uint64_t ingest_calls = 0;
  uint64_t mel_chunks = 0;
  uint64_t mel_frames = 0;
  uint64_t mel_values = 0;
  uint64_t decoder_cache_hits = 0;
  uint64_t decoder_cache_misses = 0;
  uint64_t decoder_cache_resets = 0;
  uint64_t spec_verify_calls = 0;
  uint64_t spec_drafted_tokens = 0;
  uint64_t spec_accepted_tokens = 0;
  uint64_t generated_ids_observed = 0;
  uint64_t draft_verify_calls = 0;
  uint64_t draft_proposed_comparisons = 0;
  uint64_t draft_accepted_comparisons = 0;
  uint64_t draft_mismatches = 0;
  uint64_t draft_resyncs = 0;
  uint64_t draft_verify_us = 0;
  std::string draft_bail_reason;
  uint64_t checkpoint_slices_run = 0;
  uint64_t checkpoint_suspends = 0;
  uint64_t checkpoint_encoder_us = 0;
  uint64_t checkpoint_decode_us = 0;
  uint64_t checkpoint_verify_proposed = 0;
  uint64_t checkpoint_verify_accepted = 0;
  uint64_t checkpoint_resyncs = 0;
  std::string checkpoint_bail_reason;

  // Timings, microseconds.
  uint64_t encoder_last_us = 0;
  uint64_t encoder_total_us = 0;
  uint64_t final_encoder_last_us = 0;
  uint64_t final_encoder_total_us = 0;
  uint64_t final_decoder_last_us = 0;
  uint64_t final_decoder_total_us = 0;
  uint64_t final_decoder_prefill_last_us = 0;
  uint64_t final_decoder_token_loop_last_us = 0;
  uint64_t decoder_last_us = 0;
  uint64_t decoder_total_us = 0;
  uint64_t decoder_prefill_last_us = 0;
  uint64_t decoder_prefill_total_us = 0;
  // Prompt positions whose KV rows fresh native decodes took from an earlier prefill.
  uint64_t decoder_prefill_reused_positions = 0;
  uint64_t decoder_token_loop_last_us = 0;
  uint64_t decoder_token_loop_total_us = 0;
  uint64_t decoder_profiled_tokens = 0;
  uint64_t decoder_embedding_last_us = 0;
  uint64_t decoder_embedding_total_us = 0;
  uint64_t decoder_layer_last_us = 0;
  uint64_t decoder_layer_total_us = 0;
  uint64_t decoder_attention_last_us = 0;
  uint64_t decoder_attention_total_us = 0;
  uint64_t decoder_qkv_total_us = 0;
  uint64_t decoder_attention_core_total_us = 0;
  uint64_t decoder_wo_total_us = 0;
  uint64_t decoder_ffn_last_us = 0;
  uint64_t decoder_ffn_total_us = 0;
  uint64_t decoder_ffn_gate_up_total_us = 0;
  uint64_t decoder_ffn_down_total_us = 0;
  uint64_t decoder_logits_last_us = 0;
  uint64_t decoder_logits_total_us = 0;
  std::vector<uint64_t> decoder_layer_total_us_by_layer;
  std::vector<uint64_t> decoder_attention_total_us_by_layer;
  std::vector<uint64_t> decoder_qkv_total_us_by_layer;
  std::vector<uint64_t> decoder_attention_core_total_us_by_layer;
  std::vector<uint64_t> decoder_wo_total_us_by_layer;
  std::vector<uint64_t> decoder_ffn_total_us_by_layer;
  std::vector<uint64_t> decoder_ffn_gate_up_total_us_by_layer;
  std::vector<uint64_t> decoder_ffn_down_total_us_by_layer;
};

// The streaming encoder's state between chunks: new handles on the same arrays. A failed ingest
// puts back the state it started from; a state taken after some audio and put into a fresh
// recording continues as if that audio had been ingested there (the streamed rows are the same
// bits whatever the chunks).
struct EncoderStreamState {
  std::optional<kelvo_mlx::Array> conv1_tail;
  uint64_t conv1_tail_frames = 0, conv1_tail_bins = 0;
  std::optional<kelvo_mlx::Array> conv2_tail;
  uint64_t conv2_tail_frames = 0, conv2_tail_channels = 0, conv2_total_conv1_frames = 0;
  std::optional<kelvo_mlx::Array> encoder_ds_buf;
  uint64_t encoder_ds_buf_frames = 0, encoder_ds_buf_width = 0;
  std::vector<EncoderKvCache> encoder_kv_caches;
  uint64_t mel_bins = 0;
  uint64_t encoder_layers_ran = 0;
  std::optional<kelvo_mlx::Array> realtime_audio_embeddings;
  std::vector<kelvo_mlx::Array> realtime_audio_embedding_segments;
  uint64_t realtime_audio_embedding_pending_tokens = 0;
  std::vector<int32_t> realtime_audio_embedding_shape;
};

// The counters and timings of the decode state that the diagnostics report under "realtime",
// with their keys, in report order. A recording starts from a default-made state, which sets
// every one of them to 0.
struct RealtimeCounterField {
  const char* key;
  uint64_t RuntimeDecodeState::*field;
};
const std::vector<RealtimeCounterField>& realtime_counter_fields();

// A mel chunk of the front end: values bin-major (bin b, frame t at b * frames + t).
struct MelChunk {
  const std::vector<float>& values;
  uint64_t bins = 0;
  uint64_t frames = 0;
};

// The whole-input encoder's result.
struct EncoderAudioEmbeddingsArrays {
  std::vector<int32_t> hidden_shape;  // [T, D] after the layers, before the final norm
  uint64_t layers_ran = 0;
  kelvo_mlx::Array normed_hidden;
  kelvo_mlx::Array grouped_hidden;
  kelvo_mlx::Array projected_hidden;
  kelvo_mlx::Array audio_embeddings;
};

// The outcome of one decode step. Steps never fail: a problem becomes a reason code and,
// when it comes from an error, the error's outermost message.
struct RuntimeStepOutput {
  std::string decode_reason;
  std::optional<std::string> transcript;
  std::optional<std::string> error;
  uint64_t prompt_tokens_used = 0;
  bool attempted_decode = false;
  bool decode_ready = false;
};

// What a realtime decode returns to its step.
struct RealtimeFinalOutput {
  std::string text;
  std::vector<int32_t> generated_ids;
  CachedGreedyDecodeProbe probe;
};

// The state of one final verification pass (a fresh decode that checks the previous decode's
// ids in blocks); lives for the pass. Every member has an initializer, so a designated
// initializer names only the audio.
struct FreshFinalDecodeState {
  bool spec_pad_enabled = false;
  uint64_t spec_pad_tokens = 0;
  std::vector<DecoderKvCache> caches{};  // concat-grown; the pass uses no window
  std::vector<int32_t> generated_ids{};
  std::vector<int32_t> prefix_shape{};
  std::vector<int32_t> last_logits_shape{};
  std::vector<int32_t> last_probe_shape{};
  std::vector<float> last_probe_values{};
  std::vector<int32_t> draft_ids{};  // cut before its first end-of-sequence id
  std::string stop_reason{};
  std::optional<int32_t> eos_id{};
  kelvo_mlx::Array audio_embeddings;
  uint64_t encoder_layers = 0;
  uint64_t max_steps = 0;
  uint64_t decoder_layers = 0;
  uint64_t delay_tokens = 0;
  uint64_t position = 0;
  uint64_t cache_position_offset = 0;
  uint64_t draft_cursor = 0;
  uint64_t verify_block_tokens = 0;
  uint64_t resync_shift = 0;
  uint64_t verify_calls = 0;
  uint64_t proposed_comparisons = 0;
  uint64_t accepted_comparisons = 0;
  uint64_t mismatches = 0;
  uint64_t spec_verify_calls = 0;
  uint64_t spec_drafted_tokens = 0;
  uint64_t spec_accepted_tokens = 0;
  int32_t pending_id = 0;
  bool draft_verification = false;

  bool budget_reached() const { return generated_ids.size() >= max_steps; }
  bool at_eos() const { return eos_id.has_value() && *eos_id == pending_id; }
};

// What this process has measured of the draft model's speed, kept across recordings (a reset
// leaves it): the cost model of a one-shot decode, predicted before it runs. Encoder work is
// counted in stem frames and in query-key pairs per layer and head (a whole input of T frames
// attends T (T + 1) / 2 pairs, a streaming chunk those its window holds); the attention's time
// is its kernels' own, the rest is wall time.
struct MeasuredDraftSpeed {
  struct Encoder {
    uint64_t frames = 0, pairs = 0, attention_us = 0, other_us = 0;
  };
  struct Decoder {
    uint64_t us = 0, ids = 0;
  };
  Encoder streaming;  // streaming ingests; their decodes' wall time is in `realtime`
  Encoder whole;      // whole-input encodes of one-shot decodes
  Decoder realtime;   // realtime decodes (they also wait for the streaming encoder's work)
  Decoder verify;     // the one-shot decodes' verification passes
  uint64_t attention_us_seen = 0;  // the attention kernels' total already counted
};

// The encoder's fixed structure.
inline constexpr uint64_t kEncoderLayers = 32;

// (heads, key/value heads, head width) of the encoder attention from its projection widths: the
// configured n_heads when it divides them, else the largest of 32, 24, 16, 12, 8, 6, 4, 2 that
// does (1 when none). Error "invalid encoder attention dims: ..." when the head width does not
// tile the key and value widths.
kelvo::Result<std::tuple<int32_t, int32_t, int32_t>> resolve_encoder_head_geometry(
    const std::optional<config::ModelConfigSummary>& summary, int32_t q_dim, int32_t k_dim, int32_t v_dim);
inline constexpr uint64_t kEncoderDownsample = 4;
inline constexpr float kEncoderNormEps = 1e-5f;

class MlxRealtimeRuntime {
 public:
  // No I/O and no MLX call.
  MlxRealtimeRuntime(std::optional<std::filesystem::path> weights_path,
                     std::optional<std::filesystem::path> tokenizer_path,
                     std::optional<config::ModelConfigSummary> model_config);
  static MlxRealtimeRuntime create(std::optional<std::filesystem::path> weights_path,
                                   std::optional<std::filesystem::path> tokenizer_path,
                                   std::optional<config::ModelConfigSummary> model_config) {
    return MlxRealtimeRuntime(std::move(weights_path), std::move(tokenizer_path),
                              std::move(model_config));
  }

  MlxRealtimeRuntime(MlxRealtimeRuntime&&) noexcept = default;
  MlxRealtimeRuntime& operator=(MlxRealtimeRuntime&&) noexcept = default;
  MlxRealtimeRuntime(const MlxRealtimeRuntime&) = delete;
  MlxRealtimeRuntime& operator=(const MlxRealtimeRuntime&) = delete;

  // ---- Lifecycle

  // Loads the weights (the MLX map, and the mapped aligned file in the mapping modes). A
  // failure before the commit leaves the runtime unchanged, so the next caller retries.
  // With a native switch on, also builds (and may prewarm) the native decoder plan; a failure
  // there fails the call but keeps the loaded weights.
  kelvo::Status load();
  bool weights_loaded() const { return weights.has_value(); }
  // Loads when the weights are absent.
  kelvo::Status ensure_loaded();
  // Reads every weight into memory now (the MLX map's arrays are read from the file on first
  // use; a mapped file's pages are asked for ahead), so the first decode does not wait on the disk.
  kelvo::Status page_in_weights();

  // Starts a new recording: waits for the draft stream, then replaces `decode` with an empty
  // state. Weights, weight caches, tokenizer and plan stay.
  void reset_realtime_state();

  // KELVO_DARSK_CACHE_LIMIT_MB, read at every call: 128 unset or invalid, none for 0.
  static std::optional<uint64_t> mlx_cache_limit_mb();
  // Clears MLX's buffer cache when KELVO_DARSK_CLEAR_CACHE_EACH_STEP is on.
  static void maybe_clear_mlx_cache();

  // A plain tensor of the weights by name ("missing tensor: {}").
  kelvo::Result<kelvo_mlx::Array> load_array(std::string_view name);

  // Drops the decoder caches and records `reason` as the last cache event.
  void invalidate_realtime_decoder_cache(std::string_view reason);

  // ---- Non-finite values: a broken model's output is an error, never text

  // "draft model {what} are not finite (NaN or infinity): {weights file} holds non-finite weights
  // or weights that overflow".
  kelvo::Error non_finite_error(std::string_view what) const;
  // Evaluates the flags (Array::all_finite of the values in question) and fails with
  // non_finite_error(what) unless every one reads true. Reads the values only: their bits are
  // those of the unchecked path.
  kelvo::Status require_finite(const std::vector<const kelvo_mlx::Array*>& flags, std::string_view what) const;

  // ---- Quantised weights (cached per name until the weights are reloaded)

  kelvo::Result<RuntimeQuantizedLinearWeight> load_quantized_linear(std::string_view name);
  kelvo::Result<RuntimeQuantizedEmbeddingWeight> load_quantized_embedding();

  // ---- Streaming audio encoder

  // Encodes the new mel frames and appends the finished audio-embedding rows. A failed call
  // restores the stream state it started from; its counters keep the chunk.
  kelvo::Status ingest_realtime_mel(const MelChunk& chunk);

  // The streaming encoder's state now (clones of its arrays), and putting one back into the
  // current recording (its audio-embedding rows and encoder windows are replaced).
  kelvo::Result<EncoderStreamState> encoder_stream_state() const;
  void restore_encoder_stream_state(EncoderStreamState state);

  // One encoder layer over the layer's key/value window. `hidden` [T, D] is consumed.
  kelvo::Result<kelvo_mlx::Array> streaming_encoder_layer_output_from_hidden(
      uint64_t layer, kelvo_mlx::Array hidden, const kelvo_mlx::Stream& stream);

  // (heads, key/value heads, head width) of the encoder attention.
  kelvo::Result<std::tuple<int32_t, int32_t, int32_t>> encoder_attention_dims(int32_t q_dim,
                                                                              int32_t k_dim,
                                                                              int32_t v_dim) const;
  // W in stem frames (read at every use), at least 1.
  uint64_t encoder_sliding_window() const;

  // `x` + the named optional bias [n] (x unchanged when the weights have no such tensor).
  kelvo::Result<kelvo_mlx::Array> add_optional_bias(kelvo_mlx::Array x, std::string_view name,
                                                    const kelvo_mlx::Stream& stream);

  // Appends rows [n, width] to the audio-embeddings buffer.
  kelvo::Status append_realtime_audio_embeddings(kelvo_mlx::Array rows,
                                                 const kelvo_mlx::Stream& stream);

  // The buffer's rows joined into one array (nothing when it is empty); the buffer is replaced
  // by the joined rows.
  kelvo::Result<std::optional<kelvo_mlx::Array>> materialize_realtime_audio_embeddings(
      const kelvo_mlx::Stream& stream);

  // The buffer's rows [rows, width] converted to `type` (as astype converts them), evaluated and
  // row-contiguous; only the rows added since the last call are converted and copied. The
  // buffer itself is left as it is.
  kelvo::Result<kelvo_mlx::Array> realtime_audio_embeddings_as(kelvo_mlx::DType type,
                                                              const kelvo_mlx::Stream& stream);

  // ---- Whole-input audio encoder

  kelvo::Result<EncoderAudioEmbeddingsArrays> encoder_audio_embeddings_arrays_from_mel_values(
      const std::vector<float>& values, uint64_t bins, uint64_t frames,
      const kelvo_mlx::Stream& stream);

  // ---- Tokenizer (loaded on first use; kept across recordings)

  // "darsk backend requires a Tekken tokenizer path" without a path; a load error is returned
  // and nothing is kept, so the next call tries again.
  kelvo::Result<const tekken::Tekkenizer*> ensure_tokenizer_loaded();
  // The id of "</s>"; nothing without a tokenizer path or when the file has no such token.
  kelvo::Result<std::optional<int32_t>> tokenizer_eos_id();
  // The text of generated ids, control tokens dropped. A negative id fails before the tokenizer
  // is touched.
  kelvo::Result<std::string> decode_generated_token_ids(const std::vector<int32_t>& ids);

  // ---- Greedy decoding

  // Greedy ids over the prompt and the audio rows (consumed). Realtime mode (all three options
  // on) continues the stored decoder state when the reuse checks pass and stores the state it
  // ends with; fresh final mode (all off) verifies `draft_ids` in blocks and stores nothing.
  kelvo::Result<CachedGreedyDecodeProbe> cached_greedy_decode_from_audio_embeddings(
      const std::vector<int32_t>& prompt_ids, kelvo_mlx::Array audio_embeddings,
      uint64_t encoder_layers, uint64_t max_steps, bool reuse_cache, bool store_cache,
      bool use_decoder_window, const std::optional<std::vector<int32_t>>& draft_ids);

  // One slice of the final verification pass: a block verification, up to 8 serial steps or a
  // pad verification. Progress is read from the state.
  kelvo::Status fresh_final_decode_slice(FreshFinalDecodeState& state, uint64_t& resyncs);
  // Feeds the pending id and reads the next prediction.
  kelvo::Status checkpoint_serial_step(FreshFinalDecodeState& state,
                                       const kelvo_mlx::Stream& stream);
  // (block verification allowed, block length) for these weights and switches.
  std::pair<bool, uint64_t> final_draft_verify_tokens_for_runtime() const;

  // ---- Speed

  // Predicted wall microseconds of a one-shot decode (decode_step with full = true) of
  // `mel_frames` frames generating up to `max_new_tokens` ids: from the measured whole-input
  // encoder and verification pass, else from the streaming encoder and realtime decodes
  // (whose time per frame, decoding included, stands in for both). Nothing before any of them
  // was measured.
  std::optional<uint64_t> predicted_one_shot_decode_us(uint64_t mel_frames, uint64_t max_new_tokens) const;

  // ---- Decode steps (never fail: the outcome is a reason code)

  // full = false: streaming ingest of the chunk. full = true: one-shot decode of the chunk,
  // verifying the previous decode's ids.
  RuntimeStepOutput decode_step(const MelChunk& chunk, bool full, uint64_t max_new_tokens,
                                const std::optional<std::vector<uint32_t>>& prompt);
  // A partial (final = false) or final decode over the streamed audio rows.
  RuntimeStepOutput decode_realtime_audio_embeddings_step(
      uint64_t max_new_tokens, const std::optional<std::vector<uint32_t>>& prompt, bool final);
  kelvo::Result<RealtimeFinalOutput> transcribe_realtime_final(const std::vector<int32_t>& prompt,
                                                               uint64_t budget);
  // Copies the output into the last-step fields and returns it unchanged.
  RuntimeStepOutput store_decode_step_output(RuntimeStepOutput output);

  // ---- Diagnostics (read only)

  kelvo::Json debug_stats() const;
  kelvo::Json summary_stats() const;
  // With KELVO_DARSK_LOG_TOKEN_HISTOGRAM on: one JSON line to KELVO_DARSK_TOKEN_HISTOGRAM_FILE
  // (when set) and the event "generated token histogram". Never fails.
  void maybe_log_generated_token_histogram(std::span<const int32_t> ids) const;

  // ---- State (the fields of the record)

  RuntimeConfigState config;
  std::optional<kelvo_mlx::ArrayMap> weights;
  std::optional<kelvo_mlx::MmapSafetensors> mmap_weights;
  std::optional<std::filesystem::path> mmap_weights_path;
  std::optional<tekken::Tekkenizer> tokenizer;
  std::map<std::string, RuntimeQuantizedLinearWeight, std::less<>> linear_weights;
  std::map<std::string, RuntimeQuantizedEmbeddingWeight, std::less<>> embedding_weights;
  std::map<std::string, kelvo_mlx::Array, std::less<>> ada_multiplier_cache;
  std::map<std::string, kelvo_mlx::Array, std::less<>> derived_array_cache;
  std::optional<RuntimeNativeDecoderPlan> native_plan;
  // Kept across recordings (reset_realtime_state leaves it).
  std::optional<NativePromptRows> native_prompt_rows;
  RuntimeDecodeState decode;
  MeasuredDraftSpeed measured_speed;

 private:
  // Attention kernel time since the last call, for the bucket that just waited for it.
  uint64_t take_attention_us();
  // A streaming run of `frames` new stem frames after `held` window rows took `us`: the
  // encoder's times and the measured speed.
  void record_streaming_speed(uint64_t frames, uint64_t held, uint64_t us);
  kelvo::Result<CachedGreedyDecodeProbe> fresh_final_decode(
      const std::vector<int32_t>& prompt_ids, kelvo_mlx::Array audio_embeddings,
      uint64_t encoder_layers, uint64_t max_steps,
      const std::optional<std::vector<int32_t>>& draft_ids);
  kelvo::Result<CachedGreedyDecodeProbe> sequential_final_decode(
      const std::vector<int32_t>& prompt_ids, kelvo_mlx::Array audio_embeddings,
      uint64_t encoder_layers, uint64_t max_steps);
  kelvo::Status ingest_realtime_mel_streaming(const MelChunk& chunk);
  kelvo::Status ingest_realtime_mel_windowed(const MelChunk& chunk);
  kelvo::Status encode_streaming_frames(const MelChunk& chunk, const kelvo_mlx::Stream& stream);
  kelvo::Result<kelvo_mlx::Array> encoder_layer(uint64_t layer, kelvo_mlx::Array hidden,
                                                bool streaming, const kelvo_mlx::Stream& stream);
  kelvo::Result<kelvo_mlx::Array> project_named(const kelvo_mlx::Array& x, std::string_view name,
                                                const kelvo_mlx::Stream& stream);
  // project_named for each name, the 4-bit matrices of one input width and group size in one
  // product node (one job on the native pool; the same bits as one by one).
  kelvo::Result<std::vector<kelvo_mlx::Array>> project_named_parts(const kelvo_mlx::Array& x,
                                                                  const std::vector<std::string>& names,
                                                                  const kelvo_mlx::Stream& stream);
  // silu(x W1^T) * (x W3^T) of the layer's feed-forward; 4-bit gate and up of one shape run with
  // their SwiGLU as one node (one pool job, the same bits as products then swiglu).
  kelvo::Result<kelvo_mlx::Array> gate_up_swiglu(const kelvo_mlx::Array& x, uint64_t layer,
                                                 const kelvo_mlx::Stream& stream);
};

// An f32 mask [1, 1, q_len, k_len]: 0 where the key's absolute position is at most the
// query's and within max(window, 1) - 1 before it, else negative infinity.
kelvo::Result<kelvo_mlx::Array> build_causal_sliding_mask_with_positions(uint64_t q_len,
                                                                         uint64_t k_len,
                                                                         uint64_t q_start,
                                                                         uint64_t k_start,
                                                                         uint64_t window);

// Keeps the newest min(window, L) positions of k and v in the cache.
kelvo::Status store_encoder_kv_window(EncoderKvCache& cache, const kelvo_mlx::Array& k,
                                      const kelvo_mlx::Array& v, uint64_t window, uint64_t offset,
                                      const kelvo_mlx::Stream& stream);

// Positions 0 .. min(L, count) - 1 on axis 2 of a four-axis array.
kelvo::Result<kelvo_mlx::Array> slice_kv_tokens(const kelvo_mlx::Array& array, uint64_t count,
                                                const kelvo_mlx::Stream& stream);

// Frames start .. end - 1 of every bin row of a bin-major mel list.
std::vector<float> slice_realtime_mel_window(const std::vector<float>& values, uint64_t bins,
                                             uint64_t row_length, uint64_t start, uint64_t end);

}  // namespace mlx_voxtral_realtime::darsk_backend
