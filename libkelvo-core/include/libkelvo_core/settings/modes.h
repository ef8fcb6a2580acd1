// The small enumerations of the settings and of session.update.
#pragma once

#include <string_view>

#include "kelvo/result.h"

namespace libkelvo_core {

// Tail trimming of the refined stop text.
enum class TailTrimMode { Off = 0, Shadow = 1, On = 2 };
// "off", "shadow", "on".
std::string_view tail_trim_mode_name(TailTrimMode mode);

// How a session decodes: streaming while the user speaks, or once at the end.
enum class RealtimeSessionMode {
  Live = 0,
  Batch = 1,
};
// "live", "batch".
std::string_view realtime_session_mode_name(RealtimeSessionMode mode);
// Trimmed (Unicode whitespace) and ASCII lower-cased; "live" or "batch", else the error
// "mode must be 'live' or 'batch', got: {text as received}".
kelvo::Result<RealtimeSessionMode> parse_realtime_session_mode(std::string_view text);

enum class TimestampMode { Activity = 0, Alignment = 1 };
// Exactly "activity" or "alignment" (no trimming, no case folding), else the error
// "timestamps must be 'activity', got: {text}".
kelvo::Result<TimestampMode> parse_timestamp_mode(std::string_view text);

}  // namespace libkelvo_core
