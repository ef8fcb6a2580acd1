/*
 * Runs recorded work on one worker thread, taking command buffers in commit order. An encoder
 * appends closures and retained arrays to its buffer, commit hands the buffer to the queue, and
 * the worker runs the closures before publishing a status or error. The buffer's mutex guards its
 * status and error, the queue's mutex guards the pending list and counters, and neither is held
 * while work runs. A shared event is a rising counter that threads wait on and a buffer can
 * signal.
 */
#include <exception>
#include <stdexcept>
#include <utility>

#include "kelvo/thread.h"
#include "kelvo_mlx_sys/native_session_queue.h"

namespace kelvo_mlx_sys {

void NativeComputeEncoder::dispatch(std::function<void()> work) {
  // No lock is taken here or when the worker reads the list, so encoding must end before commit.
  buffer_->dispatches_.push_back(std::move(work));
}

void NativeComputeEncoder::retain(const mlx::core::array& array) {
  buffer_->retained_.push_back(array);
}

void NativeCommandBuffer::wait_until_completed() {
  std::unique_lock<std::mutex> lock(mu_);
  // A buffer that was never committed does not block; the wait covers only the Committed state.
  done_cv_.wait(lock, [&] { return status_ != Status::Committed; });
}

NativeCommandBuffer::Status NativeCommandBuffer::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

std::string NativeCommandBuffer::error_description() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

NativeCommandQueue::NativeCommandQueue() {
  auto thread = kelvo::spawn_named("kelvo-session-queue", [this] { worker_main(); });
  if (!thread.ok()) throw std::runtime_error(thread.error().to_string());
  worker_ = std::move(*thread);
}

NativeCommandQueue::~NativeCommandQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joining waits for the worker to finish the buffers still pending.
  if (worker_.joinable()) worker_.join();
}

kelvo::Status NativeCommandQueue::commit(std::shared_ptr<NativeCommandBuffer> buffer) {
  {
    std::lock_guard<std::mutex> buffer_lock(buffer->mu_);
    if (buffer->status_ != NativeCommandBuffer::Status::NotCommitted) {
      return kelvo::Error::msg("command buffer committed twice");
    }
    // The status changes before the buffer is queued; otherwise the worker could finish first and
    // have its result overwritten.
    buffer->status_ = NativeCommandBuffer::Status::Committed;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(buffer));
    ++committed_;
  }
  wake_.notify_one();
  return kelvo::ok_status();
}

void NativeCommandQueue::wait_idle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return completed_ == committed_; });
}

uint64_t NativeCommandQueue::committed_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return committed_;
}

uint64_t NativeCommandQueue::completed_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return completed_;
}

void NativeCommandQueue::worker_main() {
  for (;;) {
    std::shared_ptr<NativeCommandBuffer> buffer;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Stopping still runs what was committed: a buffer's owner may be waiting for it.
      wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;
      buffer = std::move(pending_.front());
      pending_.pop_front();
    }
    std::string error;
    bool failed = false;
    for (auto& work : buffer->dispatches_) {
      try {
        work();
      } catch (const std::exception& e) {
        error = e.what();
        failed = true;
      } catch (...) {
        error = "unknown failure in a native dispatch";
        failed = true;
      }
      // Later dispatches may depend on the failed one, so the rest of this buffer is skipped. The
      // next buffer still runs.
      if (failed) break;
    }
    // Captured state and arrays are released before waiters wake.
    buffer->dispatches_.clear();
    buffer->retained_.clear();
    {
      std::lock_guard<std::mutex> lock(buffer->mu_);
      buffer->status_ =
          failed ? NativeCommandBuffer::Status::Error : NativeCommandBuffer::Status::Completed;
      buffer->error_ = std::move(error);
    }
    buffer->done_cv_.notify_all();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Failed buffers count too, so wait_idle can finish after an error.
      ++completed_;
    }
    idle_.notify_all();
  }
}

uint64_t NativeSharedEvent::value() const {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

void NativeSharedEvent::signal(uint64_t value) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Values only rise: after signal(5), signal(3) changes nothing and wait(4) returns at once.
    if (value <= value_) return;
    value_ = value;
  }
  cv_.notify_all();
}

void NativeSharedEvent::wait(uint64_t value) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return value_ >= value; });
}

void NativeSharedEvent::encode_signal(NativeComputeEncoder& encoder, uint64_t value) {
  // The closure holds a bare pointer, so the event must outlive the buffer's work.
  encoder.dispatch([this, value] { signal(value); });
}

}  // namespace kelvo_mlx_sys
