// Flag lookup over the arguments after a sub-command word. Words compare as exact bytes;
// arguments that are neither known flags nor their values are ignored by the callers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace libkelvo_core::cli {

// True when some argument equals `flag`.
bool has_flag(std::span<const std::string> args, std::string_view flag);

// The argument after the first occurrence of `flag`, whatever it looks like (it may begin
// with "--"). A flag that is the last argument counts as absent.
std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag);

}  // namespace libkelvo_core::cli
