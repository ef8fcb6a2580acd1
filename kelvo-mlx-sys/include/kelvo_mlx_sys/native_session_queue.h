// The native decoder session's in-order queue and counter: the CPU stand-ins for a command
// queue, its command buffers and compute encoders, and a shared event.
//
// A command buffer is a list of dispatches recorded through its encoder. Committing hands it to
// the queue, whose one worker thread runs the committed buffers strictly in commit order, each
// buffer's dispatches in encoding order, so a dispatch sees the writes of every dispatch before
// it (the serial dispatch type). A dispatch that throws ends its buffer with status Error and
// the exception's text as the error description; the dispatches after it in that buffer do not
// run; later buffers run normally.
//
// A buffer keeps the MLX arrays it reads (retain) until it has run, so a step that commits
// without waiting may return while its inputs' handles are released by the caller.
//
// Thread safety: one thread records into a command buffer; commit, wait and the event may be
// used from any thread. The queue's thread belongs to the queue; destroying the queue runs what
// was committed, then stops and joins it.
#pragma once

#include <mlx/array.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/result.h"

namespace kelvo_mlx_sys {

class NativeCommandBuffer;

// Records dispatches into one command buffer ("compute encoder"). Bindings are captured by each
// dispatch itself, so nothing persists between dispatches here.
class NativeComputeEncoder {
 public:
  explicit NativeComputeEncoder(NativeCommandBuffer& buffer) : buffer_(&buffer) {}

  // Appends one dispatch; it runs on the queue's thread after every dispatch encoded before it.
  void dispatch(std::function<void()> work);
  // Keeps `array`'s data alive until the buffer has run.
  void retain(const mlx::core::array& array);
  void end_encoding() { ended_ = true; }
  bool ended() const { return ended_; }

 private:
  NativeCommandBuffer* buffer_;
  bool ended_ = false;
};

class NativeCommandBuffer {
 public:
  enum class Status { NotCommitted, Committed, Completed, Error };

  NativeCommandBuffer() : encoder_(*this) {}
  NativeCommandBuffer(const NativeCommandBuffer&) = delete;
  NativeCommandBuffer& operator=(const NativeCommandBuffer&) = delete;

  NativeComputeEncoder& encoder() { return encoder_; }

  // Blocks until the queue has run this buffer (returns at once when it never was committed).
  void wait_until_completed();
  Status status() const;
  // The failing dispatch's text when status() is Error ("" otherwise).
  std::string error_description() const;

 private:
  friend class NativeComputeEncoder;
  friend class NativeCommandQueue;

  NativeComputeEncoder encoder_;
  std::vector<std::function<void()>> dispatches_;  // recorder thread until commit
  std::vector<mlx::core::array> retained_;         // released after running

  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  Status status_ = Status::NotCommitted;  // guarded by mu_
  std::string error_;                     // guarded by mu_
};

class NativeCommandQueue {
 public:
  NativeCommandQueue();
  ~NativeCommandQueue();
  NativeCommandQueue(const NativeCommandQueue&) = delete;
  NativeCommandQueue& operator=(const NativeCommandQueue&) = delete;

  // A new, empty command buffer of this queue.
  std::shared_ptr<NativeCommandBuffer> command_buffer() const {
    return std::make_shared<NativeCommandBuffer>();
  }
  // Queues `buffer` behind everything committed before it. A buffer is committed once.
  kelvo::Status commit(std::shared_ptr<NativeCommandBuffer> buffer);
  // Blocks until every buffer committed so far has run.
  void wait_idle();
  // Buffers committed and buffers run so far (the queue's own completion counter).
  uint64_t committed_count() const;
  uint64_t completed_count() const;

 private:
  void worker_main();

  std::thread worker_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::shared_ptr<NativeCommandBuffer>> pending_;  // guarded by mu_
  uint64_t committed_ = 0;                                    // guarded by mu_
  uint64_t completed_ = 0;                                    // guarded by mu_
  bool stop_ = false;                                         // guarded by mu_
};

// A 64-bit counter that only grows: a command buffer signals a value when it reaches that point
// (encode_signal), the host waits until the counter reaches a value.
class NativeSharedEvent {
 public:
  uint64_t value() const;
  // Raises the counter to `value` (a lower value leaves it as it is) and wakes the waiters.
  void signal(uint64_t value);
  // Blocks until the counter is at least `value`.
  void wait(uint64_t value) const;
  // Records a dispatch that signals `value` when the queue reaches it.
  void encode_signal(NativeComputeEncoder& encoder, uint64_t value);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t value_ = 0;  // guarded by mu_
};

}  // namespace kelvo_mlx_sys
