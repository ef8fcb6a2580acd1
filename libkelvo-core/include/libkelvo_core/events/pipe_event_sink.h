// The EventSink that reaches the application: each Event becomes one event frame queued on a
// libkelvo_pipe::PipeEventSink (which owns the queue classes, the writer thread and every
// closing rule). It lives here, above libkelvo-pipe, because the pipe library may not know
// event records.
//
// Thread safety: as libkelvo_pipe::PipeEventSink; emit may be called concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelvo/clock.h"
#include "kelvo/result.h"
#include "libkelvo_core/events/event.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_pipe/frame_queue.h"
#include "libkelvo_pipe/pipe_event_sink.h"

namespace libkelvo_core::events {

// Queue class of an event: Ordinary for session.updated, the transcription delta, snapshot
// and provisional records, error, warning and a response.done that is not final; Certified
// for chunk events; StopTerminal for transcription.done and a final response.done;
// ActivityPartial and ActivityDone for the activity records.
libkelvo_pipe::FrameClass frame_class_of(const Event& event);

// Builds the complete frame (length prefix, envelope, record). Errors: "serialize pipe
// event: …", "pipe frame exceeds size limit".
kelvo::Result<std::string> encode_event_frame(const Event& event);

class PipeEventSink final : public EventSink {
 public:
  // Takes ownership of `event_fd` and starts the writer thread (see
  // libkelvo_pipe::PipeEventSink::create for errors and clock use).
  static kelvo::Result<std::shared_ptr<PipeEventSink>> create(
      int event_fd, std::shared_ptr<const kelvo::Clock> clock = kelvo::Clock::real());

  // Encodes and queues; errors as libkelvo_pipe::PipeEventSink::emit_frame plus
  // encode_event_frame's.
  kelvo::Status emit(Event event) override;

  kelvo::Status close() { return pipe_->close(); }
  kelvo::Status finish(kelvo::Clock::duration deadline) { return pipe_->finish(deadline); }
  void request_shutdown() { pipe_->request_shutdown(); }
  std::optional<std::string> closed_reason() const { return pipe_->closed_reason(); }
  kelvo::Error closed_error() const { return pipe_->closed_error(); }

  // The byte-level sink (the drop of the last reference finishes it with 250 ms).
  const std::shared_ptr<libkelvo_pipe::PipeEventSink>& pipe() const { return pipe_; }

  explicit PipeEventSink(std::shared_ptr<libkelvo_pipe::PipeEventSink> pipe)
      : pipe_(std::move(pipe)) {}

 private:
  std::shared_ptr<libkelvo_pipe::PipeEventSink> pipe_;
};

}  // namespace libkelvo_core::events
