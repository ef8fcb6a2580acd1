// The session's answers and error records: the dropped-job response.done, error and warning
// events. Each record is built as JSON in the order the application reads it, checked as its
// event record and emitted.
#pragma once

#include <cstdint>
#include <string>

#include "kelvo/json.h"
#include "kelvo/result.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/session/draft_decode_job.h"

namespace libkelvo_core::session {

// Answers a job that left the queue without a decode. `cancelled` marks a refused final: its
// status is "cancelled", its `final` true, and it is the stop-terminal answer of its recording.
kelvo::Status send_dropped_decode_response(events::EventSink& sink, const std::string& model_id,
                                           const DraftDecodeJob& job, const std::string& reason,
                                           bool cancelled);

// {"type":"error","error":{"code":…,"message":…}} checked and emitted.
kelvo::Status send_outbound_error(events::EventSink& sink, const std::string& code, std::string message);

// {"type":"warning","message":…} checked and emitted.
kelvo::Status send_warning(events::EventSink& sink, std::string message);

// Checks `value` as a response.done record and emits it.
kelvo::Status emit_response_done(events::EventSink& sink, kelvo::Json value);

}  // namespace libkelvo_core::session
