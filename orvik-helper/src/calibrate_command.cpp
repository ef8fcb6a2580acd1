#include "orvik_helper/calibrate_command.h"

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
    if (!parsed.ok()) return std::move(parsed).error().context("--max-duration-ms must be an integer");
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
