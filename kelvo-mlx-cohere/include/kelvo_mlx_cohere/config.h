// config.json of a refined model checkpoint: the network's shape and the front end's settings.
// The runtime runs exactly one kind of checkpoint, 16 kHz audio with MLX affine 6-bit group-64
// weights; `ModelConfig::load` refuses every other. All records are plain owned values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/result.h"

namespace kelvo_mlx_cohere::config {

// What this runtime can use of the sizes a config.json gives, so that a hostile value is refused
// before it sizes an allocation. The real checkpoint: 128 mel features from a 512-point FFT,
// encoder width 1280, decoder width 1024, 1024 decoder positions.
inline constexpr uint64_t kMelFeatures = 128;
inline constexpr uint64_t kMaxFftLength = 65536;
inline constexpr uint64_t kMaxModelWidth = 16384;
// Feed-forward widths (encoder d_model x ff_expansion_factor, decoder inner_size): 4 x the model
// width in the real checkpoint.
inline constexpr uint64_t kMaxFeedForwardWidth = 65536;
// A 35 s chunk is 3500 feature frames, 438 encoder frames after the three stride-2 stages.
inline constexpr uint64_t kChunkEncoderFrames = 438;
// A wider depthwise kernel than a chunk's encoder frames sees only padding.
inline constexpr uint64_t kMaxConvKernel = 1023;
// The real checkpoint's vocabulary has 16384 tokens; each step's logits hold one value per token.
inline constexpr uint64_t kMaxVocabulary = uint64_t{1} << 20;
// The chunk decodes ask for at most 1024 tokens after the 9-token prompt.
inline constexpr uint64_t kMaxSequenceLength = 4096;
// The fewest decoder positions that read a 35 s chunk: the 9-token prompt and a token per
// encoder frame, far more than any speaking rate needs. Fewer cut every chunk's text short
// without a fault (10 positions leave one word).
inline constexpr uint64_t kMinSequenceLength = 9 + kChunkEncoderFrames;

struct EncoderConfig {
  uint64_t d_model = 0;
  uint64_t n_layers = 0;
  uint64_t n_heads = 0;
  uint64_t ff_expansion_factor = 0;
  uint64_t conv_kernel_size = 0;
  uint64_t subsampling_factor = 0;
  uint64_t subsampling_conv_channels = 0;
  uint64_t feat_in = 0;
  uint64_t pos_emb_max_len = 0;
};

struct DecoderConfig {
  uint64_t hidden_size = 0;
  uint64_t inner_size = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_layers = 0;
  uint64_t max_sequence_length = 0;
  std::string hidden_act;
};

struct TransfDecoderConfig {
  DecoderConfig config_dict;
};

struct HeadConfig {
  uint64_t hidden_size = 0;
  uint64_t num_classes = 0;
  bool log_softmax = false;
};

struct PreprocessorConfig {
  uint64_t sample_rate = 0;
  uint64_t features = 0;
  uint64_t n_fft = 0;
  double window_size = 0.0;    // seconds
  double window_stride = 0.0;  // seconds
  std::string window;
  std::string normalize;
  double dither = 0.0;
  bool log = false;
  uint64_t pad_to = 0;
  float pad_value = 0.0f;
  float preemph = 0.97f;
  float log_zero_guard_value = 5.9604645e-8f;  // 2^-24
};

// The only mode the reader accepts, written "affine".
enum class QuantizationMode { Affine };

struct QuantizationConfig {
  int32_t bits = 0;
  int32_t group_size = 0;
  QuantizationMode mode = QuantizationMode::Affine;
};

struct ModelConfig {
  EncoderConfig encoder;
  TransfDecoderConfig transf_decoder;
  HeadConfig head;
  PreprocessorConfig preprocessor;
  QuantizationConfig quantization;
  uint64_t vocab_size = 0;
  double max_audio_clip_s = 0.0;
  uint64_t sample_rate = 0;
  std::vector<std::string> supported_languages;

  // Reads `model_dir`/config.json, a regular file of at most 1 MiB. Errors: "cannot read {path}"
  // around the OS error (or "is a FIFO, not a regular file", "file of {n} bytes is larger than the
  // 1048576 bytes allowed", "stream did not contain valid UTF-8"), then those of `parse`.
  static kelvo::Result<ModelConfig> load(const std::filesystem::path& model_dir);

  // The checks of `load` on text already read (also the fuzzing entry): "invalid Cohere
  // config.json" around the reader's description (syntax, wrong kind, missing or repeated key,
  // a mode other than "affine"); "Cohere checkpoint must use 16kHz audio"; "checkpoint must use
  // MLX affine 6-bit group-64 weights"; then "invalid Cohere config.json" around a size above
  // what the runtime can use, naming its key ("preprocessor.n_fft 1048576 is above the 65536
  // the front end can use"), or a max_sequence_length below kMinSequenceLength, tested in this
  // order.
  static kelvo::Result<ModelConfig> parse(std::string_view text);
};

}  // namespace kelvo_mlx_cohere::config
