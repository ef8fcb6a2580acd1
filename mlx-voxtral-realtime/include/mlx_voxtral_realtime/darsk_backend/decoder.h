// The text decoder on the MLX graph path: decoder input rows (token embedding plus the audio row
// of the same position), the layers (RMS norm, grouped-query attention with traditional RoPE
// over a per-layer key/value cache, the delay-conditioned FFN norm, SwiGLU), the final norm, the
// tied output head and the greedy argmax.
//
// Every operation works on the runtime it is given (weights, the two multiplier caches, the
// emulated window and the profile counters of its decode state) and on the stream passed last.
// A decoder call builds one lazy MLX graph; evaluation happens at the host reads, where a
// switch asks for it, and at every stage while op profiling is on.
//
// Activations compute in float32: input rows are dequantised straight into float32 (the CPU
// kernels compute in float32, and MLX's bfloat16 paths lose the precision the decoder needs).
//
// Failures leave the caller's caches as they were: the stack operations borrow the old caches
// and return new ones. Entries already added to the multiplier caches and counters already
// recorded stay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx/array.h"
#include "mlx_voxtral_realtime/darsk_backend/decoder_kv_cache.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"

namespace mlx_voxtral_realtime::darsk_backend {

inline constexpr float kDecoderNormEps = 1e-5f;
inline constexpr float kDecoderDefaultRopeBase = 1000000.0f;

// ---- Head geometry

struct DecoderHeadGeometry {
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
};

// From the projection widths and the optional configuration: without a summary heads of 128;
// with one the configured head_dim, else q_dim / n_heads, else 128; the head counts configured
// or derived. Errors: "invalid decoder attention dims: ..." (any value below 1, a configured
// head_dim of 0 included, before any division by it) and "decoder attention shape mismatch: ..."
// (the heads do not tile the widths).
kelvo::Result<DecoderHeadGeometry> resolve_decoder_head_geometry(
    const std::optional<config::ModelConfigSummary>& summary, int32_t q_dim, int32_t k_dim);

// The configured rope_theta, else 1e6.
float decoder_rope_base(const std::optional<config::ModelConfigSummary>& summary);

// The sinusoidal delay embedding of length dim: cosines first, then sines; an odd dim leaves the
// last entry 0.
std::vector<float> decoder_delay_embedding(int32_t dim, uint64_t delay_tokens);

// "{layer}:{dim}:{delay}:{type name}", e.g. "3:3072:6:BFloat16".
std::string decoder_ada_multiplier_key(uint64_t layer, int32_t dim, uint64_t delay_tokens,
                                       kelvo_mlx::DType dtype);

// ---- Results

struct DecoderLogitsProbe {
  std::vector<int32_t> hidden_shape;
  std::vector<int32_t> normed_shape;
  std::vector<int32_t> logits_shape;
  std::vector<int32_t> next_token_ids;
  std::vector<int32_t> probe_shape;  // [rows, 16] when asked for, else empty
  std::vector<float> probe_logits;   // the first 16 logits of every row, row-major
};

struct DecoderLogitsArrays {
  std::vector<int32_t> hidden_shape;
  std::vector<int32_t> normed_shape;
  std::vector<int32_t> logits_shape;
  kelvo_mlx::Array next_token_ids;  // int32 [rows], on the device
  // Bool scalar, on the device: the logits are all finite. Whoever reads the ids checks it
  // (MlxRealtimeRuntime::require_finite): ids argmaxed from NaN logits are garbage, not text.
  kelvo_mlx::Array logits_finite;
};

struct DecoderStackOutput {
  DecoderLogitsProbe probe;
  std::vector<DecoderKvCache> caches;
  uint64_t layers_ran = 0;
};

struct DecoderStackArraysOutput {
  DecoderLogitsArrays arrays;
  std::vector<DecoderKvCache> caches;
};

struct DecoderAttentionOutput {
  kelvo_mlx::Array hidden;  // the input, for the residual
  DecoderKvCache cache;     // the layer's new cache
  kelvo_mlx::Array output;  // [T, dim]
};

struct DecoderLayerOutput {
  kelvo_mlx::Array hidden;  // [T, dim]
  DecoderKvCache cache;
};

// ---- Input rows

// The embedding rows of `ids` dequantised into float32, [ids, dim]: "token id out of range: {}"
// for the first id outside the table. Shared by every decoder input row, so that single rows and
// verified blocks see identical values.
kelvo::Result<kelvo_mlx::Array> decoder_embedding_rows_f32(const RuntimeQuantizedEmbeddingWeight& embedding,
                                                           const std::vector<int32_t>& ids,
                                                           const kelvo_mlx::Stream& stream);

// The embedding row of `token` plus audio row `position` when the audio is 2-D and holds that
// row; else the embedding row alone. [1, dim], float32. Profiled.
kelvo::Result<kelvo_mlx::Array> decoder_token_embedding_with_audio_row(MlxRealtimeRuntime& runtime,
                                                                       int32_t token,
                                                                       const kelvo_mlx::Array& audio,
                                                                       uint64_t position,
                                                                       const kelvo_mlx::Stream& stream);

// The same from an embedding weight the caller holds. Not profiled.
kelvo::Result<kelvo_mlx::Array> decoder_token_embedding_with_audio_row_prebound(
    const RuntimeQuantizedEmbeddingWeight& embedding, int32_t token, const kelvo_mlx::Array& audio,
    uint64_t position, const kelvo_mlx::Stream& stream);

// ---- Layers

// The attention sublayer of `layer` over hidden [T, dim] (taken). With a cache and T != 1 the
// call needs a concat-grown cache and no window ("cached decoder attention expects one token,
// got hidden shape {}").
kelvo::Result<DecoderAttentionOutput> decoder_attention_output_from_hidden_with_cache(
    MlxRealtimeRuntime& runtime, uint64_t layer, kelvo_mlx::Array hidden, const DecoderKvCache* cache,
    uint64_t cache_position_offset, std::optional<uint64_t> decoder_window, const kelvo_mlx::Stream& stream);

// (x · w1ᵀ, x · w3ᵀ) of `layer`.
kelvo::Result<std::pair<kelvo_mlx::Array, kelvo_mlx::Array>> decoder_ffn_gate_up(
    MlxRealtimeRuntime& runtime, uint64_t layer, const kelvo_mlx::Array& x, const kelvo_mlx::Stream& stream);

// The layer's delay multiplier 1 + ada_up(GELU(ada_down(e(t)))) [1, dim] in `dtype`, cached
// under its key; nothing when the layer has no "ada_down" weight.
kelvo::Result<std::optional<kelvo_mlx::Array>> decoder_ada_multiplier(MlxRealtimeRuntime& runtime,
                                                                      uint64_t layer, int32_t dim,
                                                                      uint64_t delay_tokens,
                                                                      kelvo_mlx::DType dtype,
                                                                      const kelvo_mlx::Stream& stream);

kelvo::Result<DecoderLayerOutput> decoder_layer_output_from_hidden_with_cache(
    MlxRealtimeRuntime& runtime, uint64_t layer, kelvo_mlx::Array hidden, const DecoderKvCache* cache,
    uint64_t delay_tokens, uint64_t cache_position_offset, std::optional<uint64_t> decoder_window,
    const kelvo_mlx::Stream& stream);

// ---- The stack

// `layer_count` layers over hidden [T, dim] (taken), then the final norm, the tied head and the
// argmax, read to the host (with the first 16 logits of every row when `probe`). Without caches
// every layer starts a fresh one. Errors: "decoder layer_count must be greater than zero",
// "decoder KV cache layer count mismatch: got {}, expected {}", "decoder logits shape mismatch:
// {}", and those of the layers.
kelvo::Result<DecoderStackOutput> decoder_layers_logits_from_hidden_with_cache(
    MlxRealtimeRuntime& runtime, uint64_t layer_count, kelvo_mlx::Array hidden,
    const std::vector<DecoderKvCache>* caches, uint64_t delay_tokens, uint64_t cache_position_offset,
    std::optional<uint64_t> decoder_window, bool probe, const kelvo_mlx::Stream& stream);

// The same with the argmax kept on the device.
kelvo::Result<DecoderStackArraysOutput> decoder_layers_logits_arrays_from_hidden_with_cache(
    MlxRealtimeRuntime& runtime, uint64_t layer_count, kelvo_mlx::Array hidden,
    const std::vector<DecoderKvCache>& caches, uint64_t delay_tokens, uint64_t cache_position_offset,
    std::optional<uint64_t> decoder_window, const kelvo_mlx::Stream& stream);

// The array's values as float32 on the host.
kelvo::Result<std::vector<float>> diag_host_f32(const kelvo_mlx::Array& array,
                                                const kelvo_mlx::Stream& stream);

// ---- Profile recorders: the last value (where the stage keeps one) becomes `us`, the total and
// entry `layer` of the stage's per-layer list (grown with zeros) gain `us`, saturating.

void record_decoder_layer_profile_us(MlxRealtimeRuntime& runtime, uint64_t layer, uint64_t us);
void record_decoder_attention_profile_us(MlxRealtimeRuntime& runtime, uint64_t layer, uint64_t us);
void record_decoder_attention_core_profile_us(MlxRealtimeRuntime& runtime, uint64_t layer, uint64_t us);
void record_decoder_wo_profile_us(MlxRealtimeRuntime& runtime, uint64_t layer, uint64_t us);
void record_decoder_ffn_profile_us(MlxRealtimeRuntime& runtime, uint64_t layer, uint64_t us);
void record_decoder_ffn_gate_up_profile_us(MlxRealtimeRuntime& runtime, uint64_t layer, uint64_t us);
void record_decoder_ffn_down_profile_us(MlxRealtimeRuntime& runtime, uint64_t layer, uint64_t us);

}  // namespace mlx_voxtral_realtime::darsk_backend
