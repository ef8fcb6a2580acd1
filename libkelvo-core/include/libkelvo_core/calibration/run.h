// The live calibration run and the constructors of its results.
//
// The run is single-threaded and blocking: it owns the draft backend for its whole duration and
// reads time from the injected clock (a fake one in tests).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo/clock.h"
#include "libkelvo_core/backend/draft_backend.h"
#include "libkelvo_core/calibration/options.h"
#include "libkelvo_core/calibration/records.h"

namespace libkelvo_core {
struct EngineSettings;
}

namespace libkelvo_core::calibration {

// What the run reads of the engine settings.
struct CalibrationRunSettings {
  std::optional<size_t> live_decoder_window_tokens;
  std::optional<size_t> partial_decode_max_new_tokens;
  bool streaming_encoder = true;

  static CalibrationRunSettings from(const EngineSettings& settings);
};

DraftCalibrationMetadata calibration_metadata(const DraftCalibrationIdentity& identity, const std::string& fixture_hash,
                                              const DraftCalibrationOptions& options,
                                              std::optional<std::string> result_tier);

std::optional<DraftCalibrationResult> build_result(const char* mode, const CalibrationFixtureSummary& fixture,
                                                   const std::vector<CalibrationMeasurement>& measurements,
                                                   kelvo::Clock::time_point start,
                                                   const std::vector<CalibrationBudget>& budgets,
                                                   const DraftCalibrationOptions& options,
                                                   const DraftCalibrationIdentity& identity, const kelvo::Clock& clock);

DraftCalibrationResult failed_result(const char* mode, const CalibrationFixtureSummary& fixture,
                                     const std::vector<CalibrationMeasurement>& measurements,
                                     kelvo::Clock::time_point start, const std::vector<CalibrationBudget>& budgets,
                                     const DraftCalibrationOptions& options, const DraftCalibrationIdentity& identity,
                                     std::string message, const kelvo::Clock& clock);

// Streams the fixture through the backend pace by pace until a pace can be named. Never fails:
// failures are reported inside the result.
DraftCalibrationResult run_draft_calibration_with_backend(backend::DraftBackend& backend,
                                                          const CalibrationFixture& fixture,
                                                          const DraftCalibrationOptions& options,
                                                          const DraftCalibrationIdentity& identity,
                                                          const CalibrationRunSettings& settings,
                                                          const kelvo::Clock& clock);

// A complete result from modelled speeds, without a model or audio.
DraftCalibrationResult run_mock_draft_calibration(const std::optional<std::string>& fixture_path,
                                                  const DraftCalibrationOptions& options, const kelvo::Clock& clock);

// Whole milliseconds from `from` to `to`, rounded down; 0 when `to` is earlier.
uint64_t elapsed_ms_between(kelvo::Clock::time_point from, kelvo::Clock::time_point to);

}  // namespace libkelvo_core::calibration
