// The realtime draft backend: one realtime runtime and one streaming log-mel front end. Audio
// is converted and fed to the runtime as it arrives; decodes ask the runtime for text over the
// audio ingested so far (realtime) or over one whole chunk (one-shot).
//
// Thread safety: one thread at a time (the session keeps the backend behind its mutex). The
// backend may be built on one thread and used on another: its MLX work runs on the draft
// model's one process-wide stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "libkelvo_core/backend/draft_backend.h"
#include "mlx_voxtral_realtime/audio.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"

namespace libkelvo_core::backend {

// What the last warm start did and where its time went, in milliseconds.
struct DarskWarmStart {
  uint64_t load_ms = 0;       // loading the weights (and the decoder plan with its prewarm)
  uint64_t page_in_ms = 0;    // reading every weight into memory
  uint64_t pad_ms = 0;        // the left pad's silence through the front end and the encoder
  uint64_t prompt_rows_ms = 0;  // the prompt rows: from the file, or prefilled
  uint64_t prompt_rows = 0;   // positions kept
  bool rows_from_file = false;
  // Why the file was not used ("absent", "stale", "corrupt: …", "made by other kernels"), or
  // empty when it was; "none" without a file beside the weights, "not read" when the decoder
  // keeps no prompt rows (the native plan path is off).
  std::string file_status;
  bool file_written = false;
};

class DarskBackend final : public DraftBackend {
 public:
  // Builds the backend for the artifacts' model directory (the realtime branch of
  // build_draft_backend). Loads the weights now only in the modes that ask for it.
  static kelvo::Result<BuiltDraftBackend> build(const EngineSettings& settings,
                                                const DraftModelArtifacts& artifacts);

  std::string_view name() const override { return "darsk"; }
  size_t left_pad_tokens() const override { return left_pad_tokens_; }
  size_t right_pad_tokens() const override { return right_pad_tokens_; }
  std::optional<size_t> prompt_prefix_len() const override { return left_pad_tokens_ + delay_tokens_ + 1; }
  std::optional<kelvo::Json> debug_stats() const override;
  std::optional<uint64_t> realtime_engine_total_us() const override;
  std::optional<uint64_t> predicted_one_shot_decode_ms(size_t samples, size_t max_new_tokens) const override;
  bool wants_realtime_ingest() const override { return true; }
  void reset_realtime_state() override;
  // With the native prewarm switch on: loads and reads the weights, prepares the decoder plan
  // (prewarmed at load), runs the left pad's silence through the front end and the streaming
  // encoder once and keeps the state it leaves (every recording then starts from it instead of
  // encoding the silence again), and keeps the KV rows of the prompt positions over that silence,
  // taken from the file beside the weights when it is valid, else prefilled and written there.
  kelvo::Status warm_start() override;
  std::optional<uint32_t> transcription_delay_ms() const override { return transcription_delay_ms_; }
  kelvo::Result<std::optional<std::string>> transcribe_pcm16(std::span<const int16_t> samples,
                                                             uint32_t sample_rate, bool decode,
                                                             size_t max_new_tokens) override;
  kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(
      std::span<const int16_t> samples, uint32_t sample_rate, bool decode, size_t max_new_tokens,
      const DraftTranscribeOptions& options) override;

  // Read access for diagnostics and tests.
  const mlx_voxtral_realtime::darsk_backend::MlxRealtimeRuntime& runtime() const { return runtime_; }
  size_t delay_tokens() const { return delay_tokens_; }
  uint64_t mel_frames_total() const { return mel_frames_total_; }
  uint64_t mel_frames_last_chunk() const { return mel_frames_last_chunk_; }
  uint64_t mel_values_last_chunk() const { return mel_values_last_chunk_; }
  const std::optional<std::pair<uint32_t, uint32_t>>& prompt_token_ids() const { return prompt_token_ids_; }
  // The front end's sample carry (the 240-zero preset after every creation or replacement).
  const std::optional<std::vector<float>>& front_end_carry() const { return preprocessor_.carry; }
  const std::optional<DarskWarmStart>& last_warm_start() const { return last_warm_start_; }
  // The runtime's decoder window as the last realtime decode set it (it is cleared afterwards,
  // so this records what the decode saw).
  std::optional<uint64_t> last_decoder_window_tokens() const { return last_window_; }

 private:
  DarskBackend(mlx_voxtral_realtime::darsk_backend::MlxRealtimeRuntime runtime)
      : runtime_(std::move(runtime)) {}

  // Streaming ingest of one chunk through the backend's own front end (from the kept padded
  // stream start where it applies).
  kelvo::Status ingest(std::span<const int16_t> samples, size_t max_new_tokens);
  kelvo::Status ingest_streamed(std::span<const int16_t> samples, size_t max_new_tokens);
  kelvo::Result<std::vector<uint32_t>> prompt() const;
  void replace_front_end();
  void account_mel(uint64_t frames, uint64_t values);

  // The stream as the left pad's silence leaves it, kept by the warm start.
  struct PaddedStreamStart {
    std::vector<float> carry;
    mlx_voxtral_realtime::darsk_backend::EncoderStreamState encoder;
    uint64_t samples = 0;
    uint64_t mel_frames = 0;
    uint64_t mel_values = 0;
  };
  // At the start of a recording whose audio begins with the left pad's silence: the kept stream
  // state in place of encoding it; returns the samples it stands for (0 when it does not apply).
  size_t start_from_padded_stream(std::span<const int16_t> samples);

  mlx_voxtral_realtime::darsk_backend::MlxRealtimeRuntime runtime_;
  std::optional<PaddedStreamStart> padded_start_;
  std::optional<DarskWarmStart> last_warm_start_;
  mlx_voxtral_realtime::audio::RealtimeAudioPreprocessor preprocessor_;
  size_t left_pad_tokens_ = 32;
  size_t delay_tokens_ = 0;
  size_t right_pad_tokens_ = 17;
  uint64_t mel_frames_total_ = 0;
  uint64_t mel_frames_last_chunk_ = 0;
  uint64_t mel_values_last_chunk_ = 0;
  size_t min_decoder_window_tokens_ = 384;
  // (bos, streaming pad), from tekken.json.
  std::optional<std::pair<uint32_t, uint32_t>> prompt_token_ids_;
  uint32_t transcription_delay_ms_ = 480;
  std::optional<uint64_t> last_window_;
};

}  // namespace libkelvo_core::backend
