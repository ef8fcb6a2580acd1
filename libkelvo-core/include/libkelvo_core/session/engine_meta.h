// The engine metadata of a recording: one JSON object, built once per final job after the final
// decision, that describes how the recording went through the engines (loudness, draft model
// variant, who the configuration allowed to author the final text, what the refined pass did,
// what the voice-activity detector reported, the language). It is sent as the last key of
// transcription.done and inside the final response.done's session debug object.
#pragma once

#include "kelvo/json.h"
#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/session/draft_decode_job.h"
#include "libkelvo_core/session/realtime_session.h"
#include "libkelvo_core/session/refined_final.h"

namespace libkelvo_core::session {

// The version the engine metadata and re-read telemetry report.
inline constexpr const char* kServeVersion = "0.1.84";

// Reads its inputs only and cannot fail. NaN and infinite loudness figures become null.
// `cohFallbackReason` is the refined pass's recorded reason; the final path overwrites it (in
// place) with the reason of this final's fallback when one happened.
kelvo::Json session_engine_meta(const ServeConfig& config, const DraftDecodeJob& job,
                                const RefinedTelemetryView& refined, const LanguagePredicate& is_supported_language);

}  // namespace libkelvo_core::session
