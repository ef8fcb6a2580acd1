// Admission of a pause re-read: each rule alone refuses with its own reason, every rule at once
// lists all sixteen in rule order, and the arm chosen by the arm setting.
#include "libkelvo_core/reread/admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace libkelvo_core::reread {
namespace {

// An input every rule admits: two finalized chunks, the newest certified, 1 s of new audio.
RereadAdmissionInput admitted_input() {
  // One second of audio sits in the window: 496000 - 480000 = 16000 samples at 16 samples a
  // millisecond. The certified index must be the newest finalized chunk, so 1 goes with a count of
  // 2. Fields left unset here, such as in_flight or chunk_backlog, have to default to values that
  // admit, because the tests break one rule at a time from this base.
  RereadAdmissionInput in;
  in.certified_chunk_idx = 1;
  in.window_start = 480000;
  in.finalized_chunks = 2;
  in.substitution_clean = true;
  in.audio_end = 496000;
  in.quiet_samples = 12288;
  in.threshold_samples = 12288;
  in.ceiling_samples = 21895 * 16;
  in.opted_in = true;
  in.has_new_audio = true;
  in.paused = true;
  in.queue_idle = true;
  in.barrier_clear = true;
  return in;
}

// break_rule turns an admitted input into one that fails the rule named by reason and no other. A
// mutator that tripped a second rule would make the single-reason comparison fail.
struct RuleRow {
  std::string_view reason;
  std::function<void(RereadAdmissionInput&)> break_rule;
};

// Row order is part of the expectation, since the all-rules test builds its wanted list by walking
// this table. The mutators must also work together on one input: each writes a different field,
// and the ceiling row reads window_start and ceiling_samples, which no other row changes.
const std::vector<RuleRow>& rule_rows() {
  static const std::vector<RuleRow> rows = {
      {"not_opted_in", [](auto& in) { in.opted_in = false; }},
      {"disabled_for_recording_after_deadline", [](auto& in) { in.disabled_after_deadline = true; }},
      {"pipeline_failed", [](auto& in) { in.pipeline_failed = true; }},
      {"ceiling_exceeded", [](auto& in) { in.audio_end = in.window_start + in.ceiling_samples; }},
      {"no_new_audio", [](auto& in) { in.has_new_audio = false; }},
      {"in_flight", [](auto& in) { in.in_flight = true; }},
      {"queue_busy", [](auto& in) { in.queue_idle = false; }},
      {"chunk_backlog", [](auto& in) { in.chunk_backlog = 1; }},
      {"barrier_pending", [](auto& in) { in.barrier_pending = true; }},
      {"producer_pending", [](auto& in) { in.producer_pending = true; }},
      {"health_closed", [](auto& in) { in.paused = false; }},
      {"prefix_not_certified", [](auto& in) { in.certified_chunk_idx = 0; }},
      {"substitution_pending", [](auto& in) { in.substitution_clean = false; }},
      {"forced_seam_head", [](auto& in) { in.forced_seam_head = true; }},
      {"resident_busy", [](auto& in) { in.resident_busy = true; }},
      {"runtime_suspect", [](auto& in) { in.runtime_suspect = true; }},
  };
  return rows;
}

using Reasons = std::vector<std::string_view>;

TEST(RefineRereadAdmission, AdmittedInputHasNoReasons) {
  // Admission is the absence of a list, not an empty list, so a caller tests the optional and not
  // its size.
  EXPECT_EQ(evaluate_reread_admission(admitted_input()), std::nullopt);
}

TEST(RefineRereadAdmission, EachRuleAloneRefusesWithItsReason) {
  for (const RuleRow& row : rule_rows()) {
    // A fresh input for each row keeps the previous row's broken rule from adding its reason here.
    RereadAdmissionInput in = admitted_input();
    row.break_rule(in);
    EXPECT_EQ(evaluate_reread_admission(in), Reasons{row.reason}) << row.reason;
  }
}

TEST(RefineRereadAdmission, EveryRuleFailingListsAllSixteenInOrder) {
  RereadAdmissionInput in = admitted_input();
  Reasons want;
  for (const RuleRow& row : rule_rows()) {
    // The breaks pile up on one input, so evaluation has to go on past the first refusal to
    // produce the whole list.
    row.break_rule(in);
    want.push_back(row.reason);
  }
  // Guards the table itself: a dropped row would shorten the wanted list, and this stops the test
  // before the comparison.
  ASSERT_EQ(want.size(), 16u);
  EXPECT_EQ(evaluate_reread_admission(in), want);
  EXPECT_EQ(evaluate_reread_admission(in), want) << "the same input gives the same list";
}

TEST(RefineRereadAdmission, EdgesOfTheWindowAndCertificationRules) {
  struct Row {
    const char* name;
    std::function<void(RereadAdmissionInput&)> change;
    std::optional<Reasons> want;
  };
  // The ceiling is exclusive: 21895 * 16 = 350320 samples of window is refused and 350319 is
  // admitted. An audio end before the window start counts as within the ceiling, where a plain
  // unsigned subtraction would wrap to a huge age and refuse it.
  const std::vector<Row> rows = {
      {"window one sample below the ceiling",
       [](auto& in) { in.audio_end = in.window_start + in.ceiling_samples - 1; }, std::nullopt},
      {"audio end before the window start", [](auto& in) { in.audio_end = in.window_start - 1; },
       std::nullopt},
      {"barrier set while paused", [](auto& in) { in.barrier_clear = false; }, Reasons{"health_closed"}},
      {"certified index absent", [](auto& in) { in.certified_chunk_idx.reset(); },
       Reasons{"prefix_not_certified"}},
      {"no finalized chunk ignores a stale index",
       [](auto& in) {
         // With nothing finalized there is no prefix to certify, so the index is not looked at,
         // whether stale or absent.
         in.finalized_chunks = 0;
         in.certified_chunk_idx = 7;
       },
       std::nullopt},
      {"no finalized chunk ignores an absent index",
       [](auto& in) {
         in.finalized_chunks = 0;
         in.certified_chunk_idx.reset();
       },
       std::nullopt},
      {"quiet run and threshold are not tested",
       [](auto& in) {
         // Admission does not compare the quiet run with the threshold. In record_arm_snapshots
         // the run length decides when an arm is due.
         in.quiet_samples = 0;
         in.threshold_samples = UINT64_MAX;
       },
       std::nullopt},
  };
  for (const Row& row : rows) {
    RereadAdmissionInput in = admitted_input();
    row.change(in);
    EXPECT_EQ(evaluate_reread_admission(in), row.want) << row.name;
  }
}

TEST(RefineRereadAdmission, ArmSettingSelectsTheActiveArm) {
  struct Row {
    std::optional<uint64_t> setting;
    RereadArm want;
  };
  // Only an exact arm age picks that arm. An absent setting, 0 and an unlisted value such as 600
  // all fall back to the 768 ms arm and are not rounded to a neighbour.
  const std::vector<Row> rows = {
      {std::nullopt, {768, 21895}}, {600, {768, 21895}}, {0, {768, 21895}},
      {500, {500, 21762}},          {768, {768, 21895}}, {1000, {1000, 22011}},
  };
  for (const Row& row : rows) EXPECT_EQ(active_reread_arm(row.setting), row.want) << row.setting.value_or(0);
  // Milliseconds become samples at 16 a millisecond, so 500 ms is 8000.
  EXPECT_EQ(kRereadArms[0].age_samples(), 8000u);
  EXPECT_EQ(kRereadArms[2].ceiling_samples(), 22011u * 16);
}

// The ceiling in force: the arm's own on a machine fast enough, shorter on a slow one, the
// first ceiling before any read was measured, and never above the arm's.
TEST(RefineRereadAdmission, MeasuredCeilingTable) {
  struct Row {
    const char* name;
    RereadBudget budget;
    RereadArm arm;
    uint64_t want_ms;
  };
  // A budget lists read speed, deadline and dispatch overhead. The measured ceiling is speed ×
  // (0.7 × deadline − overhead), cut to whole milliseconds: 4 × (1050 − 50) = 4000, and 22 / 3.7 ×
  // 1050 = 6243.2 gives 6243. An overhead of 1050 uses up the budget and leaves 0. Without a
  // usable speed the overhead plays no part.
  const std::vector<Row> rows = {
      {"fast machine: the arm's ceiling", {100.0, 1500, 5}, kRereadArms[1], 21895},
      {"fast machine, 500 ms arm", {100.0, 1500, 5}, kRereadArms[0], 21762},
      {"fast machine, 1000 ms arm", {100.0, 1500, 5}, kRereadArms[2], 22011},
      {"slow machine: 4 s a second, 50 ms overhead", {4.0, 1500, 50}, kRereadArms[1], 4000},
      {"slow machine, every arm alike", {4.0, 1500, 50}, kRereadArms[2], 4000},
      {"this CPU at 22 s in 3.7 s", {22.0 / 3.7, 1500, 0}, kRereadArms[1], 6243},
      {"a shorter deadline", {10.0, 1000, 0}, kRereadArms[1], 7000},
      {"the overhead takes the whole budget", {4.0, 1500, 1050}, kRereadArms[1], 0},
      {"no measurement yet", {std::nullopt, 1500, 0}, kRereadArms[1], kUnmeasuredCeilingMs},
      {"no measurement yet, overhead ignored",
       {std::nullopt, 1500, 2000},
       kRereadArms[0],
       kUnmeasuredCeilingMs},
      {"an endless speed", {std::numeric_limits<double>::infinity(), 1500, 0}, kRereadArms[1], 21895},
      {"a zero speed counts as none", {0.0, 1500, 0}, kRereadArms[1], kUnmeasuredCeilingMs},
  };
  for (const Row& row : rows) {
    const RereadArm capped = row.budget.cap(row.arm);
    EXPECT_EQ(capped.ceiling_ms, row.want_ms) << row.name;
    // Capping shortens the ceiling but leaves the pause age at which the arm becomes due.
    EXPECT_EQ(capped.age_ms, row.arm.age_ms) << row.name;
  }
}

// "ceiling_exceeded" at the measured ceiling exactly as at the arm's own.
TEST(RefineRereadAdmission, AdmissionAtTheMeasuredCeiling) {
  struct Row {
    const char* name;
    RereadBudget budget;
    uint64_t window_ms;
    std::optional<Reasons> want;
  };
  const RereadBudget fast{100.0, 1500, 0};
  const RereadBudget slow{4.0, 1500, 50};
  const RereadBudget unmeasured{std::nullopt, 1500, 0};
  // The slow rows sit on either side of 4 × (1050 − 50) = 4000 ms. The unmeasured rows place
  // kUnmeasuredCeilingMs above 2999 and no higher than 3768.
  const std::vector<Row> rows = {
      {"fast machine, just under the arm's ceiling", fast, 21894, std::nullopt},
      {"fast machine, at the arm's ceiling", fast, 21895, Reasons{"ceiling_exceeded"}},
      {"slow machine, just under its ceiling", slow, 3999, std::nullopt},
      {"slow machine, at its ceiling", slow, 4000, Reasons{"ceiling_exceeded"}},
      {"slow machine, a window the arm allows", slow, 10000, Reasons{"ceiling_exceeded"}},
      {"no measurement yet, a short window", unmeasured, 2999, std::nullopt},
      {"no measurement yet, a first pause after the start delay", unmeasured, 3768,
       Reasons{"ceiling_exceeded"}},
  };
  for (const Row& row : rows) {
    RereadAdmissionInput in = admitted_input();
    // Only the audio end moves, so the window age is the one thing that differs between rows.
    in.audio_end = in.window_start + row.window_ms * 16;
    // The order matters: the budget caps the arm first, then for_arm copies the capped ceiling
    // into the input, which is where the admission rule reads it.
    EXPECT_EQ(evaluate_reread_admission(in.for_arm(row.budget.cap(kDefaultRereadArm))), row.want) << row.name;
  }
}

TEST(RefineRereadAdmission, ForArmReplacesThresholdAndCeilingOnly) {
  const RereadAdmissionInput in = admitted_input();
  // for_arm works on a copy, so one input can be judged for several arms in turn without one arm's
  // limits reaching the next.
  const RereadAdmissionInput judged = in.for_arm(kRereadArms[0]);
  EXPECT_EQ(judged.threshold_samples, 8000u);
  EXPECT_EQ(judged.ceiling_samples, 21762u * 16);
  EXPECT_EQ(judged.audio_end, in.audio_end);
  EXPECT_EQ(judged.certified_chunk_idx, in.certified_chunk_idx);
}

}  // namespace
}  // namespace libkelvo_core::reread
