/*
 * Passes informational events to the installed hook, or drops them when there is none. The hook is
 * copied under the lock but called outside it, so it may itself call info or set_info_hook without
 * deadlock.
 */
#include "kelvo/info.h"

#include <mutex>

namespace kelvo {

namespace {
std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
InfoHook& hook_slot() {
  static InfoHook hook;
  return hook;
}
}  // namespace

void info(std::string message, std::vector<std::pair<std::string, std::string>> fields) {
  InfoHook hook;
  {
    std::lock_guard<std::mutex> g(hook_mu());
    hook = hook_slot();
  }
  if (hook) hook(InfoEvent{std::move(message), std::move(fields)});
}

InfoHook set_info_hook(InfoHook hook) {
  std::lock_guard<std::mutex> g(hook_mu());
  InfoHook previous = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return previous;
}

}  // namespace kelvo
