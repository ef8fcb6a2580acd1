// The calibrate-live command body: options, backend, fixture, run and report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kelvo/clock.h"
#include "kelvo/result.h"
#include "libkelvo_core/calibration/records.h"
#include "libkelvo_core/settings/engine_settings.h"

namespace libkelvo_core {

// The command's raw arguments.
struct DraftCalibrationSettings {
  std::optional<double> fast_live_rtf;
  std::optional<double> steady_live_rtf;
  std::optional<double> stable_live_rtf;
  std::optional<double> safe_live_rtf;
  std::optional<uint64_t> max_duration_ms;
  EngineSettings settings;
  std::optional<std::filesystem::path> fixture;
  bool json = false;
  bool mock = false;
  std::optional<bool> omit_transcript_text;
};

namespace calibration {

// The fixture of a real run: the --fixture path (`flag`), else the configured one
// (KELVO_CALIBRATION_FIXTURE), else the recording shipped beside the executable. Its id is
// "pelk-mono-16k-v1" for the built-in fixture and "override" for any other file.
kelvo::Result<CalibrationFixture> load_command_fixture(
    const std::optional<std::filesystem::path>& flag, const std::optional<std::filesystem::path>& configured);

// What the command prints of `result`: the JSON document, or the text report without its
// "error=" line, since the command's error carries the reason and the caller prints it.
std::string calibration_command_report(const DraftCalibrationResult& result, bool json);

// Runs the calibration and prints its report on standard output. A result that is not ok is
// printed, then returned as the error.
kelvo::Status run_calibrate_draft_command(const DraftCalibrationSettings& settings,
                                          const kelvo::Clock& clock = *kelvo::Clock::real());

}  // namespace calibration
}  // namespace libkelvo_core
