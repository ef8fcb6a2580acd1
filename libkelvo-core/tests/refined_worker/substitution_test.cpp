// How the certified refined prefix replaces draft words: seam growth consumption (full and
// partial overlaps), its bounded growth checks, and substitutions that are not sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

// 22 s of silence, words 0-9 (chunk 0), a pause, words 10-119, a pause, words 120-129.
WordToneRecording recording() { return make_recording({{0, 275}, {10, 20}, {110, 20}, {10, 0}}, 64 * 16000); }

std::string words(size_t from, size_t to) {  // pseudo words [from, to) joined
  std::string out;
  for (size_t i = from; i < to; ++i) out += (out.empty() ? "" : " ") + pseudo_word(i);
  return out;
}

// The number of words of the recording whose blocks ended by `n` samples.
size_t words_heard(const WorkerDriver& d, size_t n) {
  size_t k = 0;
  for (const auto& b : d.rec().blocks()) {
    if (b.end > n) break;
    ++k;
  }
  return k;
}

void play_to_substitution(WorkerDriver& d) {
  d.begin();
  while (!d.worker().substitution() && d.step()) {
  }
  ASSERT_TRUE(d.worker().substitution().has_value());
}

TEST(RefineLiveSubstitution, FullOverlapConsumesTheWordAndItsCommaButNotTheSpace) {
  WorkerDriver d(recording());
  // The draft still lacks word 9 at the cut, then hears it again after the seam with a comma.
  d.raw_text = [&d](size_t n) {
    const size_t k = words_heard(d, n);
    if (k <= 10) return words(0, std::min<size_t>(k, 9));
    return words(0, 10) + ", " + words(10, k);
  };
  play_to_substitution(d);
  const std::string r = words(0, 10);
  const auto& sub = *d.worker().substitution();
  EXPECT_EQ(sub.refined_text, r);
  EXPECT_EQ(sub.delivery_offset, words(0, 9).size());
  const uint64_t consumed = 1 + pseudo_word(9).size() + 1;  // " word9,"
  EXPECT_EQ(sub.seam_offset, sub.delivery_offset + consumed);
  EXPECT_TRUE(sub.growth_settled);
  EXPECT_EQ(d.worker().worker_telemetry().seam_dedups, 1u);
  EXPECT_EQ(d.worker().worker_telemetry().seam_dedup_bytes, consumed);
  const auto snapshots = d.sink().of_type("transcription.snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  const size_t heard = words_heard(d, d.played());
  EXPECT_EQ(snapshots[0]["revised_transcript"], r + " " + words(10, heard));
  // Later draft text is projected the same way.
  const std::string later = words(0, 10) + ", " + words(10, heard + 1);
  EXPECT_EQ(d.worker().project_raw_snapshot(later, "fallback"), r + " " + words(10, heard + 1));
  // The delivery projection keeps the draft's repetition (no growth consumption there).
  EXPECT_EQ(d.worker().project_raw_snapshot_for_delivery(later, "fallback"),
            r + " " + pseudo_word(9) + ", " + words(10, heard + 1));
}

TEST(RefineLiveSubstitution, PartialOverlapIsConsumedOnceAndGrowthIsCheckedUntilSettled) {
  WorkerDriver d(recording());
  // The draft stops at word 8 (words 8 and 9 are missing at the cut, word 8 arrives late).
  d.raw_text = [&d](size_t n) { return words(0, words_heard(d, n) > 10 ? 9 : 8); };
  play_to_substitution(d);
  const std::string r = words(0, 10);
  CommitLineSubstitution sub = *d.worker().substitution();
  const uint64_t o = words(0, 8).size();
  EXPECT_EQ(sub.delivery_offset, o);
  EXPECT_EQ(sub.seam_offset, o + 1 + pseudo_word(8).size());
  EXPECT_TRUE(sub.growth_consumed_once);
  EXPECT_FALSE(sub.growth_settled);
  EXPECT_EQ(sub.growth_attempts, 1);
  // The draft repeats word 8 once more: a second partial overlap is not consumed.
  const std::string again = words(0, 9) + " " + pseudo_word(8);
  EXPECT_EQ(d.worker().project_raw_snapshot(again, "fallback"), r + " " + pseudo_word(8));
  sub = *d.worker().substitution();
  EXPECT_EQ(sub.growth_attempts, 2);
  EXPECT_FALSE(sub.growth_settled);
  // Then it hears word 9 and goes on: a full overlap settles the seam.
  const std::string grown = again + " " + pseudo_word(9) + " " + pseudo_word(10);
  EXPECT_EQ(d.worker().project_raw_snapshot(grown, "fallback"), r + " " + pseudo_word(10));
  EXPECT_TRUE(d.worker().substitution()->growth_settled);
  EXPECT_EQ(d.worker().worker_telemetry().seam_dedups, 2u);
}

TEST(RefineLiveSubstitution, GrowthChecksStopAfterMoreThanThreeAttempts) {
  WorkerDriver d(recording());
  d.raw_text = [&d](size_t n) { return words(0, std::min<size_t>(words_heard(d, n), 10)); };
  play_to_substitution(d);
  // Nothing after the seam yet: no check made.
  const std::string base(d.worker().commit_line());
  EXPECT_EQ(base, words(0, 10));
  EXPECT_EQ(d.worker().substitution()->growth_attempts, 0);
  EXPECT_FALSE(d.worker().substitution()->growth_settled);
  std::string raw = base;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    raw += " zz";
    d.worker().project_raw_snapshot(raw, "fallback");
    EXPECT_EQ(d.worker().substitution()->growth_attempts, attempt);
  }
  EXPECT_TRUE(d.worker().substitution()->growth_settled);
  // Settled: a real overlap now is shown as it is.
  raw += " " + pseudo_word(9);
  const uint64_t seam = d.worker().substitution()->seam_offset;
  EXPECT_EQ(d.worker().project_raw_snapshot(raw, "fallback"), words(0, 10) + raw.substr(seam));
  EXPECT_EQ(d.worker().substitution()->growth_attempts, 4);
}

