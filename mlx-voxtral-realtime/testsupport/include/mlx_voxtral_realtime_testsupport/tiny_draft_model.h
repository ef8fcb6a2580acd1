// A tiny draft model in the real file formats, for tests of every layer and for
// tools/make-tiny-draft-model (the real weights cannot be downloaded in tests).
//
// The directory holds config.json (converted layout; params.json in the Mistral layout),
// tekken.json and consolidated.safetensors, or model.safetensors.index.json with its shards.
// Architecture: all 32 encoder layers, narrow (width 64); 2 decoder layers of width 64; a
// vocabulary of 64 ids (40 special tokens and 24 byte tokens, one character split over two
// tokens); 4-bit affine weights with BF16 scales and biases (MXFP8 on request).
//
// The "scripted" variant has one-hot token embeddings (row t has a single 1 in column t),
// zeroed layers and an audio path that turns any audio into the same embedding row, 8 x the
// one-hot row of `scripted_token_id` (up to rounding of GELU(8) and the RMS norms). Every
// decoder position then predicts `scripted_token_id`, whatever the audio and the input token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_testsupport/safetensors_writer.h"
#include "mlx_voxtral_realtime_testsupport/pad_channel.h"

namespace kelvo_testsupport {

// ---- the tiny draft model

struct TinyDraftModelOptions {
  enum class Layout { Converted, Mistral };
  enum class Quantization { Q4Affine, Mxfp8 };

  Layout layout = Layout::Converted;
  Quantization quantization = Quantization::Q4Affine;
  bool misaligned = false;
  // 0: consolidated.safetensors; n >= 1: model.safetensors.index.json and n shard files.
  int shards = 0;
  bool scripted = false;
  uint32_t seed = 1;
  int group_size = 32;
  // Multiplies the random 4-bit projections of the plain model. At 1 the audio barely moves
  // the decoder and greedy decoding says one id throughout; larger scales make the ids follow
  // the audio, which comparisons across decoding paths and cadences need.
  float weight_scale = 1.0f;
  // Writes this encoder layer's attention.wq.bias as [1, width] instead of [width].
  std::optional<int> malformed_encoder_bias_layer;
  // tekken.json's audio section.
  std::optional<float> tekken_transcription_delay_ms = 480.0f;
  uint32_t tekken_left_pad_tokens = 32;
  // Decoder layers written without their delay-conditioning tensor "ada_down" (such a layer
  // runs without the multiplier), or without "ada_up" only (a broken model).
  std::vector<int> decoder_layers_without_ada_down;
  std::vector<int> decoder_layers_without_ada_up;
  // The pad channel (pad_channel.h, plain 4-bit converted model only): greedy decoding emits the
  // streaming pad on about this share of the generated tokens of `pad_reference` (by default
  // `default_pad_reference` with this model's left pad), on its quietest tokens.
  std::optional<double> pad_share;
  std::optional<PadReference> pad_reference;
};

struct TinyDraftModelInfo {
  std::filesystem::path dir;
  std::filesystem::path weights_path;  // consolidated file or index
  std::vector<std::string> shard_files;
  uint32_t vocab_size = 0;
  uint32_t num_special_tokens = 0;
  uint32_t bos_token_id = 0;
  uint32_t eos_token_id = 0;
  uint32_t streaming_pad_token_id = 0;
  // The scripted variant's answer at every position.
  uint32_t scripted_token_id = 0;
  uint64_t tensor_count = 0;
  // The pad channel's threshold, when written.
  std::optional<double> pad_epsilon;
};

// Dimensions of the tiny model.
inline constexpr int kTinyDecoderDim = 64;
inline constexpr int kTinyDecoderLayers = 2;
inline constexpr int kTinyDecoderHeads = 4;
inline constexpr int kTinyDecoderKvHeads = 2;
inline constexpr int kTinyHeadDim = 16;
inline constexpr int kTinyDecoderHidden = 128;
inline constexpr int kTinyAdaDim = 8;
inline constexpr int kTinyEncoderDim = 64;
inline constexpr int kTinyEncoderLayers = 32;
inline constexpr int kTinyEncoderHidden = 128;
inline constexpr int kTinyMelBins = 128;
inline constexpr int kTinyDownsample = 4;
inline constexpr uint32_t kTinyNumSpecialTokens = 40;
inline constexpr uint32_t kTinyVocabSize = 64;

// Token ids of the byte vocabulary (id = 40 + rank).
inline constexpr uint32_t kTinyTokenHello = 49;     // " hello"
inline constexpr uint32_t kTinyTokenWorld = 50;     // " world"
inline constexpr uint32_t kTinyTokenCafHead = 45;   // " caf" + first byte of "é"
inline constexpr uint32_t kTinyTokenCafTail = 46;   // last byte of "é"
inline constexpr uint32_t kTinyTokenPeriod = 47;    // "."

// Writes the model into `dir` (created when missing).
kelvo::Result<TinyDraftModelInfo> write_tiny_draft_model(const std::filesystem::path& dir,
                                                         const TinyDraftModelOptions& options = {});

// The tekken.json text alone (used by tokenizer tests that vary it).
std::string tiny_tekken_json(const TinyDraftModelOptions& options = {});

}  // namespace kelvo_testsupport
