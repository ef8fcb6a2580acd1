// PipeEventSink: the helper's end of the event descriptor. Producers on any thread hand it
// encoded event frames; a dedicated thread, "pipe-event-writer", writes them in order. The
// sink never grows without bound. A stop-terminal frame (the one that ends a recording) waits
// up to 1 s until it is written; an ordinary or certified frame that finds its class's queue
// full waits up to 1 s for the writer to take one of them, so an application that reads its
// events, only slower than the helper answers its commands, holds the helper back (the session
// loop reads no further command while its answer waits) instead of losing the session; one that
// reads nothing for that long still closes it.
// The writer hands every frame that waits to one writev (up to 64 KiB), so a burst costs the
// application one wake-up; the bytes and the per-class counts are those of writing frame by
// frame.
//
// This is the byte-level sink: it knows queue classes and frames, not event records. The
// Event-typed EventSink over it is libkelvo_core::events::PipeEventSink, which encodes a
// record with begin_event_frame/end_event_frame and queues it with emit_frame.
//
// The first failure recorded (overflow, write failure, missed acknowledgement, missed drain
// deadline) becomes the closed reason; it is never replaced, and every later emit and finish
// reports it again.
//
// Thread safety: every public member may be called from any thread, concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kelvo/channel.h"
#include "kelvo/clock.h"
#include "kelvo/result.h"
#include "libkelvo_pipe/frame_queue.h"

namespace libkelvo_pipe {

// Frame building, in one buffer and one pass: begin_event_frame returns a buffer (capacity
// 296) holding 4 placeholder length bytes and the event envelope's opening text; the caller
// appends the compact event record; end_event_frame appends "}" and stores the body length.
// end_event_frame fails with "pipe frame exceeds size limit" for a body over 16 MiB.
std::string begin_event_frame();
kelvo::Status end_event_frame(std::string& frame);

// Reads the status flags and sets O_NONBLOCK when missing. Error contexts "read pipe event
// writer flags", "set pipe event writer nonblocking".
kelvo::Status set_file_nonblocking(int fd);

// Writes every byte to the non-blocking `fd`, waiting in poll (no time limit) for room or for
// an event on `shutdown_read_fd`. Errors: "pipe event writer shut down" (flag set or the
// shutdown pipe woke the poll), "poll event and shutdown descriptors: <os>", the OS error of
// write, "failed to write whole buffer" for a write of 0 bytes. The calling thread must have
// SIGPIPE blocked or ignored for EPIPE to come back as an error (the writer thread blocks it).
kelvo::Status write_all_interruptible(int fd, std::string_view bytes, int shutdown_read_fd,
                                      const std::atomic<bool>& shutdown);

class PipeEventSink {
 public:
  static constexpr std::chrono::milliseconds kStopTerminalAckTimeout{1000};
  static constexpr std::chrono::milliseconds kQueueRoomWait{1000};
  static constexpr std::chrono::milliseconds kCloseDeadline{1000};
  static constexpr std::chrono::milliseconds kDropDeadline{250};

  // Takes ownership of `event_fd` (closed by the writer thread when it ends; marked
  // close-on-exec so that no child of the helper holds the event stream open), creates the
  // close-on-exec shutdown pipe and starts "pipe-event-writer". Errors "create pipe event
  // writer shutdown pipe: <os>" and "spawn pipe event writer thread: …"; the session then
  // fails its start-up. The acknowledgement and finish deadlines are measured on `clock`.
  static kelvo::Result<std::shared_ptr<PipeEventSink>> create(
      int event_fd, std::shared_ptr<const kelvo::Clock> clock = kelvo::Clock::real());

  // Finishes with a 250 ms deadline, reports a failure on standard error ("pipe event sink
  // failed to close during drop: …") unless an earlier finish or close already returned it to
  // its caller, then the dropped-frame line if still owed.
  ~PipeEventSink();
  PipeEventSink(const PipeEventSink&) = delete;
  PipeEventSink& operator=(const PipeEventSink&) = delete;

  // Queues one frame made by begin_event_frame/end_event_frame. Errors:
  //   "pipe event sink closed: <reason>" (or "…: pipe event writer closed") once closed;
  //   the closed reason itself for the emit whose class overflow closed the sink
  //   ("pipe event writer queue full; closing session" for Ordinary, "certified pipe event
  //   queue full; closing session" for Certified and StopTerminal), Ordinary and Certified
  //   after waiting kQueueRoomWait for room;
  //   for StopTerminal: the writer's failure text for this frame, or, without an answer
  //   within 1 s, the closed reason after recording "stop-terminal pipe event flush failed
  //   before deadline: <why>; closing session" (the writer is then shut down).
  // An activity frame over its class's limit is dropped and counted; that emit succeeds.
  kelvo::Status emit_frame(FrameClass frame_class, std::string frame);

  // finish(1 s), then prints "pipe event sink dropped N activity frames because their queues
  // were full" on standard error, at most once per sink. Returns finish's result.
  kelvo::Status close();

  // Closes the queue and waits at most `deadline` for the writer to drain and end; past it,
  // records "pipe event writer did not drain within N ms", shuts the writer down and joins
  // it. Returns success or the reason the sink failed (the closed reason wins).
  kelvo::Status finish(kelvo::Clock::duration deadline);

  // Makes the writer stop at its next wait, dropping what is still queued.
  void request_shutdown();

  std::optional<std::string> closed_reason() const;
  // "pipe event sink closed: <reason>", or "pipe event sink closed: pipe event writer closed".
  kelvo::Error closed_error() const;

  // Activity frames dropped so far, and frames of a class waiting now (tests, diagnostics).
  uint64_t activity_dropped() const;
  size_t queued(FrameClass frame_class) const;

  // State shared with the writer thread (opaque outside the sink's own source).
  struct Shared;

 private:
  struct WriterThread {
    std::thread thread;
    kelvo::OneShotReceiver<FrameAck> result;
  };
  PipeEventSink(std::shared_ptr<Shared> shared, int shutdown_write_fd, WriterThread writer,
                std::shared_ptr<const kelvo::Clock> clock);

  // Records `reason` unless one is recorded; returns the reason as it now stands.
  std::string record_closed_reason(const std::string& reason);
  void report_dropped_once();

  // Constant after construction.
  std::shared_ptr<Shared> shared_;  // queue, closed reason, shutdown flag
  std::shared_ptr<const kelvo::Clock> clock_;
  int shutdown_write_fd_ = -1;

  std::atomic<bool> dropped_reported_{false};
  std::mutex writer_mu_;
  std::optional<WriterThread> writer_;  // guarded by writer_mu_; taken by the first finish
};

}  // namespace libkelvo_pipe
