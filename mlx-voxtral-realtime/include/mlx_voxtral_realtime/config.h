// The draft model's configuration files: the summary of config.json / params.json, the
// quantisation settings derived from it, and the prompt facts of tekken.json with the
// transcription delay and the realtime padding of whole inputs.
//
// All functions are pure (apart from reading the named file) and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/result.h"

namespace mlx_voxtral_realtime::config {

// ---- Model configuration -------------------------------------------------------------------

// The most a model folder's JSON files may hold; real ones are far smaller (config.json a few
// KB, tekken.json about 15 MB, an index a few hundred KB).
inline constexpr uint64_t kMaxModelConfigBytes = 1ull << 20;
inline constexpr uint64_t kMaxTekkenBytes = 64ull << 20;
inline constexpr uint64_t kMaxShardedIndexBytes = 16ull << 20;
// Padding tokens before the audio of a one-shot decode that a tekken.json may ask for; the
// model's own value is 32 (2.56 s).
inline constexpr uint32_t kMaxStreamingLeftPadTokens = 1024;
// The streaming audio encoder attends to at most this many positions (the model's own window,
// 750, is cut to it); a configured encoder window must reach at least this far, else the
// streamed rows differ from the whole input's.
inline constexpr uint64_t kEncoderStreamingWindow = 240;
// The decoder attends to at least this many positions (the runtime's smallest decoder window by
// default, KELVO_DARSK_MIN_DECODER_WINDOW_TOKENS): a model trained on a narrower window would be
// run on context it never saw.
inline constexpr uint64_t kDecoderMinWindow = 384;
// Attention windows are positions, which the runtime keeps in 32 bits.
inline constexpr uint64_t kMaxSlidingWindow = 2147483647;

// A numeric configuration key: a JSON number or a JSON string, kept in the first of these kinds
// that fits: unsigned integer, negative integer, float, text.
class NumberField {
 public:
  using Value = std::variant<uint64_t, int64_t, double, std::string>;

  explicit NumberField(Value value) : value_(std::move(value)) {}
  // Null gives nothing; any other non-number, non-string value is refused with "data did not
  // match any variant of untagged enum NumberField". (The summary reader refuses null for its
  // keys.)
  static kelvo::Result<std::optional<NumberField>> from_json(const kelvo::Json& value);

  const Value& value() const { return value_; }

  // The unsigned value: negative numbers and NaN give nothing, floats truncate toward zero and
  // saturate, texts are read as digits (one leading '+') or else as a float.
  std::optional<uint64_t> as_u64() const;
  // The rotary-base rule: numbers to the nearest f32, texts parsed as f32 (no whitespace).
  std::optional<float> as_f32() const;

 private:
  Value value_;
};

struct ModelConfigSummary {
  std::optional<uint64_t> dim;
  std::optional<uint64_t> n_layers;
  std::optional<uint64_t> n_heads;
  std::optional<uint64_t> n_kv_heads;
  std::optional<uint64_t> head_dim;
  std::optional<uint64_t> hidden_dim;
  std::optional<uint64_t> vocab_size;
  std::optional<uint64_t> mel_bins;
  std::optional<uint64_t> downsample_factor;
  std::optional<uint64_t> encoder_sliding_window;
  std::optional<uint64_t> decoder_sliding_window;
  std::optional<uint64_t> default_num_delay_tokens;
  std::optional<uint64_t> quantization_bits;
  std::optional<uint64_t> quantization_group_size;
  // Last component of the path that was read ("unknown" when not an ordinary UTF-8 name).
  std::string file_name;
  // Copied verbatim (not trimmed, not lower-cased).
  std::optional<std::string> quantization_mode;
  std::optional<float> rope_theta;
  std::optional<float> encoder_rope_theta;

  bool operator==(const ModelConfigSummary&) const = default;
};

// Reads config.json or params.json. Errors: "failed reading model config {path}: {cause}",
// "failed parsing model config {path}: {description}". No key is required, but every key the
// reader knows must hold a valid value wherever it stands (null, a negative count, text that is
// no number, a sliding window that is not a whole number from its lowest to kMaxSlidingWindow,
// a rotary base that is not positive and finite): the description then begins with the key's
// path ("multimodal.whisper_model_args.encoder_args.sliding_window: invalid value: ...").
kelvo::Result<ModelConfigSummary> read_model_config_summary(const std::filesystem::path& path);

// Same from text already read; `path` names the file in messages and gives file_name.
kelvo::Result<ModelConfigSummary> parse_model_config_summary(std::string_view text,
                                                             const std::filesystem::path& path);

enum class QuantizationMode { Affine, Mxfp8, Unknown };

struct QuantizationConfig {
  uint64_t group_size = 0;
  uint8_t bits = 0;
  QuantizationMode mode = QuantizationMode::Affine;

  // Nothing without a summary, without bits or group size, with group size 0 or when the low
  // 8 bits of the bit width are 0.
  static std::optional<QuantizationConfig> from_model_summary(
      const std::optional<ModelConfigSummary>& summary);
  static std::optional<QuantizationConfig> from_model_summary(const ModelConfigSummary* summary);

  bool operator==(const QuantizationConfig&) const = default;
};

// ---- tekken.json prompt facts ----------------------------------------------------------------

struct TekkenAudioConfig {
  std::optional<float> transcription_delay_ms;
  std::optional<uint32_t> streaming_n_left_pad_tokens;

  bool operator==(const TekkenAudioConfig&) const = default;
};

struct TekkenPromptInfo {
  uint32_t bos_token_id = 0;            // rank of "<s>"
  uint32_t streaming_pad_token_id = 0;  // rank of "[STREAMING_PAD]"
  std::optional<TekkenAudioConfig> audio;
  uint32_t eos_token_id = 0;            // rank of "</s>"
};

// Errors: "failed reading tekken file {path}: {cause}", "failed parsing tekken JSON {path}:
// {description}" (a special token text given twice, or two texts on one rank, included),
// "{path}: tekken special token <s> not found" (likewise [STREAMING_PAD] and </s>, which the
// decoder stops at), "{path}: audio.streaming_n_left_pad_tokens {n} is more than the 1024
// padding tokens the model can use".
kelvo::Result<TekkenPromptInfo> load_tekken_prompt_info(const std::filesystem::path& path);

// A delay is valid when it is a multiple of 80 in 80..=1200, or exactly 2400.
bool is_valid_transcription_delay_ms(uint32_t delay_ms);

// The override when given (it must be valid), else the model's value when it is an integral
// valid delay (within 0.001), else the default (it must be valid). Error: "invalid
// transcription delay ms={}; expected multiples of 80 in [80..1200], or 2400".
kelvo::Result<uint32_t> resolve_transcription_delay_ms(
    std::optional<uint32_t> override_ms, const std::optional<TekkenAudioConfig>& audio,
    uint32_t default_ms);

// left pad zeros, the samples, zeros to the next 1280-sample boundary, right pad zeros.
std::vector<int16_t> pad_audio_for_realtime(std::span<const int16_t> samples,
                                            size_t left_pad_tokens, size_t right_pad_tokens);

}  // namespace mlx_voxtral_realtime::config
