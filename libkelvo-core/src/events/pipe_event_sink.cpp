/*
 * Sends events as frames into a pipe. emit sorts the event into a frame class, encodes it as JSON
 * between the frame's begin and end calls, and passes both to the wrapped pipe sink.
 */
#include "libkelvo_core/events/pipe_event_sink.h"

#include <type_traits>

namespace libkelvo_core::events {

using libkelvo_pipe::FrameClass;

// Types not named here fall to kOrdinary, so a new event type that needs another class must get
// its own branch.
FrameClass frame_class_of(const Event& event) {
  return std::visit(
      [](const auto& record) -> FrameClass {
        using T = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<T, refined_chunk::ChunkEvent>) {
          return FrameClass::kCertified;
        } else if constexpr (std::is_same_v<T, TranscriptionDoneEvent>) {
          return FrameClass::kStopTerminal;
        } else if constexpr (std::is_same_v<T, ResponseDoneEvent>) {
          // The one class that depends on content: only a response whose `final` is true ends the
          // stream.
          return record.is_final() ? FrameClass::kStopTerminal : FrameClass::kOrdinary;
        } else if constexpr (std::is_same_v<T, ActivityPartialEvent>) {
          return FrameClass::kActivityPartial;
        } else if constexpr (std::is_same_v<T, ActivityDoneEvent>) {
          return FrameClass::kActivityDone;
        } else {
          return FrameClass::kOrdinary;
        }
      },
      event);
}

kelvo::Result<std::string> encode_event_frame(const Event& event) {
  std::string frame = libkelvo_pipe::begin_event_frame();
  kelvo::Status written = write_event_json(event, frame);
  if (!written.ok()) return std::move(written).error().context("serialize pipe event");
  // Must follow the JSON, since it finishes the frame around the bytes already written.
  KELVO_TRY(libkelvo_pipe::end_event_frame(frame));
  return frame;
}

kelvo::Result<std::shared_ptr<PipeEventSink>> PipeEventSink::create(
    int event_fd, std::shared_ptr<const kelvo::Clock> clock) {
  KELVO_ASSIGN_OR_RETURN(auto pipe, libkelvo_pipe::PipeEventSink::create(event_fd, std::move(clock)));
  return std::make_shared<PipeEventSink>(std::move(pipe));
}

kelvo::Status PipeEventSink::emit(Event event) {
  const FrameClass frame_class = frame_class_of(event);
  // A failed encoding returns here, before the pipe is touched, so no partial frame is handed on.
  KELVO_ASSIGN_OR_RETURN(std::string frame, encode_event_frame(event));
  return pipe_->emit_frame(frame_class, std::move(frame));
}

}  // namespace libkelvo_core::events
