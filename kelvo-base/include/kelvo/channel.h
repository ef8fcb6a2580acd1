// Channels between threads.
//   channel<T>()  unbounded multi-producer single-consumer queue. Receiving reports
//                 disconnection once every Sender is gone and the queue is drained; sending
//                 fails once the Receiver is gone. Never blocks the sender.
//   oneshot<T>()  one value, once; the receiver learns when the sender was dropped unsent.
//   Doorbell      a stored permit: ring() wakes one waiter, or the next one to wait.
// Timed waits take the Clock they are measured on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kelvo/clock.h"

namespace kelvo {

enum class RecvStatus { kValue, kTimeout, kDisconnected };

template <typename T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set exactly when status == kValue
};

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;    // guarded by mu
  size_t senders = 0;     // guarded by mu
  bool receiver_alive = true;  // guarded by mu
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    std::lock_guard<std::mutex> g(s_->mu);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    std::lock_guard<std::mutex> g(s_->mu);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    s_->cv.notify_one();
    return true;
  }

 private:
  void release() {
    if (!s_) return;
    // This may be the last reference: keep the state alive until the lock is released.
    auto keep = std::move(s_);
    std::lock_guard<std::mutex> g(keep->mu);
    if (--keep->senders == 0) keep->cv.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks for the next value; nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }

  Received<T> recv_timeout(const Clock& clock, Clock::duration timeout) {
    std::unique_lock<std::mutex> lk(s_->mu);
    clock.wait_for(lk, s_->cv, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return status_locked();
  }

  // As recv_timeout, with the wait's end fixed by the caller (no drift between reading the
  // clock and starting to wait).
  Received<T> recv_until(const Clock& clock, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(s_->mu);
    clock.wait_until(lk, s_->cv, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return status_locked();
  }

  Received<T> try_recv() {
    std::lock_guard<std::mutex> g(s_->mu);
    return status_locked();
  }

  // True when no value is queued (values may arrive at any moment after).
  bool is_empty() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->queue.empty();
  }

 private:
  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  Received<T> status_locked() {
    if (!s_->queue.empty()) return {RecvStatus::kValue, pop_locked()};
    if (s_->senders == 0) return {RecvStatus::kDisconnected, std::nullopt};
    return {RecvStatus::kTimeout, std::nullopt};
  }
  void close() {
    if (!s_) return;
    std::lock_guard<std::mutex> g(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

namespace detail {
template <typename T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;  // guarded by mu
  bool sender_done = false;  // guarded by mu: sent or dropped
  bool receiver_alive = true;  // guarded by mu
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    drop();
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneShotSender() { drop(); }

  // False when the receiver is gone. Consumes the sender.
  bool send(T value) {
    if (!s_) return false;
    auto keep = std::move(s_);  // released after the lock, which lives in the state
    std::lock_guard<std::mutex> g(keep->mu);
    bool alive = keep->receiver_alive;
    if (alive) keep->value = std::move(value);
    keep->sender_done = true;
    keep->cv.notify_all();
    return alive;
  }

 private:
  void drop() {
    if (!s_) return;
    auto keep = std::move(s_);  // released after the lock, which lives in the state
    std::lock_guard<std::mutex> g(keep->mu);
    keep->sender_done = true;
    keep->cv.notify_all();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!s_) return;
    std::lock_guard<std::mutex> g(s_->mu);
    s_->receiver_alive = false;
  }

  // The value, or nothing when the sender was dropped without sending.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->sender_done; });
    return take_locked();
  }

  // kTimeout when nothing came within `timeout`; kDisconnected when the sender was dropped.
  Received<T> recv_timeout(const Clock& clock, Clock::duration timeout) {
    std::unique_lock<std::mutex> lk(s_->mu);
    clock.wait_for(lk, s_->cv, timeout, [&] { return s_->sender_done; });
    if (!s_->sender_done) return {RecvStatus::kTimeout, std::nullopt};
    auto v = take_locked();
    if (!v) return {RecvStatus::kDisconnected, std::nullopt};
    return {RecvStatus::kValue, std::move(v)};
  }

  // As recv_timeout without waiting: kTimeout while nothing was sent.
  Received<T> try_recv() {
    std::lock_guard<std::mutex> g(s_->mu);
    if (!s_->sender_done) return {RecvStatus::kTimeout, std::nullopt};
    auto v = take_locked();
    if (!v) return {RecvStatus::kDisconnected, std::nullopt};
    return {RecvStatus::kValue, std::move(v)};
  }

 private:
  std::optional<T> take_locked() {
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// A stored wake-up permit (at most one). Thread-safe.
class Doorbell {
 public:
  void ring() {
    std::lock_guard<std::mutex> g(mu_);
    permit_ = true;
    cv_.notify_one();
  }
  // Waits for a permit and consumes it.
  void wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return permit_; });
    permit_ = false;
  }
  // True when a permit was consumed within `timeout`.
  bool wait_for(const Clock& clock, Clock::duration timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!clock.wait_for(lk, cv_, timeout, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;  // guarded by mu_
};

}  // namespace kelvo
