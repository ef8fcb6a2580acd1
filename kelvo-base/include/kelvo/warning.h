// Structured warnings: the process's warning-level log events. Silent unless a hook is
// installed (the executable installs none); tests capture them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

struct WarningEvent {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order given

  // The value of field `key`, or "" when absent.
  std::string field(const std::string& key) const;
};

using WarningHook = std::function<void(const WarningEvent&)>;

// Emits a warning to the installed hook, if any. Thread-safe.
void warn(std::string message, std::vector<std::pair<std::string, std::string>> fields = {});

// Installs `hook` (empty: silent) and returns the previous one. Thread-safe.
WarningHook set_warning_hook(WarningHook hook);

// Collects every warning emitted while it lives (from any thread); restores the previous hook.
class ScopedWarningCapture {
 public:
  ScopedWarningCapture();
  ~ScopedWarningCapture();
  ScopedWarningCapture(const ScopedWarningCapture&) = delete;
  ScopedWarningCapture& operator=(const ScopedWarningCapture&) = delete;

  std::vector<WarningEvent> events() const;
  // True when some captured warning has exactly this message.
  bool saw(const std::string& message) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  WarningHook previous_;
};

}  // namespace kelvo
