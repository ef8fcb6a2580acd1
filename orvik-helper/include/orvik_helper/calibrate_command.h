// `transcription calibrate-live`: the flags, the settings, then the calibration run and report.
#pragma once

#include "kelvo/result.h"
#include "libkelvo_core/calibration/command.h"
#include "libkelvo_core/settings/environment.h"
#include "orvik_helper/commands.h"

namespace orvik_helper {

// The settings record the command line gives: --fixture PATH, --max-duration-ms N, --json.
kelvo::Result<libkelvo_core::DraftCalibrationSettings> parse_calibrate_live_args(const Args& args,
                                                                                 const libkelvo_core::Environment& env);

kelvo::Status calibrate_live_command(const Args& args, const libkelvo_core::Environment& env);

}  // namespace orvik_helper
