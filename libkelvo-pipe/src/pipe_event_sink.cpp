#include "libkelvo_pipe/pipe_event_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <vector>

#include "fd_util.h"
#include "kelvo/thread.h"
#include "libkelvo_pipe/frame.h"

namespace libkelvo_pipe {

using kelvo::Error;
using kelvo::Result;
using kelvo::Status;

namespace {
constexpr size_t kInitialFrameCapacity = 296;
constexpr char kOrdinaryFull[] = "pipe event writer queue full; closing session";
constexpr char kCertifiedFull[] = "certified pipe event queue full; closing session";
constexpr char kShutDown[] = "pipe event writer shut down";
constexpr size_t kMaxBatchBytes = 64 * 1024;  // the default pipe capacity
}  // namespace

std::string begin_event_frame() {
  std::string frame;
  frame.reserve(kInitialFrameCapacity);
  frame.append(kFrameLengthBytes, '\0');
  frame.append(kEventEnvelopeOpen);
  return frame;
}

Status end_event_frame(std::string& frame) {
  frame.push_back('}');
  size_t body = frame.size() - kFrameLengthBytes;
  if (body > kMaxFrameBody) return Error::msg("pipe frame exceeds size limit");
  store_frame_length(frame.data(), static_cast<uint32_t>(body));
  return kelvo::ok_status();
}

Status set_file_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Error::os(errno, "read pipe event writer flags");
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return Error::os(errno, "set pipe event writer nonblocking");
  return kelvo::ok_status();
}

namespace {

// Writes the buffers of `iov` in order to the non-blocking `fd` (see write_all_interruptible).
// After each write, `progress` learns how many buffers are now complete. On failure,
// `*failed_at` is the index of the buffer being written.
Status write_iov_interruptible(int fd, struct iovec* iov, size_t count, int shutdown_read_fd,
                               const std::atomic<bool>& shutdown,
                               const std::function<void(size_t done)>& progress, size_t* failed_at) {
  size_t cur = 0;
  while (cur < count && iov[cur].iov_len == 0) ++cur;
  // The write is tried first and poll only waits when the pipe is full: a non-blocking write
  // either makes progress or says EAGAIN, and the shutdown flag is read before every attempt
  // (request_shutdown sets it before it writes the wake byte).
  bool wait_first = false;
  auto fail = [&](Error e) {
    *failed_at = cur;
    return e;
  };
  while (cur < count) {
    if (shutdown.load(std::memory_order_acquire)) return fail(Error::msg(kShutDown));
    if (wait_first) {
      struct pollfd fds[2] = {{fd, POLLOUT, 0}, {shutdown_read_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(Error::os(errno, "poll event and shutdown descriptors"));
      }
      if (shutdown.load(std::memory_order_acquire) || fds[1].revents != 0) return fail(Error::msg(kShutDown));
      if (fds[0].revents == 0) continue;
    }
    const int n_iov = static_cast<int>(std::min<size_t>(count - cur, IOV_MAX));
    size_t asked = 0;
    for (int i = 0; i < n_iov; ++i) asked += iov[cur + i].iov_len;
    ssize_t n = ::writev(fd, iov + cur, n_iov);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_first = true;
        continue;
      }
      if (errno == EINTR) continue;
      return fail(Error::os_only(errno));
    }
    if (n == 0) return fail(Error::msg("failed to write whole buffer"));
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      size_t take = std::min(left, iov[cur].iov_len);
      iov[cur].iov_base = static_cast<char*>(iov[cur].iov_base) + take;
      iov[cur].iov_len -= take;
      left -= take;
      if (iov[cur].iov_len == 0) ++cur;
    }
    while (cur < count && iov[cur].iov_len == 0) ++cur;
    if (progress) progress(cur);
    wait_first = static_cast<size_t>(n) < asked;  // the pipe is full: wait for room
  }
  return kelvo::ok_status();
}

}  // namespace

Status write_all_interruptible(int fd, std::string_view bytes, int shutdown_read_fd,
                               const std::atomic<bool>& shutdown) {
  struct iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
  size_t failed_at = 0;
  return write_iov_interruptible(fd, &iov, 1, shutdown_read_fd, shutdown, nullptr, &failed_at);
}

// State shared by the sink and its writer thread.
struct PipeEventSink::Shared {
  FrameQueue queue;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> writer_panicked{false};

  mutable std::mutex reason_mu;
  std::optional<std::string> closed_reason;  // guarded by reason_mu; first one wins

  std::string record(const std::string& reason) {
    std::lock_guard<std::mutex> g(reason_mu);
    if (!closed_reason) closed_reason = reason;
    return *closed_reason;
  }
  std::optional<std::string> reason() const {
    std::lock_guard<std::mutex> g(reason_mu);
    return closed_reason;
  }
};

namespace {

// The writer thread's body. Owns `event_fd` and `shutdown_read_fd`.
FrameAck run_writer(PipeEventSink::Shared& shared, int event_fd, int shutdown_read_fd);

}  // namespace

