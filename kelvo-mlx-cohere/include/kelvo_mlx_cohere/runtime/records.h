// The records that cross the refined model's interfaces: the options and the result of one
// transcription, the reply of a tentative (cancellable) read and the result of submitting one,
// and the error texts of the resident runtime that callers match on.
//
// Audio crossing these interfaces is mono signed 16-bit PCM at 16000 Hz; one utterance holds
// 160 to 560000 samples (10 ms to 35 s).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/channel.h"
#include "kelvo/result.h"

namespace kelvo_mlx_cohere::runtime {

// Options of one transcription, passed by value. The defaults are those of
// `CohereBackend::transcribe_pcm16`; the refinement pipeline always passes `punctuation` true
// and `tail_pad` false.
struct TranscribeOptions {
  // Language code; the tokenizer turns it into the prompt's language tokens.
  std::string language = "en";
  // Cap on generated tokens; lowered to the caller's cap where an operation takes one.
  uint64_t max_new_tokens = 256;
  // Selects the punctuated-output prompt token, else its negation.
  bool punctuation = true;
  // When set and (samples / 160) is a multiple of 8, 160 zero samples are appended before
  // feature extraction.
  bool tail_pad = false;
};

// One finished transcription. Durations come from the monotonic clock.
struct Transcription {
  // Decoded text, surrounding whitespace trimmed; may be empty.
  std::string text;
  // Generated ids in order, without the prompt and without the end token.
  std::vector<uint32_t> tokens;
  // Sample conversion and log-mel features.
  std::chrono::nanoseconds feature_time{0};
  // The encoder pass; zero when the clock reading went backwards.
  std::chrono::nanoseconds encoder_time{0};
  // Cross-attention preparation, prompt feeding and token generation.
  std::chrono::nanoseconds decode_time{0};
  // From the start of the transcription to its end.
  std::chrono::nanoseconds total_time{0};
  // The valid output length reported by the encoder.
  size_t encoder_length = 0;
  // Whether the `tail_pad` rule appended 160 zero samples.
  bool tail_padded = false;
};

// The reply of a tentative read: Cancelled (skipped before it started, or stopped on its
// cancel flag during generation) or Completed with the transcription.
struct TentativeReadOutcome {
  static TentativeReadOutcome cancelled() { return TentativeReadOutcome{}; }
  static TentativeReadOutcome completed(Transcription t) {
    TentativeReadOutcome o;
    o.transcription = std::move(t);
    return o;
  }
  bool is_cancelled() const { return !transcription.has_value(); }
  bool is_completed() const { return transcription.has_value(); }

  // Present exactly when the read completed.
  std::optional<Transcription> transcription;
};

// What the runtime sends back for one tentative read: the outcome or an error.
using TentativeReply = kelvo::Result<TentativeReadOutcome>;

// The result of `RereadRuntime::submit_tentative`.
struct TentativeSubmission {
  // The command id of the read: the argument of `abandon_command` and `command_started`.
  uint64_t id = 0;
  // Receives exactly one reply; reports disconnection when the runtime thread ends without
  // answering.
  kelvo::OneShotReceiver<TentativeReply> reply;
};

using ReadingReply = kelvo::Result<std::optional<std::string>>;

// A reading timed by `RereadRuntime::measure_read_speed`.
struct ReadSpeedMeasure {
  std::optional<double> speed;         // audio seconds read per wall second, when it finished
  std::chrono::nanoseconds waited{0};  // from the submission to the answer, or to giving up
  bool late = false;                   // still running when the wait ended
};

// The result of `CohereBackend::submit_reading`.
struct ReadingSubmission {
  // The command id of the reading (0 for a reading answered on the caller's thread): the
  // argument of `abandon_reading`.
  uint64_t id = 0;
  // Receives exactly one reply; reports disconnection when the runtime thread ends without
  // answering.
  kelvo::OneShotReceiver<ReadingReply> reply;
};

// Error texts of the resident runtime.
// A blocking call while the runtime is suspect, a waiting call that sees the suspect flag, or
// a command skipped because it was abandoned or drawn before the suspect mark.
inline constexpr std::string_view kRereadDeadlineSuspect = "reread_deadline_suspect";
// The command channel refused the send, or the reply channel was disconnected before a reply.
inline constexpr std::string_view kResidentRuntimeStopped = "Cohere resident runtime stopped";
// Prefix of the error of a command whose work threw on the runtime thread; the exception's
// message follows ("non-string panic payload" when it carries none).
inline constexpr std::string_view kResidentCommandPanicked = "Cohere resident command panicked: ";

}  // namespace kelvo_mlx_cohere::runtime
