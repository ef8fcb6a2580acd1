// The draft (live) speech-to-text engine as the session, the session start-up and the
// calibration see it, and its construction from the settings and the draft model's files.
//
// Thread safety: a backend is used by one thread at a time; its holder serialises access
// (the session keeps it behind a mutex). Every operation runs to completion on the caller's
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo/json.h"
#include "kelvo/result.h"

namespace libkelvo_core {

struct EngineSettings;
struct DraftModelArtifacts;

namespace backend {

// Per-call options of transcribe_pcm16_with_options; the caller fills them for each call.
struct DraftTranscribeOptions {
  // Decoder attention window in tokens the caller asks for.
  std::optional<size_t> decoder_window_tokens;
  // True decodes over the audio already ingested (the streaming path).
  bool realtime = false;
  // The caller's own bookkeeping; no backend reads it.
  bool caller_flag = false;
  // Marks the last decode of a recording.
  bool final_decode = false;
};

class DraftBackend {
 public:
  virtual ~DraftBackend() = default;

  // Static identity text ("darsk", "burn").
  virtual std::string_view name() const = 0;
  // Silent tokens the streaming commit chunks put in front of a recording / behind it.
  virtual size_t left_pad_tokens() const = 0;
  virtual size_t right_pad_tokens() const = 0;
  // Prompt tokens in front of the audio tokens, when the backend decodes with a prompt.
  virtual std::optional<size_t> prompt_prefix_len() const = 0;
  // The diagnostics object (a JSON object), when the backend keeps one.
  virtual std::optional<kelvo::Json> debug_stats() const = 0;
  // Engine time in microseconds since the last reset, when any was spent.
  virtual std::optional<uint64_t> realtime_engine_total_us() const = 0;
  // True asks the caller to feed audio as it arrives (decode = false calls).
  virtual bool wants_realtime_ingest() const = 0;
  // Drops everything of the current recording; loaded weights survive.
  virtual void reset_realtime_state() = 0;
  virtual std::optional<uint32_t> transcription_delay_ms() const = 0;

  // 16 kHz mono signed 16-bit samples. decode = false ingests; decode = true with
  // max_new_tokens > 0 returns the text decoded (absent when there is none).
  virtual kelvo::Result<std::optional<std::string>> transcribe_pcm16(
      std::span<const int16_t> samples, uint32_t sample_rate, bool decode,
      size_t max_new_tokens) = 0;
  virtual kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(
      std::span<const int16_t> samples, uint32_t sample_rate, bool decode, size_t max_new_tokens,
      const DraftTranscribeOptions& options) = 0;

  // Pays now what the first decode would otherwise pay once (reading the weights, starting the
  // kernels, preparing the decoder and what every recording starts with), leaving no recording
  // state behind; the session's decode worker calls it before its first job. An error leaves the
  // backend usable: the first decode then pays the rest. The default does nothing.
  virtual kelvo::Status warm_start() { return kelvo::ok_status(); }

  // Predicted wall milliseconds of a one-shot decode (decode = true, realtime = false) of
  // `samples` samples with up to `max_new_tokens` tokens, from what this backend measured of
  // its own speed in this process; absent when it has measured nothing to predict from.
  virtual std::optional<uint64_t> predicted_one_shot_decode_ms(size_t /*samples*/, size_t /*max_new_tokens*/) const {
    return std::nullopt;
  }
};

// Which implementation build_draft_backend makes. The environment reader always chooses the
// realtime backend; the placeholder exists for platforms without the realtime engine.
enum class DraftBackendKind { Darsk, Burn };

struct BuiltDraftBackend {
  std::unique_ptr<DraftBackend> backend;
  // The delay the backend was built with.
  uint32_t transcription_delay_ms = 0;
};

// Builds the realtime draft backend for the artifacts' model directory.
kelvo::Result<BuiltDraftBackend> build_draft_backend(const EngineSettings& settings,
                                                     const DraftModelArtifacts& artifacts);
// Same, with the implementation chosen explicitly.
kelvo::Result<BuiltDraftBackend> build_draft_backend(const EngineSettings& settings,
                                                     const DraftModelArtifacts& artifacts,
                                                     DraftBackendKind kind);

// The placeholder backend: fixed answers, every transcription call fails.
class BurnBackend final : public DraftBackend {
 public:
  explicit BurnBackend(uint32_t transcription_delay_ms)
      : transcription_delay_ms_(transcription_delay_ms) {}

  std::string_view name() const override { return "burn"; }
  size_t left_pad_tokens() const override { return 32; }
  size_t right_pad_tokens() const override { return 17; }
  std::optional<size_t> prompt_prefix_len() const override { return std::nullopt; }
  std::optional<kelvo::Json> debug_stats() const override { return std::nullopt; }
  std::optional<uint64_t> realtime_engine_total_us() const override { return std::nullopt; }
  bool wants_realtime_ingest() const override { return false; }
  void reset_realtime_state() override {}
  std::optional<uint32_t> transcription_delay_ms() const override {
    return transcription_delay_ms_;
  }
  kelvo::Result<std::optional<std::string>> transcribe_pcm16(std::span<const int16_t> samples,
                                                             uint32_t sample_rate, bool decode,
                                                             size_t max_new_tokens) override;
  kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(
      std::span<const int16_t> samples, uint32_t sample_rate, bool decode, size_t max_new_tokens,
      const DraftTranscribeOptions& options) override;

 private:
  uint32_t transcription_delay_ms_;
};

}  // namespace backend
}  // namespace libkelvo_core
