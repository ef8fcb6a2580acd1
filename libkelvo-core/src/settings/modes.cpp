/*
 * Converts mode values to their text names and back. Session modes are parsed without regard to
 * case or outer whitespace; timestamp modes must match exactly.
 */
#include "libkelvo_core/settings/modes.h"

#include <string>

#include "libkelvo_core/settings/env_values.h"

namespace libkelvo_core {

std::string_view tail_trim_mode_name(TailTrimMode mode) {
  switch (mode) {
    case TailTrimMode::Off: return "off";
    case TailTrimMode::Shadow: return "shadow";
    case TailTrimMode::On: return "on";
  }
  // Reached only for a value outside the enumerators, where leaving the function without a return
  // would be undefined behaviour.
  return "on";
}

std::string_view realtime_session_mode_name(RealtimeSessionMode mode) {
  return mode == RealtimeSessionMode::Batch ? "batch" : "live";
}

kelvo::Result<RealtimeSessionMode> parse_realtime_session_mode(std::string_view text) {
  std::string word = ascii_lowercase(trim_unicode_whitespace(text));
  if (word == "live") return RealtimeSessionMode::Live;
  if (word == "batch") return RealtimeSessionMode::Batch;
  // Quotes the text as given, before trimming and lowercasing.
  return kelvo::Error::msg("mode must be 'live' or 'batch', got: " + std::string(text));
}

kelvo::Result<TimestampMode> parse_timestamp_mode(std::string_view text) {
  if (text == "activity") return TimestampMode::Activity;
  if (text == "alignment") return TimestampMode::Alignment;
  return kelvo::Error::msg("timestamps must be 'activity', got: " + std::string(text));
}

}  // namespace libkelvo_core
