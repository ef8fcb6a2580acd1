// The calibrate-live command body: options, backend, fixture, run and report.
#pragma once

#include <filesystem>
#include <optional>

#include "kelvo/clock.h"
#include "kelvo/result.h"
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

// Runs the calibration and prints its report on standard output. A result that is not ok is
// printed, then returned as the error.
kelvo::Status run_calibrate_draft_command(const DraftCalibrationSettings& settings,
                                          const kelvo::Clock& clock = *kelvo::Clock::real());

}  // namespace calibration
}  // namespace libkelvo_core
