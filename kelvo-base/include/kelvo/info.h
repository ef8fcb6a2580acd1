// Structured information-level log events. Silent unless a hook is installed (the executable
// installs none); tests capture them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

struct InfoEvent {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order given
};

using InfoHook = std::function<void(const InfoEvent&)>;

// Emits an information event to the installed hook, if any. Thread-safe.
void info(std::string message, std::vector<std::pair<std::string, std::string>> fields = {});

// Installs `hook` (empty: silent) and returns the previous one. Thread-safe.
InfoHook set_info_hook(InfoHook hook);

}  // namespace kelvo
