/*
 * Chooses three paces, first to third, from calibration measurements. Usable measurements are
 * matched to the first budget they fit and reduced to one entry per candidate and label. Triples
 * of these entries are then formed, those with non-falling visible latency are preferred, and the
 * lowest cost wins. Cost and latency use saturating arithmetic, so an unusable value ranks last
 * instead of wrapping round to a small one.
 */
#include "libkelvo_core/calibration/pace_selection.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace libkelvo_core::calibration {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Compares before adding, since the sum itself could wrap unnoticed.
uint32_t sat_add32(uint32_t a, uint32_t b) { return a > kU32Max - b ? kU32Max : a + b; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kU64Max / b ? kU64Max : a * b;
}

// Added to the cost of a triple, so a looser budget must earn its place through latency or RTF. An
// unknown label costs the most.
uint64_t label_penalty(const char* label) {
  if (std::strcmp(label, "fast") == 0) return 0;
  if (std::strcmp(label, "steady") == 0) return 4000;
  if (std::strcmp(label, "stable") == 0) return 16000;
  if (std::strcmp(label, "safe") == 0) return 32000;
  return 64000;
}

// k × round(liveRtf × 10000), the rounded value capped at 2^62; an unusable RTF counts as
// 2^62 − 1 before the (saturating) multiplication.
uint64_t rtf_term(const CalibrationMeasurement& m, uint64_t k) {
  constexpr uint64_t kCap = uint64_t{1} << 62;
  if (!m.live_rtf || !std::isfinite(*m.live_rtf) || *m.live_rtf < 0.0) return sat_mul(k, kCap - 1);
  const double scaled = std::round(*m.live_rtf * 10000.0);
  // The cap is tested before the cast, because converting a double beyond the integer range is
  // undefined. An RTF of 0.25 with k = 2 gives 2500 × 2 = 5000.
  const uint64_t v = scaled >= static_cast<double>(kCap) ? kCap : static_cast<uint64_t>(scaled);
  return sat_mul(k, v);
}

// Compares candidates by value, so two measurements of one candidate under different budgets count
// as the same.
bool same_candidate(const PaceSelection& a, const PaceSelection& b) {
  return a.measurement->candidate == b.measurement->candidate;
}

// The live RTF of the last budget whose label is one of the triple's labels.
double highest_budget_used(const PolicyPaceSelection& t, const std::vector<CalibrationBudget>& budgets) {
  // Later matches overwrite earlier ones, so the result is the highest budget only if the list is
  // in rising order, as budgets() delivers it.
  std::optional<double> found;
  for (const auto& b : budgets) {
    if (std::strcmp(b.label, t.first.budget_label) == 0 || std::strcmp(b.label, t.second.budget_label) == 0 ||
        std::strcmp(b.label, t.third.budget_label) == 0) {
      found = b.live_rtf;
    }
  }
  return found.value_or(t.third.budget_live_rtf);
}

}  // namespace

uint32_t candidate_cadence(const CalibrationCandidate& c) {
  // A commit of 200 ms with a partial on every second commit gives 400 ms. A count of 0 is treated
  // as 1, and the 64-bit product is capped afterwards.
  const uint64_t v = uint64_t{c.commit_ms} * std::max<uint32_t>(c.partial_every_n_commits, 1);
  return v > kU32Max ? kU32Max : static_cast<uint32_t>(v);
}

uint32_t decode_latency_estimate(const CalibrationMeasurement& m) {
  if (m.decode_latency_count > 0) {
    const uint64_t count = m.decode_latency_count;
    // The average is rounded up, then moved halfway to the maximum. A sum of 1000 over 3 decodes
    // with a maximum of 500 gives 334, then 334 + 166 / 2 = 417. A maximum of 0 counts as not
    // recorded and leaves the average as it is.
    uint64_t avg = sat_add(m.decode_latency_sum_ms, count - 1) / count;
    const uint64_t max = m.decode_latency_max_ms;
    if (max != 0 && max < avg) avg = max;
    const uint64_t dec = max >= avg ? avg + (max - avg) / 2 : avg;
    return dec > kU32Max ? kU32Max : static_cast<uint32_t>(dec);
  }
  // Without decode counts the RTF is applied to the cadence: 0.25 × 400 ms gives 100 ms. With
  // neither, the result is the largest value, which visible_latency keeps through its saturating
  // sums.
  if (m.live_rtf && *m.live_rtf >= 0.0 && std::isfinite(*m.live_rtf)) {
    const double x = *m.live_rtf * static_cast<double>(candidate_cadence(m.candidate));
    if (std::isinf(x) || x >= 4294967295.0) return kU32Max;
    return static_cast<uint32_t>(std::ceil(x));
  }
  return kU32Max;
}

uint32_t visible_latency(const CalibrationMeasurement& m) {
  return sat_add32(sat_add32(candidate_cadence(m.candidate), kCalibrationDelayMs), decode_latency_estimate(m));
}

