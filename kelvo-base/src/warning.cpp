/*
 * Passes warnings to one process-wide hook, and drops them when none is set. A scoped capture
 * swaps in a hook that records events and puts the former one back when it ends. One mutex guards
 * the hook, another the recorded events.
 */
#include "kelvo/warning.h"

#include <memory>
#include <mutex>

namespace kelvo {

namespace {
std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
WarningHook& hook_slot() {
  static WarningHook hook;
  return hook;
}
}  // namespace

std::string WarningEvent::field(const std::string& key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return "";
}

void warn(std::string message, std::vector<std::pair<std::string, std::string>> fields) {
  // The hook is copied out and called unlocked. Called under the lock, a hook that itself warns
  // would deadlock.
  WarningHook hook;
  {
    std::lock_guard<std::mutex> g(hook_mu());
    hook = hook_slot();
  }
  if (hook) hook(WarningEvent{std::move(message), std::move(fields)});
}

WarningHook set_warning_hook(WarningHook hook) {
  std::lock_guard<std::mutex> g(hook_mu());
  WarningHook previous = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return previous;
}

// Shared with the hook, since another thread's warn may still be running a copy of it after the
// capture is destroyed.
struct ScopedWarningCapture::State {
  mutable std::mutex mu;
  std::vector<WarningEvent> events;
};

ScopedWarningCapture::ScopedWarningCapture() : state_(std::make_shared<State>()) {
  auto state = state_;
  previous_ = set_warning_hook([state](const WarningEvent& e) {
    std::lock_guard<std::mutex> g(state->mu);
    state->events.push_back(e);
  });
}

// Nested captures must end in reverse order, or an older hook is put back too early.
ScopedWarningCapture::~ScopedWarningCapture() { set_warning_hook(std::move(previous_)); }

std::vector<WarningEvent> ScopedWarningCapture::events() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->events;
}

bool ScopedWarningCapture::saw(const std::string& message) const {
  std::lock_guard<std::mutex> g(state_->mu);
  for (const auto& e : state_->events)
    if (e.message == message) return true;
  return false;
}

}  // namespace kelvo
