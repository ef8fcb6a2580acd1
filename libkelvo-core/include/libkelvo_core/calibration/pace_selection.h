// Pace selection: which measured paces fit which budget, and the triple of paces, from the
// most eager to the calmest, with the lowest integer cost. Pure computation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "libkelvo_core/calibration/records.h"

namespace libkelvo_core::calibration {

struct PaceSelection {
  const CalibrationMeasurement* measurement;
  const char* budget_label;
  double budget_live_rtf;
};

struct PolicyPaceSelection {
  PaceSelection first;
  PaceSelection second;
  PaceSelection third;
};

// commit_ms × max(partial_every_n_commits, 1), saturating at the u32 maximum.
uint32_t candidate_cadence(const CalibrationCandidate& c);
// The decode latency estimate and the visible latency (cadence + 480 + estimate), saturating.
uint32_t decode_latency_estimate(const CalibrationMeasurement& m);
uint32_t visible_latency(const CalibrationMeasurement& m);

// Negative: a before b; positive: b before a; 0: equal. Not transitive in general.
int compare_candidate_visible_latency(const CalibrationCandidate& a, const CalibrationCandidate& b);
// The table sorted by that ordering with a stable insertion sort (the ordering is not a strict
// weak order, so a library sort would be undefined).
std::vector<CalibrationCandidate> visible_latency_candidate_order();

// True when the measurement passes for budget `b`: quality ok, not timed out, measured under a
// budget no higher than b, and a live RTF within b.
bool passing_for_budget(const CalibrationMeasurement& m, double b);

std::vector<PolicyPaceSelection> enumerate_policy_triples(const std::vector<PaceSelection>& paces, bool distinct);
bool policy_triple_is_monotonic(const PolicyPaceSelection& t);
uint64_t policy_triple_cost(const PolicyPaceSelection& t, uint32_t max_visible_latency, uint64_t distinct_count);

// The pace list (each eligible measurement under the first budget it fits).
std::vector<PaceSelection> policy_pace_list(const std::vector<CalibrationMeasurement>& measurements,
                                            const std::vector<CalibrationBudget>& budgets);
std::optional<PolicyPaceSelection> select_policy_paces(const std::vector<CalibrationMeasurement>& measurements,
                                                       const std::vector<CalibrationBudget>& budgets);

}  // namespace libkelvo_core::calibration