PipeEventSink::PipeEventSink(std::shared_ptr<Shared> shared, int shutdown_write_fd,
                             WriterThread writer, std::shared_ptr<const kelvo::Clock> clock)
    : shared_(std::move(shared)), clock_(std::move(clock)), shutdown_write_fd_(shutdown_write_fd) {
  writer_.emplace(std::move(writer));
}

Result<std::shared_ptr<PipeEventSink>> PipeEventSink::create(
    int event_fd, std::shared_ptr<const kelvo::Clock> clock) {
  int pipe_fds[2];
  Status piped = detail::make_cloexec_pipe(pipe_fds, "create pipe event writer shutdown pipe");
  if (!piped.ok()) {
    ::close(event_fd);
    return std::move(piped).error();
  }
  detail::set_cloexec(event_fd);
  auto shared = std::make_shared<Shared>();
  auto [result_tx, result_rx] = kelvo::oneshot<FrameAck>();
  // std::function needs a copyable body; the sender travels in a shared holder.
  auto tx = std::make_shared<kelvo::OneShotSender<FrameAck>>(std::move(result_tx));
  int shutdown_read_fd = pipe_fds[0];
  Result<std::thread> thread = kelvo::spawn_named(
      "pipe-event-writer", [shared, tx, event_fd, shutdown_read_fd]() {
        FrameAck result;
        try {
          result = run_writer(*shared, event_fd, shutdown_read_fd);
        } catch (...) {
          shared->writer_panicked.store(true);
          throw;  // reported by spawn_named; the result sender is dropped unsent
        }
        tx->send(std::move(result));
      });
  if (!thread.ok()) {
    ::close(event_fd);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::move(thread).error().context("spawn pipe event writer thread");
  }
  WriterThread writer{std::move(thread).value(), std::move(result_rx)};
  return std::shared_ptr<PipeEventSink>(
      new PipeEventSink(std::move(shared), pipe_fds[1], std::move(writer), std::move(clock)));
}

namespace {

FrameAck run_writer(PipeEventSink::Shared& shared, int event_fd, int shutdown_read_fd) {
  // A reader that has gone makes write fail with EPIPE; the signal stays blocked and pending
  // on this thread, which ends soon after, so it never reaches the process.
  detail::block_sigpipe_in_this_thread();
  // Both descriptors close when this function ends, however it ends.
  struct Owned {
    int fd;
    ~Owned() { ::close(fd); }
  } owned_event{event_fd}, owned_shutdown{shutdown_read_fd};
  FrameAck result;
  Status nonblocking = set_file_nonblocking(event_fd);
  if (!nonblocking.ok()) {
    result = "pipe event writer failed: " + nonblocking.error().to_string();
  } else {
    // Frames are written in batches (one writev for all that wait, up to kMaxBatchBytes) so
    // that a burst costs one wake-up of the application, not one per frame. Each frame is
    // acknowledged once its last byte is written, and stops counting against its class when
    // the writer reaches it, as if popped one by one.
    std::vector<QueuedFrame> batch;
    std::vector<struct iovec> iov;
    for (;;) {
      batch.clear();
      if (!shared.queue.pop_batch(shared.shutdown, batch, kMaxBatchBytes)) {
        result = shared.reason();
        break;
      }
      iov.resize(batch.size());
      for (size_t i = 0; i < batch.size(); ++i) iov[i] = {batch[i].bytes.data(), batch[i].bytes.size()};
      size_t acked = 0;
      size_t reached = 1;  // the first frame stopped counting when it was popped
      auto progress = [&](size_t done) {
        for (; acked < done; ++acked)
          if (batch[acked].ack) batch[acked].ack->send(std::nullopt);
        for (; reached <= done && reached < batch.size(); ++reached)
          shared.queue.start_writing(batch[reached].frame_class);
      };
      size_t failed_at = 0;
      Status written = write_iov_interruptible(event_fd, iov.data(), iov.size(), shutdown_read_fd,
                                               shared.shutdown, progress, &failed_at);
      if (written.ok()) continue;
      std::string text = "pipe event writer failed: " +
                         std::move(written).error().context("write pipe event frame").to_string();
      // Closed before the acknowledgement goes out, so the emitter that hears of the failure
      // already finds the reason recorded and the sink closed.
      shared.record(text);
      shared.queue.close();
      if (batch[failed_at].ack) batch[failed_at].ack->send(text);
      result = std::move(text);
      break;
    }
  }
  if (result) shared.record(*result);
  shared.queue.close();
  // Frames still queued are never written; the application sees the end of the stream when
  // the descriptor closes on return.
  return result;
}

}  // namespace

