// The decisions of a recording's final path in the decode worker: whether the streaming draft
// decode is finished early for `transcription.provisional`, whether the refined text of the
// whole recording is accepted or the draft model re-reads the recording instead (and why), which
// text `transcription.done` carries, and its solid end.
//
// Everything runs on the decode worker thread; only the fallback notification runs on a short
// detached thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo/json.h"
#include "kelvo/result.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/refined_chunk/tail_trim.h"
#include "libkelvo_core/session/activity_timestamps.h"
#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/session/draft_decode_job.h"
#include "libkelvo_core/session/draft_line.h"
#include "libkelvo_core/session/realtime_session.h"
#include "libkelvo_core/session/refined_final.h"

namespace libkelvo_core::session {

// --- Provisional finish ---

// Audio past the committed sample mark below which a refined final makes the provisional
// decode not worth its time: 24000 samples past mark + 9600 (2.1 s in all).
inline constexpr uint64_t kProvisionalMarkSlackSamples = 9600;
inline constexpr uint64_t kProvisionalMinNewSamples = 24000;

struct ProvisionalAdmission {
  bool refine_enabled = false;
  bool slow_decode_seen = false;
  bool runtime_available = false;
  std::string_view commit_line;  // the refined pass's commit line
  uint64_t audio_samples_total = 0;
  uint64_t committed_sample_mark = 0;
  bool final_full_recording = false;
  bool batch_mode = false;
  bool final_tail_audio_empty = true;
  VoiceState final_tail_voice = VoiceState::kNoEvidence;
};

// The refined final is expected: enabled, no slow decode seen, runtime available.
bool refined_final_expected(const ProvisionalAdmission& a);
// A blank commit line, or at least 24000 samples past committed mark + 9600.
bool enough_new_audio_for_provisional(std::string_view commit_line, uint64_t audio_samples_total,
                                      uint64_t committed_sample_mark);
bool provisional_finish_admitted(const ProvisionalAdmission& a);

// transcription.provisional in key order. A solid end that does not lie on a character
// boundary of the text (or lies beyond it) is left out.
kelvo::Json transcription_provisional_payload(const std::string& provisional_transcript,
                                              const std::string& replaces_segment, uint64_t commit_index,
                                              std::optional<uint64_t> solid_end);

// --- Refined decision ---

// Why the stop assembly is not asked for: the runtime unavailable ("feature_disabled" or the
// unavailability reason), or a missing or unsupported language.
std::optional<kelvo::Error> refined_stop_unavailable(const RefinedChunkConfig& config,
                                                     const std::optional<std::string>& language,
                                                     const LanguagePredicate& is_supported_language);

// The draft line up to its solid frontier: `line` without the frontier's volatile suffix.
std::string stop_solid_prefix(std::string_view line, const std::optional<DraftCommitFrontier>& frontier);

// The error's message followed by each of its causes, separated by ": ".
std::string refined_fallback_reason(const kelvo::Error& error);

// The tail-trim record's rewrite when the refined text is not used (the valve's own).
using refined_chunk::mark_tail_trim_fallback_bypass;

using DraftDecodeResult = kelvo::Result<std::optional<std::string>>;

// The draft model's one-shot re-read of a final job's audio. A recording whose evidence holds
// frames but no speech gives "" without a call; a poisoned backend gives "backend lock poisoned".
DraftDecodeResult run_refined_fallback(SharedDraftBackend& backend, const DraftDecodeJob& job, uint64_t budget);

// How the draft fallback makes its text: the whole re-decode of the recording, or the realtime
// final decode over the rows streamed during the recording (the provisional finish's decode),
// when the re-decode would keep the user waiting.
enum class DraftFallbackText { kRedecode, kRealtimeFinal };
std::string_view draft_fallback_text_name(DraftFallbackText text);

struct DraftFallbackPlan {
  DraftFallbackText text = DraftFallbackText::kRedecode;
  // "no_voice", "no_streamed_rows", "no_measured_speed", "predicted_within_bound" or
  // "predicted_over_bound".
  std::string why;
  std::optional<uint64_t> predicted_ms;  // the re-decode's, when the backend predicted it
};

// The re-decode when the recording has no voice (it decodes nothing), when the job streamed no
// rows (batch mode, or a final without the whole recording), when the backend cannot predict
// its time, or when the prediction is within `bound_ms`; else the realtime final decode.
DraftFallbackPlan plan_draft_fallback(SharedDraftBackend& backend, const DraftDecodeJob& job, uint64_t budget,
                                      uint64_t bound_ms);

// The realtime final decode of a live final: its `final_tail_audio` ingested (unless
// `tail_ingested`: an earlier attempt took it), then one final decode over every streamed row
// with the live decoder window. A poisoned backend gives "backend lock poisoned".
DraftDecodeResult run_realtime_final_decode(SharedDraftBackend& backend, const DraftDecodeJob& job, uint64_t budget,
                                            std::optional<size_t> decoder_window_tokens, bool tail_ingested);

struct RefinedFallbackInputs {
  SharedDraftBackend& backend;
  const DraftDecodeJob& job;
  uint64_t budget = 0;
  // Whether the start-sound check passed. Without it the recording's head is discounted, so a
  // short utterance there can leave the refined text empty although speech was heard.
  bool head_speech_on = true;
  // The whole re-decode's time bound (settings' draft_redecode_bound_ms).
  uint64_t redecode_bound_ms = 2000;
  std::optional<size_t> live_decoder_window_tokens = 340;
  // The provisional finish's decode of this job, when it ran: the realtime final decode.
  const DraftDecodeResult* provisional_decode = nullptr;
};

struct AcceptedRefinedText {
  std::string text;
};
struct DraftFallback {
  std::string reason;
  DraftDecodeResult result;
  DraftFallbackPlan plan;
};
using RefinedDecision = std::variant<AcceptedRefinedText, DraftFallback>;

// Accepts the stop result when it is a text that begins, byte for byte, with the substituted
// refined prefix, unless it is empty while the head was discounted (head speech off) and the
// final job's voice presence says speech was heard ("empty_refined_text_with_speech").
// Otherwise records the reason against the recording (when it is the refined
// pass's active one, or none is active: tail-trim bypass and `fail`) and takes the draft
// model's text as plan_draft_fallback decides: the re-decode, or the realtime final decode
// (the provisional decode's result when it ran, else run now).
RefinedDecision resolve_refined_authoritative(RefinedFinalPass& refined, uint64_t recording_id,
                                              kelvo::Result<std::string> stop, DraftLineState* draft,
                                              events::EventSink& sink, const RefinedFallbackInputs& fallback);

// Returns `value` unchanged; when enabled and a message is given, first shows a desktop
// notification "Kelvo Cohere fallback" with the message on a detached thread
// "cohere-fallback-alert" (notify-send, run without a shell, bounded wait, failures ignored).
kelvo::Json tap_refined_fallback_alert(bool enabled, const std::optional<std::string>& message, kelvo::Json value);

// Runs the notifier with its arguments (those after the program name).
using FallbackAlertRunner = std::function<void(std::vector<std::string> args)>;
// Replaces the process's notifier runner (notify-send by default) while it lives; tests record
// the arguments with it. Not nestable.
class ScopedFallbackAlertRunner {
 public:
  explicit ScopedFallbackAlertRunner(FallbackAlertRunner runner);
  ~ScopedFallbackAlertRunner();
  ScopedFallbackAlertRunner(const ScopedFallbackAlertRunner&) = delete;
  ScopedFallbackAlertRunner& operator=(const ScopedFallbackAlertRunner&) = delete;
};

// --- Final transcript ---

struct FinalTranscriptInput {
  bool batch_mode = false;
  VoiceState voice_state = VoiceState::kNoEvidence;
  bool refined_accepted = false;
  std::string_view decoded;  // the accepted refined text or the fallback's text ("" for none)
  std::string_view last_snapshot_text;
  std::string_view last_raw_candidate;
  bool final_full_recording = false;
  std::optional<std::string_view> released_held_base;
};
std::string final_transcript(const FinalTranscriptInput& in);

// The final's session debug base, keys mode … audioSamplesTotal.
kelvo::Json final_session_debug(const DraftDecodeJob& job, std::string_view raw_candidate,
                                std::string_view previous_candidate, std::string_view stable_snapshot);

// Has the activity worker emit activity.done (waiting at most 500 ms); on failure logs
// "activity timestamp final unavailable; emitting transcription.done without activity.done".
void emit_activity_done_or_warn(const ActivityDoneRequest& request);

}  // namespace libkelvo_core::session
