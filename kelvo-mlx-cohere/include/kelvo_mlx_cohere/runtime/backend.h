// The two interfaces through which the refinement pipeline reaches the refined model. Both are
// implemented by the resident runtime's handle (resident_runtime.h); the operations are declared
// in their slot order. libkelvo-core names the second one libkelvo_core::reread::RereadRuntime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/channel.h"
#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/records.h"

namespace kelvo_mlx_cohere::runtime {

// One borrowed utterance of 16-bit samples.
using SampleSpan = std::span<const int16_t>;

// The blocking transcription interface. On the resident runtime every blocking operation
// (ensure_loaded, the three transcriptions, unload) fails at once with kRereadDeadlineSuspect
// while the runtime is suspect, notes activity before it sends and when the reply arrives,
// raises the cancel flag of every registered tentative read, and fails with
// kResidentRuntimeStopped once the runtime thread is gone.
//
// Thread safety: implementations are safe to call from any thread.
class CohereBackend {
 public:
  virtual ~CohereBackend() = default;

  // 1. The text "cohere".
  virtual std::string_view name() const = 0;
  // 2. Loads the model if it is not loaded; a no-op when it is.
  virtual kelvo::Status ensure_loaded() = 0;
  // 3. Records the present moment as the last activity (postpones the idle unload).
  virtual void note_activity() = 0;
  // 4. transcribe_pcm16_with_options with default TranscribeOptions.
  virtual kelvo::Result<std::optional<std::string>> transcribe_pcm16(SampleSpan samples, uint32_t sample_rate,
                                                                     bool decode,
                                                                     uint64_t max_new_tokens) = 0;
  // 5. Runs the model only when `samples` is non-empty, `decode` is true and `max_new_tokens`
  // is above 0, with the smaller of the two caps; else returns no text and loads nothing.
  virtual kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(
      SampleSpan samples, uint32_t sample_rate, bool decode, uint64_t max_new_tokens,
      TranscribeOptions options) = 0;
  // 6. One text per input, in input order: all absent when `decode` is false or the cap is 0,
  // else all present.
  virtual kelvo::Result<std::vector<std::optional<std::string>>> transcribe_pcm16_batch_with_options(
      std::span<const SampleSpan> inputs, uint32_t sample_rate, bool decode, uint64_t max_new_tokens,
      TranscribeOptions options) = 0;
  // 7. Frees the model if one is loaded; succeeds when none is.
  virtual kelvo::Status unload() = 0;
  // 8. True while a model is loaded.
  virtual bool is_loaded() const = 0;

  // Sends one reading as transcribe_pcm16_with_options (decode on) would, without waiting for
  // it: the refined pass reads its chunks this way while the draft model keeps the decode
  // worker. Unlike the blocking operations it does not stop a pause re-read in flight. The
  // resident runtime serves it on its own thread in arrival order; a backend without a thread
  // of its own answers it here, before returning.
  virtual kelvo::Result<ReadingSubmission> submit_reading(std::vector<int16_t> samples, uint32_t sample_rate,
                                                          uint64_t max_new_tokens, TranscribeOptions options) {
    auto [tx, rx] = kelvo::oneshot<ReadingReply>();
    tx.send(transcribe_pcm16_with_options(samples, sample_rate, true, max_new_tokens, std::move(options)));
    return ReadingSubmission{0, std::move(rx)};
  }
  // The submitted reading `id` is skipped if the runtime has not started it yet; its reply, if
  // any, goes unread. Nothing for a reading already answered.
  virtual void abandon_reading(uint64_t /*id*/) {}
};

// The pause re-read interface. No operation waits for the model; submit_tentative may wait
// only for an idle unload in progress.
//
// Thread safety: implementations are safe to call from any thread.
class RereadRuntime {
 public:
  virtual ~RereadRuntime() = default;

  // 1. Takes the runtime's single tentative lease; true when this call took it.
  virtual bool try_acquire_tentative_lease() = 0;
  // 2. Frees the lease (no effect when free).
  virtual void release_tentative_lease() = 0;
  // 3. The lease is held, or a CohereBackend command is in flight.
  virtual bool resident_busy() const = 0;
  // 4. The suspect flag.
  virtual bool is_suspect() const = 0;
  // 5. Skips every command already drawn, cancels every registered tentative read, and sets the
  // suspect flag.
  virtual void mark_suspect() = 0;
  // 6. The command with this id is skipped if the runtime thread has not dequeued it yet.
  virtual void abandon_command(uint64_t id) = 0;
  // 7. True once the runtime thread has dequeued this id or a later one.
  virtual bool command_started(uint64_t id) const = 0;
  // 8. Sends a tentative read of `samples` at 16000 Hz and returns at once. `cancel` may be
  // raised at any time; the read then answers Cancelled at its next check. Fails with
  // kResidentRuntimeStopped (and frees the lease) when the runtime thread is gone.
  virtual kelvo::Result<TentativeSubmission> submit_tentative(std::vector<int16_t> samples,
                                                              TranscribeOptions options,
                                                              std::shared_ptr<std::atomic<bool>> cancel) = 0;
  // 9. Audio seconds the model reads per wall second on this machine, measured from the
  // runtime's recent completed reads of every kind (see ReadSpeedMeter); absent before the
  // first. Reads that were cancelled, abandoned, failed or had to load the model first do not
  // count.
  virtual std::optional<double> read_speed() const = 0;

  // 10. Reads `samples` (16 kHz) now and times the reading, waiting at most `wait`: the speed the
  // runtime reads at when it has the machine, for a caller that knows nothing else runs (the
  // stop of a recording; the reads measured by read_speed may have run beside the live draft,
  // which slows them several times over). A reading still running at `wait` is abandoned
  // (`late`); one that could not be made gives no speed. The default measures nothing.
  virtual ReadSpeedMeasure measure_read_speed(std::vector<int16_t> /*samples*/, TranscribeOptions /*options*/,
                                              std::chrono::milliseconds /*wait*/) {
    return {};
  }
};

}  // namespace kelvo_mlx_cohere::runtime
