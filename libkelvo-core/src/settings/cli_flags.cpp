/*
 * Looks up command-line flags by exact, case-sensitive comparison with whole arguments, where the
 * first match decides.
 */
#include "libkelvo_core/settings/cli_flags.h"

#include <algorithm>

namespace libkelvo_core::cli {

bool has_flag(std::span<const std::string> args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  // A flag in last place has no following argument to return.
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

}  // namespace libkelvo_core::cli
