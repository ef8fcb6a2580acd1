#include "libkelvo_core/calibration/options.h"

#include <cmath>

#include "kelvo/json.h"

namespace libkelvo_core::calibration {

namespace {
// The value as the report writes numbers: shortest round-trip form.
std::string shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return kelvo::format_json_f64(v);
}
}  // namespace

kelvo::Result<DraftCalibrationOptions> DraftCalibrationOptions::from_values(
    std::optional<double> fast, std::optional<double> steady, std::optional<double> stable,
    std::optional<double> safe, std::optional<uint64_t> max_duration_ms,
    std::optional<bool> omit_transcript_text) {
  DraftCalibrationOptions o;
  struct Budget {
    const char* name;
    std::optional<double> given;
    double* slot;
  } budgets[] = {{"fast-live-rtf", fast, &o.fast_live_rtf},
                 {"steady-live-rtf", steady, &o.steady_live_rtf},
                 {"stable-live-rtf", stable, &o.stable_live_rtf},
                 {"safe-live-rtf", safe, &o.safe_live_rtf}};
  for (const Budget& b : budgets) {
    if (!b.given) continue;
    const double v = *b.given;
    if (!std::isfinite(v) || v < 0.01 || v > 1.0) {
      return kelvo::Error(std::string("--") + b.name + " must be finite and in 0.01..=1.0, got " + shortest(v));
    }
    *b.slot = v;
  }
  if (!(o.fast_live_rtf <= o.steady_live_rtf && o.steady_live_rtf <= o.stable_live_rtf &&
        o.stable_live_rtf <= o.safe_live_rtf)) {
    return kelvo::Error("calibration live RTF budgets must be ordered fast <= steady <= stable <= safe");
  }
  if (max_duration_ms) {
    if (*max_duration_ms < 1000 || *max_duration_ms > 300000) {
      return kelvo::Error("--max-duration-ms must be in 1000..=300000, got " + std::to_string(*max_duration_ms));
    }
    o.max_duration_ms = *max_duration_ms;
  }
  o.omit_transcript_text = omit_transcript_text.value_or(true);
  return o;
}

std::vector<CalibrationBudget> DraftCalibrationOptions::budgets() const {
  std::vector<CalibrationBudget> list{{"fast", fast_live_rtf}};
  const CalibrationBudget rest[] = {
      {"steady", steady_live_rtf}, {"stable", stable_live_rtf}, {"safe", safe_live_rtf}};
  for (const auto& b : rest) {
    if (std::fabs(b.live_rtf - list.back().live_rtf) < kBudgetEpsilon) continue;
    list.push_back(b);
  }
  return list;
}

}  // namespace libkelvo_core::calibration