int compare_candidate_visible_latency(const CalibrationCandidate& a, const CalibrationCandidate& b) {
  const uint32_t ca = candidate_cadence(a), cb = candidate_cadence(b);
  const uint32_t diff = ca > cb ? ca - cb : cb - ca;
  // Cadences at most 40 ms apart count as close, and a candidate with a partial on every commit
  // then goes first: 240 × 1 precedes 100 × 2 although its cadence is 240 against 200. This equals
  // adding 40 ms to the other kind, so the order stays consistent for sorting.
  if (diff > 40) return ca < cb ? -1 : 1;
  const bool a1 = a.partial_every_n_commits == 1, b1 = b.partial_every_n_commits == 1;
  if (a1 != b1) return a1 ? -1 : 1;
  if (ca != cb) return ca < cb ? -1 : 1;
  if (a.commit_ms != b.commit_ms) return a.commit_ms < b.commit_ms ? -1 : 1;
  if (a.min_feed_tokens != b.min_feed_tokens) return a.min_feed_tokens < b.min_feed_tokens ? -1 : 1;
  return 0;
}

std::vector<CalibrationCandidate> visible_latency_candidate_order() {
  std::vector<CalibrationCandidate> v(candidate_table().begin(), candidate_table().end());
  for (size_t i = 1; i < v.size(); ++i) {
    // An insertion sort on a copy of the table. The strict comparison leaves equal candidates in
    // table order.
    for (size_t j = i; j > 0 && compare_candidate_visible_latency(v[j], v[j - 1]) < 0; --j) std::swap(v[j], v[j - 1]);
  }
  return v;
}

bool passing_for_budget(const CalibrationMeasurement& m, double b) {
  // The budget the measurement was taken under must fit as well as the measured RTF. The epsilon
  // absorbs rounding when limits are equal.
  return m.quality_ok && !m.timed_out && m.budget_live_rtf <= b + kBudgetEpsilon && m.live_rtf &&
         *m.live_rtf <= b + kBudgetEpsilon;
}

std::vector<PaceSelection> policy_pace_list(const std::vector<CalibrationMeasurement>& measurements,
                                            const std::vector<CalibrationBudget>& budgets) {
  std::vector<PaceSelection> paces;
  for (const auto& m : measurements) {
    const uint32_t every = m.candidate.partial_every_n_commits;
    if ((every != 1 && every != 2) || m.candidate.transcription_delay_ms != kCalibrationDelayMs || !m.quality_ok ||
        m.timed_out || !m.live_rtf) {
      continue;
    }
    const CalibrationBudget* fit = nullptr;
    // The first fitting budget is taken, which is the tightest when the list rises. With budgets
    // of 0.5 and 0.8, a run made under 0.5 that measured 0.7 gets the second label.
    for (const auto& b : budgets) {
      if (m.budget_live_rtf <= b.live_rtf + kBudgetEpsilon && *m.live_rtf <= b.live_rtf + kBudgetEpsilon) {
        fit = &b;
        break;
      }
    }
    if (!fit) continue;
    // Holds a pointer into `measurements`, so that vector must outlive the list and any selection
    // made from it, and must not be reallocated meanwhile.
    PaceSelection entry{&m, fit->label, fit->live_rtf};
    bool merged = false;
    for (auto& existing : paces) {
      if (!(existing.measurement->candidate == m.candidate) || std::strcmp(existing.budget_label, fit->label) != 0) {
        continue;
      }
      merged = true;
      const CalibrationMeasurement& old = *existing.measurement;
      const double old_rtf = old.live_rtf.value_or(std::numeric_limits<double>::infinity());
      const double new_rtf = m.live_rtf.value_or(std::numeric_limits<double>::infinity());
      bool replace;
      // Prefers the tighter budget, then the lower RTF, then the lower visible latency. On a full
      // tie the older entry stays. Replacing in place keeps the list order, which later settles
      // ties between triples.
      if (m.budget_live_rtf != old.budget_live_rtf) {
        replace = m.budget_live_rtf < old.budget_live_rtf;
      } else if (new_rtf != old_rtf) {
        replace = new_rtf < old_rtf;
      } else {
        replace = visible_latency(m) < visible_latency(old);
      }
      if (replace) existing = entry;
      break;
    }
    if (!merged) paces.push_back(entry);
  }
  return paces;
}

// Forms ordered triples, so three paces of different candidates give 6 with `distinct` and 27
// without. The work grows with the cube of the list.
std::vector<PolicyPaceSelection> enumerate_policy_triples(const std::vector<PaceSelection>& paces, bool distinct) {
  std::vector<PolicyPaceSelection> out;
  for (const auto& a : paces) {
    for (const auto& b : paces) {
      for (const auto& c : paces) {
        if (distinct && (same_candidate(a, b) || same_candidate(b, c) || same_candidate(a, c))) continue;
        out.push_back({a, b, c});
      }
    }
  }
  return out;
}

