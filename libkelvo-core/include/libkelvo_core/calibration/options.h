// Calibration options and the live-speed budgets they give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/result.h"

namespace libkelvo_core::calibration {

// The 64-bit float epsilon; every budget comparison allows this much.
inline constexpr double kBudgetEpsilon = 2.220446049250313e-16;

struct CalibrationBudget {
  const char* label;  // "fast", "steady", "stable" or "safe"
  double live_rtf;
};

struct DraftCalibrationOptions {
  double fast_live_rtf = 0.12;
  double steady_live_rtf = 0.2;
  double stable_live_rtf = 0.3;
  double safe_live_rtf = 0.4;
  uint64_t max_duration_ms = 60000;
  bool omit_transcript_text = true;

  // Validates the given values and fills the defaults of the absent ones.
  static kelvo::Result<DraftCalibrationOptions> from_values(std::optional<double> fast,
                                                            std::optional<double> steady,
                                                            std::optional<double> stable,
                                                            std::optional<double> safe,
                                                            std::optional<uint64_t> max_duration_ms,
                                                            std::optional<bool> omit_transcript_text);

  // "fast" first, then steady, stable and safe unless equal (within epsilon) to the budget
  // pushed before them.
  std::vector<CalibrationBudget> budgets() const;
};

}  // namespace libkelvo_core::calibration
