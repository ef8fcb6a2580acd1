// FrameQueue: the bounded queue between event producers and the pipe event writer. Frames
// share one first-in first-out order; each queue class only bounds how many of its frames
// may wait at once.
//
// Full-queue policy (see kFrameClassLimits):
//   Ordinary, Certified, StopTerminal at their limit: the queue closes (the sink gives up on
//     the session rather than lose a frame the application relies on) — for Ordinary and
//     Certified only after a push that may wait has waited its time for the writer to take a
//     frame of the class (a reader that reads slower than the helper produces holds the
//     producer back instead of losing its session);
//   ActivityPartial, ActivityDone at their limit: the frame is dropped and counted.
//
// Thread safety: every member is safe to call from any thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/channel.h"
#include "kelvo/clock.h"

namespace libkelvo_pipe {

enum class FrameClass : uint8_t {
  kOrdinary = 0,
  kCertified = 1,
  kStopTerminal = 2,
  kActivityPartial = 3,
  kActivityDone = 4,
};
inline constexpr size_t kFrameClassCount = 5;
inline constexpr std::array<size_t, kFrameClassCount> kFrameClassLimits = {16, 256, 2, 16, 256};

inline size_t frame_class_limit(FrameClass c) { return kFrameClassLimits[static_cast<size_t>(c)]; }
// True for the classes whose overflow drops the frame instead of closing the queue.
inline bool frame_class_drops_on_overflow(FrameClass c) {
  return c == FrameClass::kActivityPartial || c == FrameClass::kActivityDone;
}
// True for the classes whose full queue holds a waiting push back before it closes.
inline bool frame_class_waits_for_room(FrameClass c) {
  return c == FrameClass::kOrdinary || c == FrameClass::kCertified;
}

// What the writer answers on a frame's acknowledgement: nothing when the frame was written,
// else the writer's failure text.
using FrameAck = std::optional<std::string>;

struct QueuedFrame {
  std::string bytes;  // length prefix and body
  std::optional<kelvo::OneShotSender<FrameAck>> ack;
  FrameClass frame_class = FrameClass::kOrdinary;
};

struct FrameQueueState {
  std::deque<QueuedFrame> frames;
  std::array<size_t, kFrameClassCount> queued_per_class{};
  uint64_t activity_dropped = 0;  // saturating
  bool open = true;
};

enum class PushOutcome {
  kQueued,     // appended; one waiter woken
  kClosed,     // the queue was already closed; frame dropped
  kClassFull,  // Ordinary/Certified/StopTerminal at its limit: the queue is now closed
  kDropped,    // activity class at its limit: frame dropped and counted
};

class FrameQueue {
 public:
  // Appends `frame` under its class's limit, per the policy above, without waiting.
  PushOutcome push(QueuedFrame frame);
  // The same, except that an Ordinary or Certified frame that finds its class full waits up to
  // `room_wait` on `clock` for the writer to take one (or for the queue to close) before the
  // class counts as full.
  PushOutcome push(QueuedFrame frame, const kelvo::Clock& clock, kelvo::Clock::duration room_wait);

  // The writer's side: the oldest frame, or nothing when `shutdown` is set (even with frames
  // queued) or the queue is closed and empty. Blocks until one of these holds.
  std::optional<QueuedFrame> pop(const std::atomic<bool>& shutdown);

  // Batched pop for the writer: waits as pop does, then moves the oldest frames to `out` (at
  // least one, then more while the total stays within `max_bytes`). Returns false where pop
  // returns nothing. The first frame stops counting against its class at once, as with pop;
  // each later one keeps counting until the writer reaches it and calls start_writing, so
  // the class counts are exactly those of frame-by-frame popping.
  bool pop_batch(const std::atomic<bool>& shutdown, std::vector<QueuedFrame>& out, size_t max_bytes);
  void start_writing(FrameClass c);

  // No more frames are accepted; those queued are still popped. Wakes every waiter.
  void close();

  uint64_t activity_dropped() const;
  bool is_open() const;
  size_t queued(FrameClass c) const;

 private:
  PushOutcome push_locked(std::unique_lock<std::mutex>& lk, QueuedFrame frame);
  // A frame of class `cls` left its count: wakes the pushes waiting for room.
  void note_left(size_t cls);

  mutable std::mutex mu_;
  std::condition_variable cv_;       // the writer's: frames arrived, or the queue closed
  std::condition_variable room_cv_;  // waiting pushes': a frame left its class, or the queue closed
  FrameQueueState state_;            // guarded by mu_
};

}  // namespace libkelvo_pipe
