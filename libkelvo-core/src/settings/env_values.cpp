/*
 * Turns environment text into strings, flags and counts, and supplies the trimming and lowercasing
 * that other settings code shares. Lookups go through env_text, which drops invalid UTF-8, so the
 * trimming code can rely on well-formed sequences. Flags follow two policies: the plain readers
 * treat any text but an on word as false, while the bool and kill-switch readers also know off
 * words and fall back to a default for the rest. Readers for renamed variables try the current
 * name before the legacy one.
 */
#include "libkelvo_core/settings/env_values.h"

#include "kelvo/utf8.h"
#include "kelvo/warning.h"
#include "libkelvo_core/settings/parse_int.h"

namespace libkelvo_core {

// Counts are parsed as unsigned 64-bit numbers and stored in size_t.
static_assert(sizeof(size_t) == sizeof(uint64_t));

namespace {

// Unicode White_Space, the set str::trim-style trimming removes.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the character of valid UTF-8 that starts at text[pos] and has `len` bytes.
char32_t decode_at(std::string_view text, size_t pos, size_t len) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (len) {
    case 1: return byte(0);
    // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    case 2: return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) |
                   (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Reads the length from the high bits of the lead byte, for example 3 for 0xE3. Bytes that cannot
// start a character also end up at 4, so the answer holds only for valid UTF-8.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_on_word(std::string_view v) { return v == "1" || v == "on" || v == "yes" || v == "true"; }
bool is_off_word(std::string_view v) { return v == "0" || v == "no" || v == "off" || v == "false"; }

}  // namespace

// The result is a view into the caller's text and must not outlive it. Text of whitespace alone
// gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
    // The length test comes first, so a sequence cut off by the end of the text is not read past
    // it.
    if (begin + len > text.size() || !is_unicode_whitespace(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back from the last byte over continuation bytes to the lead byte. For 61 E3 80 80 the
    // start moves from 3 to 1, the three bytes decode to U+3000, and the end becomes 1.
    size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!is_unicode_whitespace(decode_at(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Works on ASCII letters alone, independent of the locale, so the bytes of multi-byte characters
// stay intact.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Case is ignored but whitespace is not trimmed: "On" is true, " on" is false, and so are off
// words and unknown words.
bool parse_env_flag_value(std::string_view value) { return is_on_word(ascii_lowercase(value)); }

// Trims first, and keeps unknown words apart from off words so that the caller can warn about
// them.
KillSwitchValue parse_env_flag_default_on_value(std::string_view value) {
  std::string v = ascii_lowercase(trim_unicode_whitespace(value));
  if (is_on_word(v)) return KillSwitchValue::On;
  if (is_off_word(v)) return KillSwitchValue::Off;
  return KillSwitchValue::Invalid;
}

// Callers cannot tell an unset variable from one holding invalid UTF-8.
std::optional<std::string> env_text(const Environment& env, const std::string& name) {
  std::optional<std::string> raw = env.var(name);
  if (!raw || !kelvo::is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

std::optional<std::string> renamed_env_text(const Environment& env, const std::string& current,
                                            const std::string& legacy) {
  // Merely being set makes the current name win. If its value is invalid UTF-8 the result is
  // nullopt, and the legacy name is not tried.
  if (env.var(current).has_value() || legacy.empty()) return env_text(env, current);
  return env_text(env, legacy);
}

// Keeps "not set" (nullopt) apart from "set but not on" (false), so each caller can choose its own
// default.
std::optional<bool> process_env_flag(const Environment& env, const std::string& name) {
  std::optional<std::string> text = env_text(env, name);
  if (!text) return std::nullopt;
  return parse_env_flag_value(*text);
}

std::optional<bool> process_env_flag(const std::string& name) {
  return process_env_flag(Environment::process(), name);
}

std::optional<bool> process_renamed_env_flag(const Environment& env, const std::string& current,
                                             const std::string& legacy) {
  std::optional<std::string> text = renamed_env_text(env, current, legacy);
  if (!text) return std::nullopt;
  return parse_env_flag_value(*text);
}

std::optional<bool> process_renamed_env_flag(const std::string& current,
                                             const std::string& legacy) {
  return process_renamed_env_flag(Environment::process(), current, legacy);
}

// The default covers missing text and unrecognised words alike.
bool process_renamed_env_bool(const Environment& env, const std::string& current,
                              const std::string& legacy, bool default_value) {
  std::optional<std::string> text = renamed_env_text(env, current, legacy);
  if (!text) return default_value;
  std::string v = ascii_lowercase(trim_unicode_whitespace(*text));
  if (is_on_word(v)) return true;
  if (is_off_word(v)) return false;
  return default_value;
}

bool process_renamed_env_bool(const std::string& current, const std::string& legacy,
                              bool default_value) {
  return process_renamed_env_bool(Environment::process(), current, legacy, default_value);
}

std::optional<size_t> process_env_positive_usize(const Environment& env, const std::string& name) {
  std::optional<std::string> text = env_text(env, name);
  if (!text) return std::nullopt;
  kelvo::Result<uint64_t> value = parse_u64(*text);
  // Zero is treated like malformed text. There is no trimming, so " 5" gives nullopt as well.
  if (!value.ok() || *value == 0) return std::nullopt;
  return static_cast<size_t>(*value);
}

std::optional<size_t> process_env_positive_usize(const std::string& name) {
  return process_env_positive_usize(Environment::process(), name);
}

// Turning the feature off takes an explicit off word. Missing text leaves it on quietly; empty or
// unknown text leaves it on with a warning.
bool process_kill_switch(const Environment& env, const std::string& current,
                         const std::string& legacy) {
  std::optional<std::string> text = renamed_env_text(env, current, legacy);
  if (!text) return true;
  switch (parse_env_flag_default_on_value(*text)) {
    case KillSwitchValue::On: return true;
    case KillSwitchValue::Off: return false;
    case KillSwitchValue::Invalid: break;
  }
  kelvo::warn("invalid kill-switch value; keeping feature enabled",
              {{"environment_variable", current}, {"value", *text}});
  return true;
}

}  // namespace libkelvo_core
