/*
 * A bounded, multi-class frame queue between producers and a writer, with one mutex guarding
 * frames, counts and the open flag. Frames share one first-in, first-out list, but each class has
 * its own limit. One condition variable wakes consumers, the other producers waiting for room.
 * Closing refuses new frames but leaves queued ones to be taken; the shutdown flag abandons them.
 */
#include "libkelvo_pipe/frame_queue.h"

#include <limits>

namespace libkelvo_pipe {

PushOutcome FrameQueue::push(QueuedFrame frame) {
  std::unique_lock<std::mutex> lk(mu_);
  return push_locked(lk, std::move(frame));
}

PushOutcome FrameQueue::push(QueuedFrame frame, const kelvo::Clock& clock, kelvo::Clock::duration room_wait) {
  const size_t cls = static_cast<size_t>(frame.frame_class);
  std::unique_lock<std::mutex> lk(mu_);
  if (frame_class_waits_for_room(frame.frame_class) && state_.open &&
      state_.queued_per_class[cls] >= kFrameClassLimits[cls]) {
    clock.wait_for(lk, room_cv_, room_wait,
                   [&] { return !state_.open || state_.queued_per_class[cls] < kFrameClassLimits[cls]; });
  }
  // The wait may end through room, closing or timeout, so the push is decided afresh: a class
  // still full after the timeout closes the queue.
  return push_locked(lk, std::move(frame));
}

void FrameQueue::note_left(size_t cls) {
  const bool was_full = state_.queued_per_class[cls] == kFrameClassLimits[cls];
  --state_.queued_per_class[cls];
  // Producers wait only at the limit, so leaving it is the one moment to wake them. All are woken
  // because classes share the condition variable.
  if (was_full) room_cv_.notify_all();
}

PushOutcome FrameQueue::push_locked(std::unique_lock<std::mutex>& lk, QueuedFrame frame) {
  const size_t cls = static_cast<size_t>(frame.frame_class);
  if (!state_.open) return PushOutcome::kClosed;
  if (state_.queued_per_class[cls] < kFrameClassLimits[cls]) {
    ++state_.queued_per_class[cls];
    state_.frames.push_back(std::move(frame));
    cv_.notify_one();
    return PushOutcome::kQueued;
  }
  if (frame_class_drops_on_overflow(frame.frame_class)) {
    // The counter stops at its maximum instead of wrapping to 0.
    if (state_.activity_dropped != std::numeric_limits<uint64_t>::max()) ++state_.activity_dropped;
    return PushOutcome::kDropped;
  }
  state_.open = false;
  cv_.notify_all();
  room_cv_.notify_all();
  return PushOutcome::kClassFull;
}

std::optional<QueuedFrame> FrameQueue::pop(const std::atomic<bool>& shutdown) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // Setting the flag wakes nobody by itself. Setting it before close() works, because close()
    // takes the mutex and then notifies.
    if (shutdown.load(std::memory_order_acquire)) return std::nullopt;
    if (!state_.frames.empty()) {
      QueuedFrame frame = std::move(state_.frames.front());
      state_.frames.pop_front();
      note_left(static_cast<size_t>(frame.frame_class));
      return frame;
    }
    if (!state_.open) return std::nullopt;
    cv_.wait(lk);
  }
}

// Expects `out` empty, which marks the first frame: that one is taken whatever its size, so an
// oversized frame cannot block the queue. With a limit of 65536, frames of 40000, 20000 and 10000
// bytes yield the first two, as the third would make 70000.
bool FrameQueue::pop_batch(const std::atomic<bool>& shutdown, std::vector<QueuedFrame>& out,
                           size_t max_bytes) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (shutdown.load(std::memory_order_acquire)) return false;
    if (!state_.frames.empty()) break;
    if (!state_.open) return false;
    cv_.wait(lk);
  }
  size_t bytes = 0;
  do {
    QueuedFrame& front = state_.frames.front();
    if (!out.empty() && bytes + front.bytes.size() > max_bytes) break;
    bytes += front.bytes.size();
    // Only the first frame leaves its class count here. The others keep occupying their places
    // until start_writing is called once for each.
    if (out.empty()) note_left(static_cast<size_t>(front.frame_class));
    out.push_back(std::move(front));
    state_.frames.pop_front();
  } while (!state_.frames.empty());
  return true;
}

void FrameQueue::start_writing(FrameClass c) {
  std::lock_guard<std::mutex> g(mu_);
  note_left(static_cast<size_t>(c));
}

void FrameQueue::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    state_.open = false;
  }
  cv_.notify_all();
  room_cv_.notify_all();
}

uint64_t FrameQueue::activity_dropped() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_.activity_dropped;
}

bool FrameQueue::is_open() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_.open;
}

size_t FrameQueue::queued(FrameClass c) const {
  std::lock_guard<std::mutex> g(mu_);
  return state_.queued_per_class[static_cast<size_t>(c)];
}

}  // namespace libkelvo_pipe
