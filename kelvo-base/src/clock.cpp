/*
 * Provides real sleeping and a fake clock whose time is moved by advance and set. Waiters on the
 * fake clock poll: after each short slice of real time they compare the fake time with their
 * deadline, so moving the clock needs no notification.
 */
#include "kelvo/clock.h"

#include <thread>

namespace kelvo {

namespace {
// Real-time slice in which a fake-clock waiter re-checks its condition.
constexpr auto kFakeSlice = std::chrono::microseconds(500);
}  // namespace

std::shared_ptr<const Clock> Clock::real() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>();
  return clock;
}

void RealClock::sleep_for(duration timeout) const { std::this_thread::sleep_for(timeout); }

Clock::time_point FakeClock::now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           time_point deadline, const std::function<bool()>& pred) const {
  while (true) {
    if (pred()) return true;
    if (now() >= deadline) return pred();
    // Gives up the caller's lock while waiting, so another thread can change what pred reads.
    cv.wait_for(lock, kFakeSlice);
  }
}

void FakeClock::sleep_for(duration timeout) const {
  const time_point deadline = now() + timeout;
  while (now() < deadline) std::this_thread::sleep_for(kFakeSlice);
}

void FakeClock::advance(duration by) {
  std::lock_guard<std::mutex> g(mu_);
  now_ += by;
}

void FakeClock::set(time_point to) {
  std::lock_guard<std::mutex> g(mu_);
  now_ = to;
}

}  // namespace kelvo
