// Event records: everything the helper tells the application during a session, one record per
// event frame. Each record is written as one compact JSON object whose first key is `type`
// and whose other keys follow in the order of the struct's members. An absent optional value
// leaves its key out (ChunkFinalized::seam_from_byte is the one exception: written as null).
//
// Seven records are built from JSON objects through their checks (try_from); the others are
// built field by field by their producers. Records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/result.h"

namespace libkelvo_core::events {

struct ActivitySpanEvent {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  bool operator==(const ActivitySpanEvent&) const = default;
};

struct ErrorBody {
  std::string code;  // snake_case, e.g. "server_error"
  std::string message;
  bool operator==(const ErrorBody&) const = default;

  // Reads an ErrorBody (object or two-element array) by the same rules as the record checks.
  static kelvo::Result<ErrorBody> try_from(kelvo::Json value);
};

struct SessionUpdatedEvent {
  std::string type = "session.updated";
  uint32_t protocol_version = 1;
  kelvo::Json session;
  bool operator==(const SessionUpdatedEvent&) const = default;

  static kelvo::Result<SessionUpdatedEvent> try_from(kelvo::Json value);
};

struct TranscriptionDeltaEvent {
  std::string type = "transcription.delta";
  std::string delta;
  uint64_t commit_index = 0;
  bool final = false;
  uint64_t n_decodable_tokens = 0;
  std::optional<uint64_t> solid_end;
  std::string preview_hypothesis_suffix;
  std::optional<uint64_t> tentative_end;
  std::optional<uint32_t> reread_seq;
  bool operator==(const TranscriptionDeltaEvent&) const = default;
};

struct TranscriptionSnapshotEvent {
  std::string type = "transcription.snapshot";
  std::string replaces;
  std::string revised_transcript;
  uint64_t commit_index = 0;
  bool final = false;
  uint64_t n_decodable_tokens = 0;
  std::optional<uint64_t> solid_end;
  std::string preview_hypothesis_suffix;
  std::optional<uint64_t> tentative_end;
  std::optional<uint32_t> reread_seq;
  std::optional<std::string> pause_event_id;
  std::optional<uint64_t> trigger_at_rec_ms;
  std::optional<uint64_t> emit_at_rec_ms;
  std::optional<uint64_t> emit_host_ms;
  bool operator==(const TranscriptionSnapshotEvent&) const = default;

  static kelvo::Result<TranscriptionSnapshotEvent> try_from(kelvo::Json value);
};

struct TranscriptionProvisionalEvent {
  std::string type = "transcription.provisional";
  std::string provisional_transcript;
  std::string replaces_segment;
  uint64_t commit_index = 0;
  bool final = false;
  bool provisional = false;
  bool authoritative = false;
  std::string revision;
  std::optional<uint64_t> solid_end;
  std::string preview_hypothesis_suffix;
  bool operator==(const TranscriptionProvisionalEvent&) const = default;

  static kelvo::Result<TranscriptionProvisionalEvent> try_from(kelvo::Json value);
};

struct ActivityPartialEvent {
  std::string type = "activity.partial";
  uint64_t window_start_ms = 0;
  std::vector<ActivitySpanEvent> spans;
  bool operator==(const ActivityPartialEvent&) const = default;
};

struct ActivityDoneEvent {
  std::string type = "activity.done";
  std::vector<ActivitySpanEvent> spans;
  double rtf = 0.0;
  bool complete = false;
  bool operator==(const ActivityDoneEvent&) const = default;
};

struct TranscriptionDoneEvent {
  std::string type = "transcription.done";
  std::string transcript;
  std::string replaces_segment;
  uint64_t commit_index = 0;
  bool final = false;
  std::optional<uint64_t> solid_end;
  std::string preview_hypothesis_suffix;
  std::optional<kelvo::Json> engine_meta;
  bool operator==(const TranscriptionDoneEvent&) const = default;

  static kelvo::Result<TranscriptionDoneEvent> try_from(kelvo::Json value);
};

struct ResponseDoneEvent {
  std::string type = "response.done";
  kelvo::Json response;
  bool operator==(const ResponseDoneEvent&) const = default;

  // True when `response` is an object whose member `final` is the boolean true.
  bool is_final() const;

  static kelvo::Result<ResponseDoneEvent> try_from(kelvo::Json value);
};

struct ErrorEvent {
  std::string type = "error";
  ErrorBody error;
  bool operator==(const ErrorEvent&) const = default;

  static kelvo::Result<ErrorEvent> try_from(kelvo::Json value);
};

struct WarningEvent {
  std::string type = "warning";
  std::string message;
  bool operator==(const WarningEvent&) const = default;

  static kelvo::Result<WarningEvent> try_from(kelvo::Json value);
};

}  // namespace libkelvo_core::events
