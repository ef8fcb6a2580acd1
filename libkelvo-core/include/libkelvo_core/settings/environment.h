// The process environment as the settings and path helpers see it: a lookup of raw variable
// bytes and the account's home directory. Injected so that tests never touch the real
// environment of the process.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace libkelvo_core {

struct Environment {
  // Raw bytes of the variable `name` (not necessarily UTF-8); nullopt when it is unset.
  std::function<std::optional<std::string>(const std::string& name)> var;
  // The home directory recorded in the current user's account entry; nullopt when there is
  // none or it is empty.
  std::function<std::optional<std::string>()> account_home;

  // getenv and getpwuid_r of this process. Reads the environment on every call.
  static Environment process();
  // A fixed set of variables and an optional account home (tests, tools).
  static Environment from_map(std::map<std::string, std::string> vars,
                              std::optional<std::string> account_home = std::nullopt);
};

}  // namespace libkelvo_core
