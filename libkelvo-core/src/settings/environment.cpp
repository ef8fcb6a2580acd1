/*
 * Supplies the lookups for variables and the account's home directory, so that settings code need
 * not call the system directly. process() asks the live process at every lookup, while from_map()
 * answers from fixed values that its closures own.
 */
#include "libkelvo_core/settings/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace libkelvo_core {

namespace {

std::optional<std::string> account_home_of_process() {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no size to suggest.
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. Doubling stops at 1 MiB, which 16384 reaches after
    // six steps; after that the lookup gives up.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0')
      return std::nullopt;
    // pw_dir points into buf, so the text is copied out before buf is destroyed.
    return std::string(entry.pw_dir);
  }
}

}  // namespace

Environment Environment::process() {
  Environment env;
  env.var = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  env.account_home = account_home_of_process;
  return env;
}

Environment Environment::from_map(std::map<std::string, std::string> vars,
                                  std::optional<std::string> account_home) {
  Environment env;
  env.var = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.account_home = [home = std::move(account_home)] { return home; };
  return env;
}

}  // namespace libkelvo_core