bool policy_triple_is_monotonic(const PolicyPaceSelection& t) {
  const uint32_t p = visible_latency(*t.first.measurement), s = visible_latency(*t.second.measurement),
                 q = visible_latency(*t.third.measurement);
  return p <= s && s <= q;
}

uint64_t policy_triple_cost(const PolicyPaceSelection& t, uint32_t max_visible_latency, uint64_t distinct_count) {
  const CalibrationMeasurement& p = *t.first.measurement;
  const CalibrationMeasurement& s = *t.second.measurement;
  const CalibrationMeasurement& q = *t.third.measurement;
  const uint64_t vp = visible_latency(p), vs = visible_latency(s), vq = visible_latency(q);
  const uint64_t m = max_visible_latency;

  // The first pace pays 100 per ms of visible latency, and extra when its partials do not come
  // with every commit.
  uint64_t a = sat_add(sat_add(rtf_term(p, 2), 100 * vp), label_penalty(t.first.budget_label));
  if (p.candidate.partial_every_n_commits > 1) a = sat_add(a, 35000);

  // The second pace is drawn to the midpoint of its neighbours. With latencies of 300 and 900 the
  // midpoint is 600, so 650 adds 70 × 50 = 3500 on top of its own 80 per ms.
  const uint64_t mid = (vp + vq) / 2;
  const uint64_t gap = mid > vs ? mid - vs : vs - mid;
  uint64_t b = sat_add(sat_add(sat_add(80 * vs, 70 * gap), rtf_term(s, 4)), label_penalty(t.second.budget_label));
  if (vs == vp || vs == vq) b = sat_add(b, 18000);
  if (s.candidate.partial_every_n_commits == 1 && s.candidate.commit_ms >= 400) b = sat_add(b, 20000);

  // The third pace has the heaviest RTF weight and pays for falling short of the largest latency:
  // 800 against 900 adds 9000. The comparison keeps the unsigned difference from wrapping.
  uint64_t c = sat_add(sat_add(rtf_term(q, 12), 90 * (m >= vq ? m - vq : 0)), label_penalty(t.third.budget_label));
  if (q.candidate.partial_every_n_commits == 1) c = sat_add(c, 55000);

  // Each millisecond by which latency falls from one pace to the next costs 5000, so 20 ms cost
  // 100000. Repeating a candidate in neighbouring places is charged too, most heavily between
  // second and third.
  uint64_t order = 0;
  if (vp > vs) order = sat_add(order, 5000 * (vp - vs));
  if (vs > vq) order = sat_add(order, 5000 * (vs - vq));
  if (same_candidate(t.second, t.third)) order = sat_add(order, 500000);
  if (same_candidate(t.first, t.second)) order = sat_add(order, 300000);

  uint64_t cost = sat_add(sat_add(sat_add(a, b), c), order);
  if (distinct_count < 3 &&
      (same_candidate(t.first, t.second) || same_candidate(t.second, t.third) || same_candidate(t.first, t.third))) {
    cost = sat_add(cost, 250000);
  }
  return cost;
}

std::optional<PolicyPaceSelection> select_policy_paces(const std::vector<CalibrationMeasurement>& measurements,
                                                       const std::vector<CalibrationBudget>& budgets) {
  const std::vector<PaceSelection> paces = policy_pace_list(measurements, budgets);
  if (paces.empty()) return std::nullopt;

  // Counts candidates by value rather than entries, as one candidate may be listed under several
  // labels.
  std::vector<CalibrationCandidate> seen;
  uint32_t max_vis = 0;
  for (const auto& p : paces) {
    bool known = false;
    for (const auto& c : seen) known = known || c == p.measurement->candidate;
    if (!known) seen.push_back(p.measurement->candidate);
    max_vis = std::max(max_vis, visible_latency(*p.measurement));
  }
  const uint64_t distinct = seen.size();

  // Three different candidates are demanded only when there are that many. With fewer, repeats are
  // allowed, and a single pace can fill all three places.
  std::vector<PolicyPaceSelection> triples = enumerate_policy_triples(paces, distinct > 2);
  std::vector<PolicyPaceSelection> monotonic;
  for (const auto& t : triples)
    if (policy_triple_is_monotonic(t)) monotonic.push_back(t);
  if (!monotonic.empty()) triples = std::move(monotonic);
  if (triples.empty()) return std::nullopt;

  size_t best = 0;
  uint64_t best_cost = policy_triple_cost(triples[0], max_vis, distinct);
  double best_budget = highest_budget_used(triples[0], budgets);
  for (size_t i = 1; i < triples.size(); ++i) {
    const uint64_t cost = policy_triple_cost(triples[i], max_vis, distinct);
    const double budget = highest_budget_used(triples[i], budgets);
    // On equal cost the triple whose highest budget is lower wins. If that ties too, the earlier
    // triple stays, so the same input order gives the same choice.
    if (best_cost > cost || (best_cost == cost && best_budget > budget)) {
      best = i;
      best_cost = cost;
      best_budget = budget;
    }
  }
  return triples[best];
}

}  // namespace libkelvo_core::calibration
