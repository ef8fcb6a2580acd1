// The engine the resident runtime's thread drives: the operations of the direct runtime
// (CohereRuntime is the real engine; tests put a scripted one in its place). The engine is made
// by a factory on the runtime thread and used only there, because MLX state belongs to the
// thread that made it.
//
// Contract for implementations:
// - Every operation runs on the thread that made the engine; none is called concurrently.
// - Errors are returned as values. An exception escaping an operation is caught by the runtime
//   and answered as kResidentCommandPanicked + what(); the engine keeps whatever state it had.
// - `is_loaded` never throws; the runtime reads it after every command and idle unload.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/backend.h"
#include "kelvo_mlx_cohere/runtime/records.h"

namespace kelvo_mlx_cohere::runtime {

class ResidentEngine {
 public:
  virtual ~ResidentEngine() = default;

  // Loads the model if it is not loaded; a no-op when it is. A failed load leaves it unloaded.
  virtual kelvo::Status ensure_loaded() = 0;
  // Frees the model; succeeds when none is loaded.
  virtual kelvo::Status unload_model() = 0;
  // True while a model is loaded.
  virtual bool is_loaded() const noexcept = 0;
  // One utterance with the options' cap (the caller has already lowered it to its own cap).
  // Checks the input before it loads the model.
  virtual kelvo::Result<Transcription> transcribe(SampleSpan samples, uint32_t sample_rate,
                                                  TranscribeOptions options) = 0;
  // CohereBackend's batch operation: resolves `decode` and the caller's cap itself (all texts
  // absent when decode is false or the cap is 0), else one present text per input, in order.
  virtual kelvo::Result<std::vector<std::optional<std::string>>> transcribe_pcm16_batch_with_options(
      std::span<const SampleSpan> inputs, uint32_t sample_rate, bool decode, uint64_t max_new_tokens,
      TranscribeOptions options) = 0;
  // A cancellable read: `cancel` is read with acquire ordering before the encoder runs and
  // during generation; a raised flag gives TentativeReadOutcome::cancelled().
  virtual kelvo::Result<TentativeReadOutcome> transcribe_tentative(SampleSpan samples, uint32_t sample_rate,
                                                                   TranscribeOptions options,
                                                                   const std::atomic<bool>& cancel) = 0;
};

// Makes the engine for a model directory and its weights file ("model.safetensors"). Called
// once, on the runtime thread; an error stops the runtime (every later call fails with
// kResidentRuntimeStopped).
using ResidentEngineFactory = std::function<kelvo::Result<std::unique_ptr<ResidentEngine>>(
    const std::filesystem::path& model_dir, const std::filesystem::path& weights_path)>;

// The real engine: a new, unloaded CohereRuntime over the two paths. Defined beside
// CohereRuntime; CohereResidentRuntime::spawn uses it.
kelvo::Result<std::unique_ptr<ResidentEngine>> make_cohere_runtime_engine(
    const std::filesystem::path& model_dir, const std::filesystem::path& weights_path);

}  // namespace kelvo_mlx_cohere::runtime
