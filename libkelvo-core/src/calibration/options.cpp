/*
 * Checks the calibration options and turns them into a list of live RTF budgets. from_values lays
 * the given values over the defaults and refuses bad ranges or a wrong order; budgets() then lists
 * the distinct limits from fast to safe. The number formatter serves the error messages.
 */
#include "libkelvo_core/calibration/options.h"

#include <charconv>
#include <cmath>


namespace libkelvo_core::calibration {

namespace {
// The shortest decimal that reads back to `v`, in plain notation without a forced ".0"
// (2 for 2.0, 0.0000001 for 1e-7), as the option messages show values.
std::string shortest(double v) {
  // NaN and infinity have no exponent part, which the code below relies on.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int exp = std::stoi(sci.substr(e + 1));
  if (digits == "0") return sign + "0";
  // For 0.015 the digits are "15" and the exponent is -2, so one zero goes in between: "0." + "0"
  // + "15".
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t int_len = static_cast<size_t>(exp) + 1;
  // 300 has the digit "3" and an integer length of 3, so two zeros are appended. 12.5 has the
  // digits "125" and a length of 2, and is split on the next line.
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}
}  // namespace

kelvo::Result<DraftCalibrationOptions> DraftCalibrationOptions::from_values(
    std::optional<double> fast, std::optional<double> steady, std::optional<double> stable,
    std::optional<double> safe, std::optional<uint64_t> max_duration_ms,
    std::optional<bool> omit_transcript_text) {
  DraftCalibrationOptions o;
  // Ties each option name to its value and its field, so that one loop applies the same range test
  // to the four budgets.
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
  // Runs after the loop, on given values and defaults together, so a single given budget can fail
  // against the default of its neighbour.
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
  // Transcript text is left out unless the caller explicitly passes false.
  o.omit_transcript_text = omit_transcript_text.value_or(true);
  return o;
}

std::vector<CalibrationBudget> DraftCalibrationOptions::budgets() const {
  std::vector<CalibrationBudget> list{{"fast", fast_live_rtf}};
  const CalibrationBudget rest[] = {
      {"steady", steady_live_rtf}, {"stable", stable_live_rtf}, {"safe", safe_live_rtf}};
  for (const auto& b : rest) {
    // Compares with the last budget kept, so the earlier label survives: limits 0.5, 0.5, 0.6, 0.6
    // become fast 0.5 and stable 0.6.
    if (std::fabs(b.live_rtf - list.back().live_rtf) < kBudgetEpsilon) continue;
    list.push_back(b);
  }
  return list;
}

}  // namespace libkelvo_core::calibration
