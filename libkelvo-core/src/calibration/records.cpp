/*
 * Holds the fixed table of candidate settings and builds ordered lists from it by row number.
 */
#include "libkelvo_core/calibration/records.h"

namespace libkelvo_core::calibration {

const std::array<CalibrationCandidate, 12>& candidate_table() {
  static const std::array<CalibrationCandidate, 12> table = {{
      {160, 1, 2}, {200, 1, 3}, {240, 1, 3}, {240, 2, 3}, {280, 2, 3}, {320, 1, 3},
      {320, 2, 3}, {360, 2, 3}, {400, 1, 3}, {400, 2, 3}, {480, 1, 4}, {480, 2, 4},
  }};
  return table;
}

namespace {
// Row numbers count from 1, so 12 picks {480, 2, 4} and 1 picks {160, 1, 2}. A number outside 1 to
// 12 would index past the array, which operator[] does not check.
std::vector<CalibrationCandidate> rows(std::initializer_list<int> numbers) {
  std::vector<CalibrationCandidate> out;
  for (int n : numbers) out.push_back(candidate_table()[static_cast<size_t>(n - 1)]);
  return out;
}
}  // namespace

std::vector<CalibrationCandidate> fast_candidate_list() { return rows({12, 9, 11, 10, 8, 7}); }
std::vector<CalibrationCandidate> remaining_fast_candidates() { return rows({1, 2, 3, 4, 5, 6}); }
std::vector<CalibrationCandidate> blitz_candidates() { return rows({1, 2, 3}); }

}  // namespace libkelvo_core::calibration
