/*
 * Checks how calibration options are validated and how measured candidates become a triple of
 * chosen paces. The option tests compare exact error texts and the defaults that stand in for
 * unset values. The selection tests build measurements by hand with measured(), pass them with a
 * list of budgets to the pace functions, and compare the outcome with latencies and costs worked
 * out on paper. The budgets matter twice: as the label a candidate was measured under and as the
 * limits its RTF is held against.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "libkelvo_core/calibration/options.h"
#include "libkelvo_core/calibration/pace_selection.h"

namespace libkelvo_core::calibration {
namespace {

TEST(CalibrationOptions, ValidationTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // Empty braces leave an option unset, and its default then takes part in the order check: fast
    // 0.3 alone is refused because the default steady is 0.2. Ranges are checked before the order,
    // from fast to safe, so 2.0 gets the range message and NaN for stable is reported ahead of inf
    // for safe.
    std::optional<double> fast, steady, stable, safe;
    std::optional<uint64_t> max_ms;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{}, {}, {}, {}, {}, nullptr},
      {0.01, 0.01, 0.01, 1.0, 1000, nullptr},
      {{}, {}, {}, 1.0, 300000, nullptr},
      {0.0099, {}, {}, {}, {}, "--fast-live-rtf must be finite and in 0.01..=1.0, got 0.0099"},
      {{}, 1.0001, {}, {}, {}, "--steady-live-rtf must be finite and in 0.01..=1.0, got 1.0001"},
      {{}, {}, nan, inf, {}, "--stable-live-rtf must be finite and in 0.01..=1.0, got NaN"},
      {{}, {}, {}, inf, {}, "--safe-live-rtf must be finite and in 0.01..=1.0, got inf"},
      {2.0, {}, {}, {}, {}, "--fast-live-rtf must be finite and in 0.01..=1.0, got 2"},
      {1e-7, {}, {}, {}, {}, "--fast-live-rtf must be finite and in 0.01..=1.0, got 0.0000001"},
      {0.3, {}, {}, {}, {}, "calibration live RTF budgets must be ordered fast <= steady <= stable <= safe"},
      {{}, {}, {}, {}, 999, "--max-duration-ms must be in 1000..=300000, got 999"},
      {{}, {}, {}, {}, 300001, "--max-duration-ms must be in 1000..=300000, got 300001"},
  };
  for (const auto& c : cases) {
    auto r = DraftCalibrationOptions::from_values(c.fast, c.steady, c.stable, c.safe, c.max_ms, std::nullopt);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      // Ends the test at a wrongly accepted row, since the next line needs a result that holds an
      // error.
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  auto d = DraftCalibrationOptions::from_values({}, {}, {}, {}, {}, {});
  EXPECT_EQ(d->max_duration_ms, 60000u);
  EXPECT_TRUE(d->omit_transcript_text);
  EXPECT_EQ(d->budgets().size(), 4u);
}

// Neighbours with the same RTF collapse into the first label. Fast at 0.2 equals the default
// steady, so steady drops out and three budgets remain; four values of 0.01 leave one.
TEST(CalibrationOptions, BudgetsDropEqualNeighbours) {
  auto o = DraftCalibrationOptions::from_values(0.2, {}, {}, {}, {}, {});
  ASSERT_TRUE(o.ok());
  auto b = o->budgets();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_STREQ(b[0].label, "fast");
  EXPECT_STREQ(b[1].label, "stable");
  EXPECT_STREQ(b[2].label, "safe");
  auto all = DraftCalibrationOptions::from_values(0.01, 0.01, 0.01, 0.01, {}, {});
  EXPECT_EQ(all->budgets().size(), 1u);
}

// The product of commit_ms and partial_every_n_commits never falls along the list: 160 up to 480,
// then 480, 560 up to 960. At the tie on 480, {480, 1, 4} stays ahead of {240, 2, 3}.
TEST(CalibrationSelection, VisibleLatencyOrderByInsertionSort) {
  const std::vector<std::array<uint32_t, 3>> expected = {
      {160, 1, 2}, {200, 1, 3}, {240, 1, 3}, {320, 1, 3}, {400, 1, 3}, {480, 1, 4},
      {240, 2, 3}, {280, 2, 3}, {320, 2, 3}, {360, 2, 3}, {400, 2, 3}, {480, 2, 4}};
  auto order = visible_latency_candidate_order();
  ASSERT_EQ(order.size(), expected.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i].commit_ms, expected[i][0]) << i;
    EXPECT_EQ(order[i].partial_every_n_commits, expected[i][1]) << i;
    EXPECT_EQ(order[i].min_feed_tokens, expected[i][2]) << i;
  }
}

CalibrationMeasurement measured(CalibrationCandidate c, const char* label, double budget, std::optional<double> rtf) {
  CalibrationMeasurement m;
  m.candidate = c;
  m.budget_label = label;
  m.budget_live_rtf = budget;
  m.live_rtf = rtf;
  m.quality_ok = true;
  return m;
}

TEST(CalibrationSelection, LatencyEstimates) {
  auto m = measured({400, 1, 3}, "fast", 0.12, 0.25);
  // With no decode samples the estimate is RTF times commit length: 0.25 * 400 = 100. The visible
  // latency is then 400 + 480 + 100 = 980.
  EXPECT_EQ(decode_latency_estimate(m), 100u);
  EXPECT_EQ(visible_latency(m), 980u);
  m.decode_latency_sum_ms = 900;
  m.decode_latency_count = 3;
  m.decode_latency_max_ms = 500;
  // Samples take precedence over the RTF, which is still set here. Their mean is 900 / 3 = 300 and
  // their maximum 500; the expected 400 lies halfway.
  EXPECT_EQ(decode_latency_estimate(m), 400u);
  m.live_rtf.reset();
  m.decode_latency_count = 0;
  // A zero count with no RTF gives the largest uint32_t as "unknown", and visible_latency returns
  // that same value instead of adding to it and wrapping round.
  EXPECT_EQ(decode_latency_estimate(m), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(visible_latency(m), std::numeric_limits<uint32_t>::max());
}

TEST(CalibrationSelection, PaceListEligibilityAndBudgetAssignment) {
  const std::vector<CalibrationBudget> budgets = {{"fast", 0.12}, {"steady", 0.2}, {"stable", 0.3}, {"safe", 0.4}};
  std::vector<CalibrationMeasurement> ms;
  ms.push_back(measured({240, 3, 3}, "fast", 0.12, 0.05));          // every third commit: never a pace
  ms.push_back(measured({240, 1, 3, 400}, "fast", 0.12, 0.05));     // other delay
  ms.push_back(measured({240, 1, 3}, "fast", 0.12, std::nullopt));  // no RTF
  auto bad = measured({240, 1, 3}, "fast", 0.12, 0.05);
  bad.quality_ok = false;
  ms.push_back(bad);
  auto late = measured({240, 1, 3}, "fast", 0.12, 0.05);
  late.timed_out = true;
  ms.push_back(late);
  EXPECT_TRUE(policy_pace_list(ms, budgets).empty());
  EXPECT_FALSE(select_policy_paces(ms, budgets).has_value());

  // Measured under steady with a fast-worthy RTF: still steady. Measured under fast at 0.15: steady,
  // and a later, better steady measurement of the same pace replaces it.
  std::vector<CalibrationMeasurement> ms2 = {measured({200, 1, 3}, "steady", 0.2, 0.1),
                                             measured({240, 1, 3}, "fast", 0.12, 0.15),
                                             measured({240, 1, 3}, "steady", 0.2, 0.14)};
  // Three measurements give two entries, because the last two share the pace {240, 1, 3}. An RTF
  // of 0.15 is over the fast limit of 0.12 but within 0.2, hence steady.
  auto paces = policy_pace_list(ms2, budgets);
  ASSERT_EQ(paces.size(), 2u);
  EXPECT_STREQ(paces[0].budget_label, "steady");
  EXPECT_STREQ(paces[1].budget_label, "steady");
  // The entry points into ms2, so the vector must stay alive and unmoved while paces is used.
  EXPECT_EQ(paces[1].measurement, &ms2[1]);  // same budget RTF would need a lower one; 0.12 < 0.2 keeps it
}

TEST(CalibrationSelection, DuplicatePenaltiesWithFewCandidates) {
  const std::vector<CalibrationBudget> budgets = {{"fast", 0.12}};
  std::vector<CalibrationMeasurement> one = {measured({240, 1, 3}, "fast", 0.12, 0.1)};
  auto triple = select_policy_paces(one, budgets);
  ASSERT_TRUE(triple.has_value());
  const uint64_t vis = visible_latency(one[0]);  // 240 + 480 + 24
  EXPECT_EQ(vis, 744u);
  // A = 2*1000 + 100*vis; B = 80*vis + 4*1000 + 18000; T = 12*1000 + 55000; order 800000; +250000.
  const uint64_t expected = (2000 + 100 * vis) + (80 * vis + 4000 + 18000) + (12000 + 55000) + 800000 + 250000;
  // For vis = 744 the parts are 76400 + 81520 + 67000 + 800000 + 250000 = 1274920.
  EXPECT_EQ(policy_triple_cost(*triple, static_cast<uint32_t>(vis), 1), expected);

  std::vector<CalibrationMeasurement> two = {measured({240, 1, 3}, "fast", 0.12, 0.1),
                                             measured({480, 2, 4}, "fast", 0.12, 0.1)};
  auto paces = policy_pace_list(two, budgets);
  // Two paces over three slots give 2 * 2 * 2 = 8 triples, so with false the repeated paces are
  // kept.
  EXPECT_EQ(enumerate_policy_triples(paces, false).size(), 8u);
  ASSERT_TRUE(select_policy_paces(two, budgets).has_value());
}

}  // namespace
}  // namespace libkelvo_core::calibration
