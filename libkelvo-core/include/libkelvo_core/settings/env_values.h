// The rules that turn the text of an environment variable into a setting value. Every reader
// takes the environment it reads from; the overloads without one read the process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "libkelvo_core/settings/environment.h"

namespace libkelvo_core {

// Leading and trailing Unicode White_Space removed (the text must be valid UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);
// Only the ASCII letters A to Z are lowered.
std::string ascii_lowercase(std::string_view text);

// Plain flag: untrimmed, lower-cased; true exactly for "1", "on", "yes", "true".
bool parse_env_flag_value(std::string_view value);

enum class KillSwitchValue { On, Off, Invalid };
// Kill switch: trimmed, lower-cased; "1"/"on"/"yes"/"true" give On, "0"/"no"/"off"/"false"
// give Off, anything else (also "") is Invalid.
KillSwitchValue parse_env_flag_default_on_value(std::string_view value);

// The variable's text: nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const Environment& env, const std::string& name);

// The text of `current` when that is set; only when it is unset, the text of `legacy`.
// A current variable that is set but not UTF-8 still counts as set: the answer is then
// nullopt and the legacy variable is not read.
std::optional<std::string> renamed_env_text(const Environment& env, const std::string& current,
                                            const std::string& legacy);

// The plain flag rule over a variable; nullopt when unset or not UTF-8.
std::optional<bool> process_env_flag(const Environment& env, const std::string& name);
std::optional<bool> process_env_flag(const std::string& name);

// The same over a current and a legacy name.
std::optional<bool> process_renamed_env_flag(const Environment& env, const std::string& current,
                                             const std::string& legacy);
std::optional<bool> process_renamed_env_flag(const std::string& current,
                                             const std::string& legacy);

// Switch with a default: trimmed, lower-cased; on/off words as for the kill switch; anything
// else, unset or unreadable gives `default_value`.
bool process_renamed_env_bool(const Environment& env, const std::string& current,
                              const std::string& legacy, bool default_value);
bool process_renamed_env_bool(const std::string& current, const std::string& legacy,
                              bool default_value);

// Positive count: untrimmed unsigned decimal, zero refused; invalid or unset gives nullopt.
std::optional<size_t> process_env_positive_usize(const Environment& env, const std::string& name);
std::optional<size_t> process_env_positive_usize(const std::string& name);

// Kill switch over a current and a legacy name: unset or unreadable gives true silently; an
// invalid text keeps the feature on and warns "invalid kill-switch value; keeping feature
// enabled" with the fields environment_variable (always `current`) and value.
bool process_kill_switch(const Environment& env, const std::string& current,
                         const std::string& legacy = {});

}  // namespace libkelvo_core