PipeEventSink::~PipeEventSink() {
  // A finish that ran before (close) returned its failure to a caller, who reports it; the
  // drop prints only a failure nobody has been told of.
  bool first_finish;
  {
    std::lock_guard<std::mutex> slot(writer_mu_);
    first_finish = writer_.has_value();
  }
  Status finished = finish(kDropDeadline);
  if (!finished.ok() && first_finish) {
    std::fprintf(stderr, "pipe event sink failed to close during drop: %s\n",
                 finished.error().to_string().c_str());
  }
  report_dropped_once();
  detail::close_fd(shutdown_write_fd_);
}

std::string PipeEventSink::record_closed_reason(const std::string& reason) {
  return shared_->record(reason);
}

Status PipeEventSink::emit_frame(FrameClass frame_class, std::string frame) {
  QueuedFrame queued{std::move(frame), std::nullopt, frame_class};
  std::optional<kelvo::OneShotReceiver<FrameAck>> ack;
  if (frame_class == FrameClass::kStopTerminal) {
    auto [tx, rx] = kelvo::oneshot<FrameAck>();
    queued.ack.emplace(std::move(tx));
    ack.emplace(std::move(rx));
  }
  switch (shared_->queue.push(std::move(queued), *clock_, kQueueRoomWait)) {
    case PushOutcome::kQueued:
      break;
    case PushOutcome::kDropped:
      return kelvo::ok_status();
    case PushOutcome::kClosed:
      return closed_error();
    case PushOutcome::kClassFull:
      return Error::msg(record_closed_reason(frame_class == FrameClass::kOrdinary ? kOrdinaryFull
                                                                                 : kCertifiedFull));
  }
  if (!ack) return kelvo::ok_status();

  kelvo::Received<FrameAck> answer = ack->recv_timeout(*clock_, kStopTerminalAckTimeout);
  if (answer.status == kelvo::RecvStatus::kValue) {
    if (!*answer.value) return kelvo::ok_status();
    return Error::msg(std::move(**answer.value));
  }
  const char* why = answer.status == kelvo::RecvStatus::kTimeout
                        ? "timed out waiting on channel"
                        : "channel is empty and sending half is closed";
  std::string reason = record_closed_reason(
      std::string("stop-terminal pipe event flush failed before deadline: ") + why + "; closing session");
  request_shutdown();
  return Error::msg(std::move(reason));
}

void PipeEventSink::request_shutdown() {
  if (!shared_->shutdown.exchange(true)) {
    const char wake = 0x01;
    // The writer may be gone with its read end: EPIPE is expected then and ignored.
    while (detail::write_no_sigpipe(shutdown_write_fd_, &wake, 1) < 0 && errno == EINTR) {
    }
  }
  shared_->queue.close();
}

Status PipeEventSink::finish(kelvo::Clock::duration deadline) {
  shared_->queue.close();
  std::lock_guard<std::mutex> slot(writer_mu_);
  if (!writer_) {
    if (auto reason = shared_->reason()) return Error::msg(*reason);
    return kelvo::ok_status();
  }
  kelvo::Received<FrameAck> result = writer_->result.recv_timeout(*clock_, deadline);
  if (result.status == kelvo::RecvStatus::kValue) {
    writer_->thread.join();
    writer_.reset();
    if (shared_->writer_panicked.load()) return Error::msg("pipe event writer thread panicked");
    if (auto reason = shared_->reason()) return Error::msg(*reason);
    if (*result.value) return Error::msg(**result.value);
    return kelvo::ok_status();
  }
  if (result.status == kelvo::RecvStatus::kDisconnected) {
    writer_->thread.join();
    writer_.reset();
    return closed_error();
  }
  const auto deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
  std::string message =
      record_closed_reason("pipe event writer did not drain within " + std::to_string(deadline_ms) + " ms");
  request_shutdown();
  (void)writer_->result.recv();
  writer_->thread.join();
  writer_.reset();
  if (shared_->writer_panicked.load()) return Error::msg("pipe event writer thread panicked");
  return Error::msg(std::move(message));
}

Status PipeEventSink::close() {
  Status finished = finish(kCloseDeadline);
  report_dropped_once();
  return finished;
}

void PipeEventSink::report_dropped_once() {
  uint64_t dropped = shared_->queue.activity_dropped();
  if (dropped > 0 && !dropped_reported_.exchange(true)) {
    std::fprintf(stderr, "pipe event sink dropped %llu activity frames because their queues were full\n",
                 static_cast<unsigned long long>(dropped));
  }
}

std::optional<std::string> PipeEventSink::closed_reason() const { return shared_->reason(); }

kelvo::Error PipeEventSink::closed_error() const {
  std::optional<std::string> reason = shared_->reason();
  return Error::msg(reason ? *reason : "pipe event writer closed").context("pipe event sink closed");
}

uint64_t PipeEventSink::activity_dropped() const { return shared_->queue.activity_dropped(); }

size_t PipeEventSink::queued(FrameClass frame_class) const { return shared_->queue.queued(frame_class); }

}  // namespace libkelvo_pipe
