/*
 * Turns the flags and environment into one settings record and passes it to the calibration run,
 * with a bad duration returned as an error before the environment is read or any calibration
 * starts.
 */
#include "orvik_helper/calibrate_command.h"

#include <string_view>

#include "libkelvo_core/settings/cli_flags.h"
#include "libkelvo_core/settings/parse_int.h"
#include "orvik_helper/dispatch.h"

namespace orvik_helper {

kelvo::Result<libkelvo_core::DraftCalibrationSettings> parse_calibrate_live_args(const Args& args,
                                                                                 const libkelvo_core::Environment& env) {
  libkelvo_core::DraftCalibrationSettings s;
  s.json = libkelvo_core::cli::has_flag(args, "--json");
  if (auto fixture = libkelvo_core::cli::flag_value(args, "--fixture")) s.fixture = *fixture;
  if (auto max = libkelvo_core::cli::flag_value(args, "--max-duration-ms")) {
    auto parsed = libkelvo_core::parse_u64(*max);
    if (!parsed.ok()) {
      // Digits too many for 64 bits are a duration out of range; anything else is not a duration.
      const std::string_view digits = std::string_view(*max).substr(max->starts_with('+') ? 1 : 0);
      // A lone "+" or an empty value leaves no digits and gets the second message, as does "-5";
      // "+99999999999999999999" is all digits after the sign, so it gets the range message.
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        return kelvo::Error::msg("--max-duration-ms must be in 1000..=300000, got " + *max);
      }
      return kelvo::Error::msg("--max-duration-ms must be a whole number of milliseconds ≥ 0, got '" + *max +
                               "'");
    }
    // Stored as parsed, with no range test at this point: 5 leaves this function as 5. Without the
    // flag the record keeps its own default.
    s.max_duration_ms = *parsed;
  }
  s.settings = command_settings(env);
  s.mock = false;
  return s;
}

kelvo::Status calibrate_live_command(const Args& args, const libkelvo_core::Environment& env) {
  KELVO_ASSIGN_OR_RETURN(libkelvo_core::DraftCalibrationSettings settings, parse_calibrate_live_args(args, env));
  return libkelvo_core::calibration::run_calibrate_draft_command(settings);
}

}  // namespace orvik_helper
