// The native decoder path: the decoder's weights gathered into a plan, the session
// configuration, the prewarm at load, the fused-layer list, the per-layer steps, and greedy
// decoding on a native decoder session kept between realtime calls.
//
// Everything runs on the caller's thread with the caller's stream (the draft stream).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <optional>
#include <span>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx/native_decoder_session.h"
#include "kelvo_mlx/native_decoder_token.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"

namespace mlx_voxtral_realtime::darsk_backend {

kelvo::Result<RuntimeNativeDecoderPlan> build_native_decoder_plan(MlxRealtimeRuntime& runtime, uint64_t layers,
                                                                  uint64_t delay_tokens, kelvo_mlx::DType dtype,
                                                                  const kelvo_mlx::Stream& stream);

kelvo::Result<kelvo_mlx::NativeDecoderSessionConfig> native_decoder_session_config(MlxRealtimeRuntime& runtime,
                                                                                   uint64_t layers,
                                                                                   uint64_t max_tokens);

// Runs one whole token on a throw-away session so the native kernels have run once.
kelvo::Status prewarm_native_decoder_plan(bool window_set, uint64_t window_tokens,
                                          const RuntimeNativeDecoderPlan& plan, const kelvo_mlx::Stream& stream);

// Borrows from the plan, which must outlive the list.
kelvo::Result<std::vector<kelvo_mlx::NativeDecoderFusedLayer>> native_decoder_fused_layers(
    const RuntimeNativeDecoderPlan& plan);

// One decoder layer from weights looked up by name; the output lands in slot 1.
kelvo::Status native_decoder_layer_step_scaffold(MlxRealtimeRuntime& runtime, kelvo_mlx::NativeDecoderSession& session,
                                                 uint64_t layer, int32_t input_slot, int32_t position,
                                                 int32_t context_tokens, uint64_t delay_tokens,
                                                 const kelvo_mlx::Stream& stream);

// Prompt tokens[i] at position first_position + i through every layer of the plan at once,
// leaving the KV cache as the per-token steps (embedding row plus audio row, then
// native_decoder_prebound_token_from_loaded_hidden) would; no logits. False, with nothing done,
// when the batch cannot reproduce those steps here (layers without the time-conditioned
// multiplier, positions wrapping the ring, fused-kernel switches): then step the tokens one by one.
kelvo::Result<bool> native_decoder_prefill(kelvo_mlx::NativeDecoderSession& session,
                                           const RuntimeNativeDecoderPlan& plan,
                                           std::span<const int32_t> tokens, uint64_t first_position,
                                           const kelvo_mlx::Array& audio, const kelvo_mlx::Stream& stream);

// All layers of one token from the plan (hidden state already in slot 0), then the final norm
// and the head's greedy choice.
kelvo::Result<kelvo_mlx::NativeGreedyToken> native_decoder_prebound_token_from_loaded_hidden(
    kelvo_mlx::NativeDecoderSession& session, const RuntimeNativeDecoderPlan& plan, int32_t write_slot,
    int32_t context_tokens, int32_t position, const kelvo_mlx::Stream& stream);

// Whether a kept plan serves a decode of `layers` layers at `delay_tokens` in `dtype`.
bool native_plan_reusable(const RuntimeNativeDecoderPlan& plan, uint64_t layers, uint64_t delay_tokens,
                          kelvo_mlx::DType dtype);

// The KV capacity of a native decode: prefix + max_tokens + 1 positions (at least the window,
// else 2048), or with the ring cache on the plan path max(prefix + 1, window).
uint64_t native_decoder_capacity(bool plan_path, bool ring_cache, std::optional<uint64_t> window, uint64_t prefix,
                                 uint64_t max_tokens);

// Cached greedy decoding of a realtime call on the native session (see greedy_decode.cpp).
kelvo::Result<CachedGreedyDecodeProbe> native_cached_greedy_decode_from_audio_embeddings(
    MlxRealtimeRuntime& runtime, const std::vector<int32_t>& prompt, const kelvo_mlx::Array& audio, uint64_t encoder_layers,
    uint64_t max_tokens, uint64_t layers, uint64_t prefix, uint64_t delay_tokens, uint64_t audio_rows,
    int32_t audio_dim, const kelvo_mlx::Stream& stream);

// The KV rows of prompt positions [0, n) over audio rows [0, n) of `audio` (n = ids.size(), at
// least 1) as a fresh plan-path decode's prefill leaves them, keyed by what made them, for the
// runtime's native_prompt_rows. `stored` offers rows kept elsewhere for a key: they are taken, and
// `*from_stored` set, when they hold exactly these ids and audio rows (bit for bit); otherwise the
// positions are prefilled. Nothing when the native decoder does not run on the plan path.
kelvo::Result<std::optional<NativePromptRows>> native_prompt_rows_for(
    MlxRealtimeRuntime& runtime, const std::vector<int32_t>& ids, const kelvo_mlx::Array& audio, uint64_t layers,
    uint64_t delay_tokens, const std::function<std::optional<NativePromptRows>(const std::string& kernels)>& stored,
    bool* from_stored, const kelvo_mlx::Stream& stream);

}  // namespace mlx_voxtral_realtime::darsk_backend