TEST(RefineLiveSubstitution, PureShorteningUpdatesTheStateButSendsNothing) {
  WorkerDriver d(recording());
  // The client's line holds more than the draft text (refined and draft words agree).
  d.raw_text = [&d](size_t n) {
    std::string text = d.draft_text_at(n);
    d.line.last_wire_text = text + " still shown";
    return text;
  };
  play_to_substitution(d);
  EXPECT_TRUE(d.sink().of_type("transcription.snapshot").empty());
  EXPECT_EQ(d.worker().substituted_text(), words(0, 10));
  EXPECT_EQ(d.worker().worker_telemetry().substitutions_applied, 1u);
  EXPECT_TRUE(d.line.last_wire_text.ends_with(" still shown"));
}

TEST(RefineLiveSubstitution, WithoutAFrontierThePendingHeldTailIsTakenOut) {
  WorkerDriver d(recording());
  d.raw_text = [&d](size_t n) {
    std::string text = d.draft_text_at(n);
    // A held word that does not extend the line: no frontier comes from it.
    d.line.pending_held_tail = session::PendingHeldTail{"unrelated", " word", {}, {}, 0, 0, false};
    return text;
  };
  play_to_substitution(d);
  EXPECT_FALSE(d.line.pending_held_tail.has_value());
}

TEST(RefineLiveSubstitution, WithAFrontierTheRefinedTextIsAlignedToTheCommittedLine) {
  WorkerDriver d(recording());
  // The draft holds back its last word as a held tail until the next run starts.
  d.raw_text = [&d](size_t n) {
    const size_t k = std::min<size_t>(words_heard(d, n), 10);
    const std::string committed = words(0, k >= 10 ? 9 : k);
    d.line.last_snapshot_text = committed;
    if (k >= 10) {
      d.line.pending_held_tail =
          session::PendingHeldTail{committed, " " + pseudo_word(9), {}, {}, 0, 0, false};
    }
    return committed;
  };
  play_to_substitution(d);
  const auto& sub = *d.worker().substitution();
  // Aligned at the committed line: the refined text without the held word, no growth checks.
  EXPECT_EQ(sub.refined_text, words(0, 9));
  EXPECT_EQ(sub.seam_offset, words(0, 9).size());
  EXPECT_TRUE(sub.growth_settled);
  EXPECT_TRUE(d.line.pending_held_tail.has_value());  // kept: it is the frontier
  const auto snapshots = d.sink().of_type("transcription.snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["preview_hypothesis_suffix"], " " + pseudo_word(9));
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing
