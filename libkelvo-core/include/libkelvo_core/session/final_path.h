// The final path of a recording in the decode worker: the provisional finish of the streaming
// draft decode (`transcription.provisional`), the refined decision with its draft fallback,
// the engine metadata, `activity.done`, `transcription.done` and the resets after it.
//
// The worker calls run_provisional_finish while it holds the draft backend's lock (between its
// backend calls for the job), then finish_final after releasing it. The worker keeps the
// pause-boundary checks, the final response.done and the per-recording reset.
//
// Thread safety: decode worker thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "kelvo/result.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/session/activity_timestamps.h"
#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/session/draft_decode_job.h"
#include "libkelvo_core/session/draft_line.h"
#include "libkelvo_core/session/final_decision.h"
#include "libkelvo_core/session/realtime_session.h"
#include "libkelvo_core/session/refined_final.h"

namespace libkelvo_core::session {

struct FinalPathEnv {
  const ServeConfig& config;
  SharedDraftBackend& backend;
  events::EventSink& sink;
  RefinedFinalPass& refined;
  const LanguagePredicate& is_supported_language;
  std::atomic<bool>& first_delta_emitted;
  const kelvo::Clock& clock;
};

// Why the final path stopped the worker: a record that failed its check (the worker reports it
// as "server_error"), or a failed emit (the session loop already knows).
struct FinalPathFailure {
  bool record_check = false;
  kelvo::Error error;
};

// Steps with the backend locked: the provisional decode over `final_tail_audio` when admitted,
// and `transcription.provisional` when its text is not blank. A decode error is dropped (but
// kept in `provisional_decode`, the decode's result whenever it ran, for the draft fallback).
// The event does not move `last_wire_text`. The caller holds `env.backend.mu`.
std::optional<FinalPathFailure> run_provisional_finish(const FinalPathEnv& env, const DraftDecodeJob& job,
                                                       uint64_t budget, DraftLineState& line, bool slow_decode_seen,
                                                       std::optional<std::string>& provisional_text,
                                                       std::optional<DraftDecodeResult>& provisional_decode,
                                                       uint64_t& decode_wall_ms);

struct FinalOutcome {
  kelvo::Json session_debug = kelvo::Json::object();  // the final response's debug base
  std::optional<kelvo::Json> engine_meta;
  std::optional<std::string> fallback_reason;  // this final's fallback, when one happened
  bool decode_failed = false;                  // "backend_error" sent, no transcription.done
  bool done_sent = false;
  uint64_t fallback_wall_ms = 0;  // time in the fallback, for the job's decode wall
};

// The steps after the backend lock: refined decision, engine metadata, activity.done,
// transcription.done (stop-terminal) and the resets after it. `activity` is the job's final
// activity request, when the session receives activity timestamps; `provisional_decode` the
// provisional finish's decode result, when it ran. A draft fallback adds to the engine metadata
// how its text was made: `draftFallbackText` ("redecode" or "realtime_final"),
// `draftFallbackTextReason` (plan_draft_fallback's why) and, when predicted,
// `draftRedecodePredictedMs` with the `draftRedecodeBoundMs` it was held against.
std::optional<FinalPathFailure> finish_final(const FinalPathEnv& env, const DraftDecodeJob& job, uint64_t budget,
                                             DraftLineState& line, bool slow_decode_seen,
                                             const std::optional<std::string>& provisional_text,
                                             const DraftDecodeResult* provisional_decode,
                                             const ActivityDoneRequest* activity, FinalOutcome& out);

// transcription.done in key order with its engine metadata last. A solid end that does not lie
// on a character boundary of the transcript (or lies beyond it) is left out.
kelvo::Json transcription_done_record(const std::string& transcript, const std::string& replaces_segment,
                                      uint64_t commit_index, std::optional<uint64_t> solid_end,
                                      const kelvo::Json& engine_meta);

}  // namespace libkelvo_core::session
