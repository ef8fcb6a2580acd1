// Clock: the monotonic time source of every timing-dependent component, injected so that
// tests advance time instead of sleeping. steady_clock is CLOCK_MONOTONIC on Linux, which
// does not advance while the machine sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kelvo {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // Waits on `cv` (with `lock` held on entry and exit) until `pred()` holds or `deadline` on
  // this clock has passed. Returns the last value of `pred()`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          time_point deadline, const std::function<bool()>& pred) const = 0;

  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                duration timeout, const std::function<bool()>& pred) const {
    return wait_until(lock, cv, now() + timeout, pred);
  }

  // Blocks the calling thread until `timeout` has passed on this clock.
  virtual void sleep_for(duration timeout) const = 0;

  // The process-wide real clock.
  static std::shared_ptr<const Clock> real();
};

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& pred) const override {
    return cv.wait_until(lock, deadline, pred);
  }
  void sleep_for(duration timeout) const override;
};

// A clock that only moves when told. Waiters re-check their condition and the fake time in
// short real-time slices, so `advance` needs no access to their condition variables.
// Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock() : now_(time_point{} + std::chrono::hours(1)) {}
  time_point now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& pred) const override;
  void sleep_for(duration timeout) const override;

  void advance(duration by);
  void set(time_point to);

 private:
  mutable std::mutex mu_;
  time_point now_;  // guarded by mu_
};

// Milliseconds between two instants, saturating at zero.
inline uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace kelvo
