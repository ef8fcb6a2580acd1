// The text rules of the draft-line substitution.
#include "libkelvo_core/refined_worker/line_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libkelvo_core::refined_worker {
namespace {

TEST(RefineLiveLineText, JoinProtocolText) {
  EXPECT_EQ(join_protocol_text("  ", "x"), "x");
  EXPECT_EQ(join_protocol_text(" a b ", "\tc\n"), "a b c");
  EXPECT_EQ(join_protocol_text("a", ""), "a");
  EXPECT_EQ(join_protocol_text("", " "), "");
  EXPECT_EQ(join_protocol_text("a\u00a0", "b"), "a b");  // Unicode white space is trimmed
}

TEST(RefineLiveLineText, RemapOffsetThroughReplacement) {
  struct Row {
    std::string old_text, new_text;
    uint64_t x, want;
  };
  const std::vector<Row> rows = {
      // 'big' → 'small': the changed region is old[6, 9).
      {"hello big world", "hello small world", 3, 3},
      {"hello big world", "hello small world", 6, 6},
      {"hello big world", "hello small world", 7, 11},
      {"hello big world", "hello small world", 8, 11},
      {"hello big world", "hello small world", 9, 11},
      {"hello big world", "hello small world", 10, 12},
      {"hello big world", "hello small world", 12, 14},
      {"hello big world", "hello small world", 99, 17},  // clamped to the old end first
      {"same", "same", 2, 2},
      {"ab", "abcd", 2, 2},  // growth at the end keeps an offset at the old end
      {"abcd", "ab", 3, 2},  // an offset inside removed text moves to the region's end
      // A common byte inside a character is not a common prefix: é (c3 a9) vs è (c3 a8).
      {"x\xc3\xa9z", "x\xc3\xa8z", 2, 3},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(remap_offset_through_replacement(r.old_text, r.new_text, r.x), r.want)
        << r.old_text << " -> " << r.new_text << " @" << r.x;
  }
}

TEST(RefineLiveLineText, SeamGrowthConsumption) {
  struct Row {
    std::string name, refined, draft;
    SeamGrowthConsumption want;
  };
  const std::vector<Row> rows = {
      {"full overlap with a comma: the comma goes, the space stays",
       "we went home",
       " home, then more",
       {6, SeamGrowth::kFull}},
      {"longest overlap wins", "a b c d", " c d e", {4, SeamGrowth::kFull}},
      {"case and apostrophes", "it's Fine", " FINE. ok", {6, SeamGrowth::kFull}},
      {"partial: the second-to-last word alone", "one two three", " two ", {4, SeamGrowth::kPartial}},
      {"partial run of two words", "one two three four", " two three ", {10, SeamGrowth::kPartial}},
      {"a run reaching the last word is a full overlap", "one two three", " three x", {6, SeamGrowth::kFull}},
      {"the last word alone is a full overlap", "one two three", " three", {6, SeamGrowth::kFull}},
      {"partial needs nothing but white space after", "one two three", " two, four", {}},
      {"one refined word: no partial", "three", " two", {}},
      {"no overlap", "one two three", " four five", {}},
      {"empty draft", "one two", "", {}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(resume_seam_growth_consumption(r.refined, r.draft), r.want) << r.name;
  }
}

TEST(RefineLiveLineText, RefinementPrefixAtCommitLine) {
  // The committed draft holds the first two words; the volatile suffix the third.
  EXPECT_EQ(refinement_prefix_at_commit_line("Hello there, friend.", "hello there", " friend"),
            "Hello there,");
  // Without words in the suffix (or in the refined text) the refined text stays whole.
  EXPECT_EQ(refinement_prefix_at_commit_line("Hello there, friend.", "hello there", " ..."),
            "Hello there, friend.");
  EXPECT_EQ(refinement_prefix_at_commit_line("...", "hello", " friend"), "...");
  // Ties go to the earliest cut.
  EXPECT_EQ(refinement_prefix_at_commit_line("a b", "", "x"), "");
}

}  // namespace
}  // namespace libkelvo_core::refined_worker
