// The per-session ingest state of `transcription session` and the handler of one client
// command. The session loop owns one RealtimeSession and hands it, with one client command at
// a time, to handle_client_ingest_event; nothing here runs on another thread. Other threads see
// only the shared handles (flags, the recording audio, the voice evidence).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "kelvo/result.h"
#include "kelvo_vad/vad_client.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/session/activity_timestamps.h"
#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/session/draft_decode_queue.h"
#include "libkelvo_core/session/refined_pass.h"
#include "libkelvo_core/session/silence_gap_tracker.h"
#include "libkelvo_core/session/waking_channel.h"
#include "mlx_voxtral_realtime/streaming.h"

namespace libkelvo_core::session {

using mlx_voxtral_realtime::streaming::StreamingCommitState;

class RealtimePauseBoundaryState;

// The session's flags and counters shared with the decode worker and the refined pass. Stores
// are release, loads acquire; counters use acquire-release read-modify-writes.
struct SessionSharedFlags {
  std::atomic<bool> pause_active{false};
  std::atomic<uint64_t> pause_transition_count{0};
  std::atomic<bool> stop_pending{false};
  std::atomic<bool> audio_handoff_active{false};
  std::atomic<bool> reread_cancel{false};
  std::atomic<uint64_t> refined_generation{0};
};

// Language codes the refined model accepts; absent: none is (the final author stays "refine").
using LanguagePredicate = std::function<bool(std::string_view code)>;

// The handles the session loop lends to the ingest for one client command.
struct ClientIngestContext {
  events::EventSink& event_sink;
  std::shared_ptr<events::EventSink> event_sink_handle;
  DraftDecodeQueue& queue;
  std::atomic<bool>& first_delta_emitted;
  const ServeConfig& config;
  const std::string& model_id;
  const kelvo::Clock& clock;
  const LanguagePredicate& is_supported_language;
};

struct RealtimeSession {
  RealtimeSession();

  // Client choices (survive recording resets).
  std::optional<RealtimeSessionMode> mode;
  std::optional<std::string> language;
  std::optional<bool> accepts_tentative_tier;
  std::shared_ptr<std::atomic<bool>> tentative_capability;
  // Present once the client opted into activity timestamps and a worker slot was free.
  std::optional<ActivityTimestampState> activity;
  bool prewarm_sent = false;

  // Set by the host when it creates the record.
  bool retain_full_recording = false;
  bool vad_enabled = false;
  bool draft_metrics = false;
  std::optional<WakingSender<RefinedControl>> refined_control;
  // Builds the detector of the session's "silero-vad" thread.
  kelvo_vad::VoiceDetectorFactory vad_factory;

  // Recording bookkeeping.
  uint64_t recording_id = 0;
  bool capture_started = false;
  bool final_pending = false;
  uint64_t final_pending_recording_id = 0;
  uint64_t commit_count = 0;
  uint64_t partial_decode_seq = 0;
  uint64_t recording_samples = 0;
  uint64_t samples_since_commit = 0;
  uint64_t dropped_job_count = 0;
  std::optional<kelvo::Clock::time_point> recording_first_audio_at;
  std::optional<kelvo::Clock::time_point> last_audio_commit_at;
  std::optional<kelvo::Clock::time_point> trace_first_append_at;
  std::optional<kelvo::Clock::time_point> trace_first_commit_at;
  std::optional<kelvo::Clock::time_point> trace_first_partial_enqueued_at;

  // Audio buffers.
  std::vector<int16_t> append_samples;
  std::vector<int16_t> recording_pcm;
  StreamingCommitState commit_state;
  StreamingCommitState realtime_commit_state;
  SilenceGapTracker gap_tracker;

  // Voice activity.
  std::optional<kelvo_vad::VadClient> vad_client;
  std::optional<std::string> vad_failure_stage;  // "load", "ingest", "finish" or "reset"
  std::shared_ptr<SharedVoiceEvidence> voice_evidence;

  // Refined pass.
  uint64_t refined_recording_id = 0;
  bool refined_begin_sent = false;
  std::shared_ptr<SharedRecordingAudio> refined_audio;
  uint64_t refined_speech_samples = 0;
  std::shared_ptr<SessionSharedFlags> flags;
  // Written here at pause commits with reset, read by the decode worker.
  std::shared_ptr<RealtimePauseBoundaryState> pause_boundaries;

  RealtimeSessionMode effective_mode(const ServeConfig& config) const {
    return mode.value_or(config.default_mode);
  }
  // Sends on the control channel when there is one; a closed channel is ignored.
  bool send_refined(RefinedControl message) const;
};

struct FinalAuthor {
  std::string author;
  std::string reason;
  bool operator==(const FinalAuthor&) const = default;
};
FinalAuthor final_author_decision(const ServeConfig& config, const std::optional<std::string>& language,
                                  const LanguagePredicate& is_supported_language);

// The `session` object of session.updated.
kelvo::Json session_updated_session_object(const ServeConfig& config, const std::string& model_id,
                                           RealtimeSessionMode mode, const FinalAuthor& author);

// Handles one client command given as compact JSON text. An error ends only this command;
// what it changed before the error stays changed.
kelvo::Status handle_client_ingest_event(ClientIngestContext& ctx, RealtimeSession& session,
                                         std::string_view text);

// The recording reset: run on the first non-empty append after a final.
void reset_draft_recording_metrics_after_final_response(RealtimeSession& session);
void reset_refined_producer(RealtimeSession& session);
void reset_voice_evidence(RealtimeSession& session);
void notify_refined_vad_disabled(RealtimeSession& session);

// Commit cadence: the N of "every N-th commit asks for a partial decode".
struct CommitCadence {
  uint64_t every_n = 1;
  std::optional<uint64_t> after_first_delta;
  std::optional<uint64_t> effective_after_first_delta;  // only for "darsk" in live mode
  uint64_t current = 1;                                 // the N in effect for this commit
};
CommitCadence commit_cadence(const EngineSettings& settings, std::string_view backend_name,
                             bool live, bool first_delta);

enum class CommitKind { kOrdinary, kForced, kPause, kFinal };
// Whether a non-final commit asks for a partial decode.
bool partial_decode_wanted(CommitKind kind, uint64_t commit_index, uint64_t cadence,
                           bool partial_decode_enabled, bool voice_heard);

// Whole milliseconds of `samples` at 16 kHz, rounded to nearest, halves away from zero.
uint64_t samples_to_ms_rounded(uint64_t samples);

}  // namespace libkelvo_core::session
