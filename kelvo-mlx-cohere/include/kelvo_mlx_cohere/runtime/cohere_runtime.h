// The direct refined runtime: one checkpoint loaded on first use, input checks, single, batched
// and cancellable transcriptions, and unloading. MLX state belongs to the thread that made it,
// so a loaded runtime is bound to its loading thread (the owner); the resident runtime's thread
// drives it through the ResidentEngine interface.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/audio.h"
#include "kelvo_mlx_cohere/decoder.h"
#include "kelvo_mlx_cohere/encoder.h"
#include "kelvo_mlx_cohere/inference.h"
#include "kelvo_mlx_cohere/mlx_weights.h"
#include "kelvo_mlx_cohere/runtime/records.h"
#include "kelvo_mlx_cohere/runtime/resident_engine.h"
#include "kelvo_mlx_cohere/tokenizer.h"

namespace kelvo_mlx_cohere::runtime {

inline constexpr uint32_t kSampleRate = 16000;
inline constexpr size_t kMinSamples = 160;
inline constexpr size_t kMaxSamples = 560000;
inline constexpr size_t kFeatureCount = 128;

// What a developer tool may ask to see of one transcription.
struct TranscriptionTrace {
  std::vector<float> features;  // [frames, 128] row after row
  inference::GenerationTrace generation;
};

// One checkpoint in memory; only read after loading.
class LoadedModel {
 public:
  // Everything but the aligned copy and the MLX context, which the runtime makes first. Every
  // tensor is checked against config.json before anything is made from either; errors name the
  // weights file ("cannot load the Cohere decoder from {path}: ...") and the key or tensor.
  static kelvo::Result<LoadedModel> load(const std::filesystem::path& model_dir,
                                         const std::filesystem::path& aligned_weights);

  // nullopt only when `cancel` stopped it.
  kelvo::Result<std::optional<Transcription>> transcribe(std::span<const int16_t> samples,
                                                         const TranscribeOptions& options,
                                                         const std::atomic<bool>* cancel,
                                                         TranscriptionTrace* trace = nullptr) const;
  // Inputs of one length.
  kelvo::Result<std::vector<Transcription>> transcribe_batch(std::span<const SampleSpan> inputs,
                                                             const TranscribeOptions& options) const;

  struct BatchRows {
    std::vector<std::string> texts;
    std::vector<std::vector<uint32_t>> tokens;
    std::vector<size_t> encoder_lengths;
    inference::InferenceTimings timings;
  };
  kelvo::Result<BatchRows> infer_features_batch(const std::vector<audio::AudioFeatures>& features,
                                                const TranscribeOptions& options) const;

  const decoder::TransformerDecoder& decoder() const { return *decoder_; }
  const encoder::ConformerEncoder& encoder() const { return *encoder_; }
  const audio::AudioFrontend& frontend() const { return *frontend_; }

 private:
  LoadedModel() = default;

  std::optional<weights::MlxWeights> weights_;
  std::optional<audio::AudioFrontend> frontend_;
  std::optional<encoder::ConformerEncoder> encoder_;
  std::optional<decoder::TransformerDecoder> decoder_;
  std::optional<tokenizer::Tokenizer> tokenizer_;
};

class CohereRuntime final : public ResidentEngine {
 public:
  CohereRuntime(std::filesystem::path model_dir, std::filesystem::path weights_path);
  ~CohereRuntime() override;
  CohereRuntime(const CohereRuntime&) = delete;
  CohereRuntime& operator=(const CohereRuntime&) = delete;

  // ResidentEngine. A failed preparation of the weights (their aligned copy) is reported under
  // "cannot prepare Cohere weights {path}".
  kelvo::Status ensure_loaded() override;
  kelvo::Status unload_model() override;
  bool is_loaded() const noexcept override { return model_.has_value(); }
  kelvo::Result<Transcription> transcribe(SampleSpan samples, uint32_t sample_rate,
                                          TranscribeOptions options) override;
  kelvo::Result<std::vector<std::optional<std::string>>> transcribe_pcm16_batch_with_options(
      std::span<const SampleSpan> inputs, uint32_t sample_rate, bool decode, uint64_t max_new_tokens,
      TranscribeOptions options) override;
  kelvo::Result<TentativeReadOutcome> transcribe_tentative(SampleSpan samples, uint32_t sample_rate,
                                                           TranscribeOptions options,
                                                           const std::atomic<bool>& cancel) override;

  // Results in input order; equal sample counts share one decoder pass.
  kelvo::Result<std::vector<Transcription>> transcribe_batch(std::span<const SampleSpan> inputs,
                                                             uint32_t sample_rate, TranscribeOptions options);
  // The loaded model, or nullptr (benchmarks drive its parts directly).
  const LoadedModel* model() const { return model_ ? &*model_ : nullptr; }
  // As transcribe, and fills `trace` with the features, the encoder output and the logits.
  kelvo::Result<Transcription> transcribe_traced(SampleSpan samples, uint32_t sample_rate,
                                                 TranscribeOptions options, TranscriptionTrace& trace);

 private:
  kelvo::Status check_owner() const;

  std::optional<LoadedModel> model_;
  std::filesystem::path model_dir_;
  std::filesystem::path weights_path_;
  std::optional<std::thread::id> owner_;
};

}  // namespace kelvo_mlx_cohere::runtime
