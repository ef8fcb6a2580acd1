// Event: exactly one event record. The alternative's index is its position below; the event
// sink picks a frame's queue class by the alternative (see pipe_event_sink.h).
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "kelvo/result.h"
#include "libkelvo_core/events/chunk_event.h"
#include "libkelvo_core/events/records.h"

namespace libkelvo_core::events {

using Event = std::variant<SessionUpdatedEvent,            // 0
                           TranscriptionDeltaEvent,        // 1
                           TranscriptionSnapshotEvent,     // 2
                           TranscriptionProvisionalEvent,  // 3
                           ActivityPartialEvent,           // 4
                           ActivityDoneEvent,              // 5
                           TranscriptionDoneEvent,         // 6
                           ResponseDoneEvent,              // 7
                           ErrorEvent,                     // 8
                           WarningEvent,                   // 9
                           refined_chunk::ChunkEvent>;     // 10

// Appends the held record's compact JSON object to `out` (no wrapping, no alternative name).
// Cannot fail with these value types; the Status keeps the sink's error path honest.
kelvo::Status write_event_json(const Event& event, std::string& out);

// Each record's compact JSON object appended to `out`.
void write_record_json(const SessionUpdatedEvent& r, std::string& out);
void write_record_json(const TranscriptionDeltaEvent& r, std::string& out);
void write_record_json(const TranscriptionSnapshotEvent& r, std::string& out);
void write_record_json(const TranscriptionProvisionalEvent& r, std::string& out);
void write_record_json(const ActivityPartialEvent& r, std::string& out);
void write_record_json(const ActivityDoneEvent& r, std::string& out);
void write_record_json(const TranscriptionDoneEvent& r, std::string& out);
void write_record_json(const ResponseDoneEvent& r, std::string& out);
void write_record_json(const ErrorEvent& r, std::string& out);
void write_record_json(const WarningEvent& r, std::string& out);
void write_record_json(const refined_chunk::ChunkEvent& r, std::string& out);

// The record's compact JSON as a new string (tests, logs).
std::string event_json(const Event& event);

// The event name written in the record's `type` (for ChunkEvent, its kind's fixed name).
std::string event_type_name(const Event& event);

}  // namespace libkelvo_core::events
