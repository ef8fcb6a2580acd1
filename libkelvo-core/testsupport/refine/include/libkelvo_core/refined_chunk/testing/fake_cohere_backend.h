// A CohereBackend that reads word-tone audio with a WordToneReader: the refined model of the
// refined-pass tests. Every call is logged; a call may be scripted to fail or to answer empty
// text, and each reading may take a fixed time.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_mlx_cohere/runtime/backend.h"
#include "libkelvo_core/refined_chunk/testing/word_tones.h"

namespace libkelvo_core::refined_chunk::testing {

namespace rt = kelvo_mlx_cohere::runtime;

struct FakeCohereCall {
  size_t n_samples = 0;
  uint64_t max_new_tokens = 0;
  rt::TranscribeOptions options;
  bool batch = false;
};

// One runtime call: a single reading, or a batch of `inputs` readings.
struct FakeCohereCallShape {
  bool batch = false;
  size_t inputs = 1;
  bool operator==(const FakeCohereCallShape&) const = default;
};

class FakeCohereBackend final : public rt::CohereBackend {
 public:
  explicit FakeCohereBackend(WordToneReader reader) : reader_(std::move(reader)) {}

  // The `n`-th reading (0-based, counting every input of every call) fails with `message`.
  void fail_reading(size_t n, std::string message);
  // The `n`-th reading answers empty text.
  void empty_reading(size_t n);
  // `ensure_loaded` fails with `message` from now on.
  void fail_load(std::string message);
  // Called inside every ensure_loaded before it answers (a test advances its clock there).
  void set_on_load(std::function<void()> on_load);
  // Each reading sleeps this long before it answers.
  void set_latency(std::chrono::nanoseconds latency);

  // Every batch answers `delta` readings more (or, negative, fewer) than it was given.
  void skew_batches(int delta);

  // One entry per input read (a batch gives one per input).
  std::vector<FakeCohereCall> calls() const;
  // One entry per runtime call, in order.
  std::vector<FakeCohereCallShape> call_shapes() const;
  size_t load_calls() const;
  size_t activity_notes() const;

  std::string_view name() const override { return "cohere"; }
  kelvo::Status ensure_loaded() override;
  void note_activity() override;
  kelvo::Result<std::optional<std::string>> transcribe_pcm16(rt::SampleSpan samples, uint32_t sample_rate,
                                                             bool decode, uint64_t max_new_tokens) override;
  kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(
      rt::SampleSpan samples, uint32_t sample_rate, bool decode, uint64_t max_new_tokens,
      rt::TranscribeOptions options) override;
  kelvo::Result<std::vector<std::optional<std::string>>> transcribe_pcm16_batch_with_options(
      std::span<const rt::SampleSpan> inputs, uint32_t sample_rate, bool decode, uint64_t max_new_tokens,
      rt::TranscribeOptions options) override;
  kelvo::Status unload() override;
  bool is_loaded() const override;

 private:
  kelvo::Result<std::string> read_one(rt::SampleSpan samples);

  const WordToneReader reader_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<size_t, std::string> failures_;
  std::vector<size_t> empties_;
  std::optional<std::string> load_failure_;
  std::function<void()> on_load_;
  std::chrono::nanoseconds latency_{0};
  std::vector<FakeCohereCall> calls_;
  std::vector<FakeCohereCallShape> shapes_;
  int batch_skew_ = 0;
  size_t readings_ = 0;
  size_t load_calls_ = 0;
  size_t activity_notes_ = 0;
  bool loaded_ = false;
};

}  // namespace libkelvo_core::refined_chunk::testing
