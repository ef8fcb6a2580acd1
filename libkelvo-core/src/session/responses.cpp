/*
 * Builds the outgoing JSON records for finished, dropped, failed and warning cases and sends them
 * to the event sink. Each value is first converted to its typed event; if that conversion fails,
 * the error goes back to the caller and nothing is emitted. Otherwise the caller gets the sink's
 * own status.
 */
#include "libkelvo_core/session/responses.h"

#include "libkelvo_core/session/draft_decode_queue.h"
#include "libkelvo_core/session/pause_boundary.h"

namespace libkelvo_core::session {

kelvo::Status emit_response_done(events::EventSink& sink, kelvo::Json value) {
  KELVO_ASSIGN_OR_RETURN(auto record, events::ResponseDoneEvent::try_from(std::move(value)));
  return sink.emit(events::Event(std::move(record)));
}

// Answers a commit whose decode was dropped, so it still gets a response.done record. Without
// cancellation the status is "completed" and `final` is false; commitDropped and dropReason in the
// debug object are then what tell it from a real result.
kelvo::Status send_dropped_decode_response(events::EventSink& sink, const std::string& model_id,
                                           const DraftDecodeJob& job, const std::string& reason,
                                           bool cancelled) {
  kelvo::Json session_debug = kelvo::Json::object();
  session_debug["mode"] = job.batch_mode ? "batch" : "live";
  session_debug["commitDropped"] = true;
  session_debug["dropReason"] = reason;
  session_debug["commit_index"] = job.commit_index;
  session_debug["decodeQueueCapacity"] = DraftDecodeQueue::kCapacity;
  // Commits this job stood for without answers of their own are accounted for here, when no
  // other job took them over.
  add_replaced_commits_session_debug(session_debug, job);
  kelvo::Json response = kelvo::Json::object();
  response["status"] = cancelled ? "cancelled" : "completed";
  response["model"] = model_id;
  response["commit_index"] = job.commit_index;
  response["final"] = cancelled;
  response["audio_samples_total"] = job.audio_samples_total;
  // No audio was decoded for this answer, so the chunk is zero while the total still comes from
  // the job.
  response["chunk_samples"] = 0;
  response["session_debug"] = std::move(session_debug);
  kelvo::Json value = kelvo::Json::object();
  value["type"] = "response.done";
  value["response"] = std::move(response);
  // A cancelled answer carries `final` true, which makes the sink treat it as the
  // stop-terminal record of its recording.
  return emit_response_done(sink, std::move(value));
}

kelvo::Status send_outbound_error(events::EventSink& sink, const std::string& code, std::string message) {
  kelvo::Json value = kelvo::Json::object();
  value["type"] = "error";
  value["error"] = kelvo::Json{{"code", code}, {"message", std::move(message)}};
  // The macro returns early on a failed conversion, so the emit below sees only a valid record.
  KELVO_ASSIGN_OR_RETURN(auto record, events::ErrorEvent::try_from(std::move(value)));
  return sink.emit(events::Event(std::move(record)));
}

kelvo::Status send_warning(events::EventSink& sink, std::string message) {
  kelvo::Json value = kelvo::Json::object();
  value["type"] = "warning";
  value["message"] = std::move(message);
  KELVO_ASSIGN_OR_RETURN(auto record, events::WarningEvent::try_from(std::move(value)));
  return sink.emit(events::Event(std::move(record)));
}

}  // namespace libkelvo_core::session
