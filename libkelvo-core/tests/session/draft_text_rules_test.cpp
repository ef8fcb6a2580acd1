// The draft text rules, one table per function: the documented examples plus multibyte rows
// (é/e) and odd whitespace (U+00A0, U+3000, U+2028, U+0085; U+200B is not whitespace) and
// punctuation that is not a closing mark (U+2026, U+3002).
#include "libkelvo_core/session/draft_text_rules.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace libkelvo_core::session {
namespace {

struct TextCase {
  std::string input;
  std::string want;
};

TEST(SessionTextRules, ClosingMarksAreExactlySixAsciiCharacters) {
  std::string marks;
  // The range runs past U+2026 and U+3002, so both are proved not to be marks. Wider characters
  // are cut to a char when collected, but an extra one would still lengthen the string and fail
  // the comparison, which expects code point order.
  for (char32_t c = 0; c < 0x3100; ++c) {
    if (is_sentence_closing_mark(c)) marks.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(marks, "!,.:;?");
}

TEST(SessionTextRules, TrimTrailingPartialWord) {
  // The last word goes unless the text, without its trailing whitespace, ends in a closing mark.
  // So "one two,  " keeps both words, while "hello world!)" loses "world!)" because the bracket
  // comes last. A single unclosed word leaves nothing.
  const std::vector<TextCase> cases = {
      {"hello wor", "hello"},
      {"hello world.", "hello world."},
      {"one two,  ", "one two,"},
      {"hello", ""},
      {"hello world!)", "hello"},
      {"", ""},
      {" \t\n", ""},
      {"word ", ""},
      {"Hi, there", "Hi,"},
      {"Done.", "Done."},
      {"wait\u2026", ""},
      {"so wait\u2026", "so"},
      {"caf\u00e9 cr\u00e8me", "caf\u00e9"},
      {"one\u00a0two", "one"},
      {"one\u3000two", "one"},
      {"one two\u3000", "one"},
      {"x\u2028y", "x"},
      {"one two\u0085", "one"},
      {"one\u200btwo", ""},  // zero-width space is not whitespace: a single word
      {"a fin\u3002", "a"},   // the ideographic full stop does not close a clause
      {"a b  c", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_trailing_partial_word(c.input), c.want) << c.input;
}

TEST(SessionTextRules, LongestCommonPrefixNeverSplitsACharacter) {
  struct Case {
    std::string a, b, want;
  };
  const std::vector<Case> cases = {
      {"caf\u00e9", "cafe", "caf"},
      {"", "abc", ""},
      {"abc", "abd", "ab"},
      {"na\u00efve", "na\u00efve", "na\u00efve"},
      {"\u00e9", "\u00ea", ""},  // same first byte, different characters
      {"\u65e5\u672c\u8a9e", "\u65e5\u672c\u4eba", "\u65e5\u672c"},
      {"the cat", "the cat sat", "the cat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(longest_common_prefix(c.a, c.b), c.want) << c.a << " | " << c.b;
    // The shared prefix belongs to both texts, so swapping the arguments must not change it,
    // whichever text is longer.
    EXPECT_EQ(longest_common_prefix(c.b, c.a), c.want) << c.b << " | " << c.a;
  }
}

TEST(SessionTextRules, InitialPartialSnapshotLooksUsable) {
  struct Case {
    std::string text;
    bool want;
  };
  // Letters and digits alone do not decide it: "1 2 3" has three and fails, while "12 3" passes
  // because one word has two characters. Surrounding whitespace is ignored, but a leading mark, as
  // in "- hello", rules the text out.
  const std::vector<Case> cases = {
      {"a b", false},        {"ok.", false},       {"hey", true},
      {"- hello", false},    {"", false},          {"  hey\u00a0", true},
      {"\u00e9 \u00fc", false}, {"\u00e9\u00e9\u00e9", true}, {"1 2 3", false},
      {"12 3", true},        {"\u65e5\u672c\u8a9e", true}, {"\u2026hey", false},
  };
  for (const auto& c : cases) EXPECT_EQ(initial_partial_snapshot_looks_usable(c.text), c.want) << c.text;
}

TEST(SessionTextRules, StabilizePartialSnapshot) {
  struct Case {
    std::string snapshot, previous, raw;
    bool relaxed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"I think", "I think that we", "I think that the plan", false, "I think"},
      {"", "hello", "hello there", false, ""},
      {"", "hello", "hello there", true, "hello"},
      {"", "", "Yes.", false, "Yes."},
      {"", "", "  ", true, ""},
      {"x", "anything", "\u3000", false, ""},
      {"", "hello there", "hello there friend", false, "hello there"},
      {"x", "the cat", "the cat sat", false, "the cat"},
      {"", "", "hey you", true, "hey you"},
      {"", "", "hey you", false, ""},
      {"", "uh", "uh hm", true, "uh hm"},  // neither the trimmed text nor "uh" looks usable
      {"", "caf\u00e9", "caf\u00e9 ol\u00e9", true, "caf\u00e9"},
      {"", "\u65e5\u672c", "\u65e5\u672c\u8a9e", false, ""},
      {"", "  hello there", "hello there you\u00a0all", false, "hello there you"},
      {"the cat", "the cat sat on", "the cat sat in", false, "the cat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stabilize_partial_snapshot(c.snapshot, c.previous, c.raw, c.relaxed), c.want)
        << "S=" << c.snapshot << " P=" << c.previous << " R=" << c.raw << " relaxed=" << c.relaxed;
  }
}

TEST(SessionTextRules, ShouldResetPartialSnapshot) {
  struct Case {
    std::string snapshot, previous, raw;
    bool want;
  };
  const std::string fox = "the quick brown fox";
  // A reset needs a line whose length is more than twice the prefix shared by the two decodes. The
  // fox line has 19 characters: "a quick brown fox" shares 0, so it resets, while "the quick brown
  // dog" shares 16, and 32 is not below 19. A decode that only extends the previous one never
  // resets, as "abc" to "abcdef" shows, and neither does an empty line or a blank decode.
  const std::vector<Case> cases = {
      {fox, fox, "a quick brown fox", true},
      {fox, fox, "the quick brown dog", false},
      {"", fox, "a b", false},
      {"a long existing draft line", "abc", "abcdef", false},
      {"a long existing draft line", " abc ", "abc and more", false},
      {fox, "   ", "a b", false},
      {fox, fox, "\u3000", false},
      // Counts are characters: the common prefix 'abcde ' has 6; 12 is not below 8 characters
      // (16 bytes) but is below 13.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "abcde x", "abcde y", false},
      {std::string(13, 'e'), "abcde x", "abcde y", true},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "abcde x", "abcde y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_reset_partial_snapshot(c.snapshot, c.previous, c.raw), c.want)
        << "S=" << c.snapshot << " P=" << c.previous << " R=" << c.raw;
  }
}

TEST(SessionTextRules, ShouldHoldPreviousSnapshot) {
  struct Case {
    std::string snapshot, candidate;
    bool reset, want;
  };
  // A candidate that equals or extends the line is not held. A different one is held until it has
  // enough substance: "a dog" has 4 letters and is held, "a dog ran off" has 10 and is not. The
  // accented rows put the limit between 4 and 5 characters, counted as characters and not bytes.
  // With an empty line there is nothing to hold.
  const std::vector<Case> cases = {
      {"anything", "uh", true, true},
      {"", "uh", false, false},
      {"the cat", "the cat sat", false, false},
      {"the cat", "a dog ran off", false, false},
      {"the cat", "a dog", false, true},
      {"the cat", "", false, true},
      {"the cat", "- a dog ran off", false, true},
      {"", "a dog ran off", true, false},
      {"the cat", "\u00e9\u00e9 \u00fc\u00fc", false, true},  // 4 alphanumeric characters
      {"the cat", "\u00e9\u00e9 \u00fc\u00fc\u00fc", false, false},
      {"the cat", "abcdef g", false, true},  // one word of 2 or more
      {"the cat", "the cat", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_hold_previous_snapshot(c.snapshot, c.candidate, c.reset), c.want)
        << "S=" << c.snapshot << " N=" << c.candidate << " reset=" << c.reset;
  }
}

TEST(SessionTextRules, DisplayActionRewritesOnTheThirdDivergentRepeat) {
  // The function keeps no state, so the caller must pass the returned divergent text and count
  // into the next call, as the loop does. Both runs count 1 and 2; the third call rewrites only
  // when that is allowed.
  for (bool allowed : {true, false}) {
    std::string divergent;
    uint64_t repeats = 0;
    std::vector<DraftPartialDisplayAction> actions;
    for (const char* candidate : {"we went", "we went to", "we went to the"}) {
      auto a = draft_partial_display_action("he wants", candidate, divergent, false, false, repeats, allowed);
      divergent = a.divergent_candidate;
      repeats = a.repeats;
      actions.push_back(a);
    }
    EXPECT_EQ(actions[0], (DraftPartialDisplayAction{"we went", 1, false}));
    EXPECT_EQ(actions[1], (DraftPartialDisplayAction{"we went to", 2, false}));
    if (allowed) {
      // A rewrite also clears the pending text and the count, so a later divergence starts again
      // from 1.
      EXPECT_EQ(actions[2], (DraftPartialDisplayAction{"", 0, true}));
    } else {
      // Without permission the count simply goes on, and the longest divergent text stays pending.
      EXPECT_EQ(actions[2], (DraftPartialDisplayAction{"we went to the", 3, false}));
    }
  }
}

TEST(SessionTextRules, DisplayActionTable) {
  struct Case {
    std::string snapshot, candidate, divergent;
    bool reset, hold;
    uint64_t repeats;
    bool allowed;
    DraftPartialDisplayAction want;
  };
  // A reset rewrites at once, without waiting for repeats, unless hold is set, the candidate is
  // blank or rewriting is not allowed; in the last case it is counted as a first divergence. A
  // candidate that extends the line clears the pending state. One unrelated to the pending text
  // starts again at 1, even after two repeats.
  const std::vector<Case> cases = {
      {"", "new text", "", true, false, 0, true, {"", 0, true}},
      {"", "new text", "", true, true, 0, true, {"", 0, false}},
      {"", "\u00a0", "", true, false, 0, true, {"", 0, false}},
      {"line", " \u3000", "d", false, false, 4, true, {"", 0, false}},
      {"line", "other", "d", true, false, 1, true, {"", 0, true}},
      {"line", "other", "", true, false, 0, false, {"other", 1, false}},
      {"line", "line grows", "div", false, false, 2, true, {"", 0, false}},
      {"line", "other", "unrelated", false, false, 2, true, {"other", 1, false}},
      // The longer of the candidate and the pending divergent text is kept.
      {"he wants", "we went", "we went to", false, false, 1, false, {"we went to", 2, false}},
      {"he wants", " we went ", "we went", false, false, 1, false, {"we went", 2, false}},
      {"line", "other", "other", false, false, std::numeric_limits<uint64_t>::max(), false,
       {"other", std::numeric_limits<uint64_t>::max(), false}},
  };
  // The row with the largest uint64_t checks that the count stays at its maximum: adding one would
  // wrap it to 0 and lose the divergence.
  for (const auto& c : cases) {
    EXPECT_EQ(draft_partial_display_action(c.snapshot, c.candidate, c.divergent, c.reset, c.hold, c.repeats,
                                           c.allowed),
              c.want)
        << "S=" << c.snapshot << " N=" << c.candidate << " D=" << c.divergent;
  }
}

TEST(SessionTextRules, EnforceDraftAppendOnlySnapshot) {
  struct Case {
    std::string snapshot, candidate, fallback, want_first, want_second;
  };
  // A candidate that extends the line passes through together with the fallback. One that
  // contradicts it is replaced by the line in both results, so text already shown is not taken
  // back. An empty candidate counts as no contradiction and comes back empty. "café" and "cafe au
  // lait" share only "caf", so the line wins.
  const std::vector<Case> cases = {
      {"the cat", "the cat sat", "f", "the cat sat", "f"},
      {"the cat", "a dog", "f", "the cat", "the cat"},
      {"", "a dog", "f", "a dog", "f"},
      {"the cat", "", "f", "", "f"},
      {"caf\u00e9", "cafe au lait", "f", "caf\u00e9", "caf\u00e9"},
  };
  for (const auto& c : cases) {
    auto [first, second] = enforce_draft_append_only_snapshot(c.snapshot, c.candidate, c.fallback);
    EXPECT_EQ(first, c.want_first) << c.candidate;
    EXPECT_EQ(second, c.want_second) << c.candidate;
  }
}

TEST(SessionTextRules, PartialSnapshotDelta) {
  struct Case {
    std::string previous, next, want;
  };
  // When the next text starts with the previous one, only the remainder is returned. Otherwise the
  // whole next text comes back, even when it is shorter: "abc" to "ab" gives "ab". A caller that
  // appends the result must first make sure the line only grows.
  const std::vector<Case> cases = {
      {"abc", "abc", ""},           {"", "x", "x"},   {"abc", "ab", "ab"},
      {"abc", "abcd", "d"},         {"\u00e9", "\u00e9a", "a"},
      {"the cat", "the cat\u00a0sat", "\u00a0sat"},    {"abc", "xyz", "xyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(partial_snapshot_delta(c.previous, c.next), c.want) << c.previous;
}

TEST(SessionTextRules, NovelPreviewHypothesisSuffix) {
  struct Case {
    std::string line, suffix, want;
  };
  // Words at the start of the suffix that already end the line are dropped: "we will go to" and "
  // to the park" leave " the park", with its leading space. Punctuation and whitespace at the end
  // of the line do not hide the overlap, so "the park." and "park" leave nothing.
  const std::vector<Case> cases = {
      {"we will go", " to the park", " to the park"},
      {"we will go to", " to the park", " the park"},
      {"see you to", "to the", " the"},
      {"the park.", "park", ""},
      {"anything", "", ""},
      {"go to", " to", ""},
      {"on va \u00e0", " \u00e0 la plage", " la plage"},
      {"the park\u00a0", "park", ""},
      {"see you to\u2026", "to the", " the"},
      {"abc", "\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"un caf\u00e9", "caf\u00e9 cr\u00e8me", " cr\u00e8me"},
  };
  for (const auto& c : cases) {
    // The result is a view into the suffix, so it is valid only while the suffix string lives.
    std::string_view piece = novel_preview_hypothesis_suffix(c.line, c.suffix);
    EXPECT_EQ(piece, c.want) << c.line << " | " << c.suffix;
    // With an empty suffix the view may point anywhere, even to null, so the pointer checks would
    // prove nothing.
    if (!c.suffix.empty()) {
      // A piece of the suffix, not a copy.
      EXPECT_GE(piece.data(), c.suffix.data());
      EXPECT_LE(piece.data() + piece.size(), c.suffix.data() + c.suffix.size());
    }
  }
}

TEST(SessionTextRules, SelectDraftFinalTranscript) {
  struct Case {
    std::string raw, snapshot, fallback;
    bool prefer_raw;
    std::optional<std::string> anchor;
    std::string want;
  };
  // A decode with text wins when it extends the trimmed line, when there is no line, or when raw
  // is preferred. If it contradicts the line, the line wins unless the decode starts with a
  // non-blank anchor: "a dog" rescues "a dog ran", but "a cat" does not. A blank decode gives way
  // to the line, then to the fallback, and is returned unchanged if both are empty.
  const std::vector<Case> cases = {
      {"", "", "", false, std::nullopt, ""},
      {"  ", "x", "", false, std::nullopt, "x"},
      {"y", "x", "", true, std::nullopt, "y"},
      {"\u3000", "", "fallback text", false, std::nullopt, "fallback text"},
      {" \u00a0", "", "", false, std::nullopt, " \u00a0"},
      {"the cat sat", "", "", false, std::nullopt, "the cat sat"},
      {"the cat sat.", " the cat", "", false, std::nullopt, "the cat sat."},
      {"a dog ran", "the cat", "", false, std::nullopt, "the cat"},
      {"a dog ran", "the cat", "", false, std::string("a dog"), "a dog ran"},
      {"a dog ran", "the cat", "", false, std::string("  "), "the cat"},
      {"a dog ran", "the cat", "", false, std::string("a cat"), "the cat"},
  };
  for (const auto& c : cases) {
    // No anchor and a blank anchor are separate inputs, so the optional is filled only when the
    // row has one. The view borrows from the row, which outlives the call.
    std::optional<std::string_view> anchor;
    if (c.anchor) anchor = *c.anchor;
    EXPECT_EQ(select_draft_final_transcript(c.raw, c.snapshot, c.fallback, c.prefer_raw, anchor), c.want)
        << "R=" << c.raw << " L=" << c.snapshot;
  }
}

TEST(SessionTextRules, AssertPreviewHypothesisBoundary) {
  struct Case {
    std::string line, suffix;
    std::optional<uint64_t> solid_end;
    bool ok;
  };
  const std::string cafe = "caf\u00e9 ok";  // 'é' spans bytes 3..4
  // The offset counts bytes of the line. In this 8-byte text, 4 falls inside the accented letter
  // and fails, 8 is the end and passes, and 9 is past the end. No offset at all passes, and an
  // empty line accepts only 0.
  const std::vector<Case> cases = {
      {cafe, " x", std::nullopt, true}, {cafe, " x", 0, true},  {cafe, " x", 3, true},
      {cafe, " x", 4, false},           {cafe, " x", 5, true},  {cafe, "", cafe.size(), true},
      {cafe, "", cafe.size() + 1, false}, {"", "", 0, true},    {"", "x", 1, false},
  };
  for (const auto& c : cases) {
    auto st = assert_preview_hypothesis_boundary(c.line, c.suffix, c.solid_end);
    EXPECT_EQ(st.ok(), c.ok) << c.line << " solid_end=" << c.solid_end.value_or(999);
    if (!st.ok()) {
      // The exact wording is pinned, including the name held_text, so renaming things in the
      // message breaks this test.
      EXPECT_EQ(st.error().to_string(), "assertion failed: held_text.is_char_boundary(solid_end)");
    }
  }
}

TEST(SessionTextRules, SolidEndAndPreviewKeysKeepTheirPlace) {
  kelvo::Json o = kelvo::Json::object();
  o["type"] = "transcription.delta";
  o["solid_end"] = 1;
  o["delta"] = "x";
  // Overwriting an existing key keeps its position, so solid_end stays between type and delta. The
  // second call has no value and leaves the 4 alone.
  add_solid_end(o, 4);
  add_solid_end(o, std::nullopt);
  EXPECT_EQ(kelvo::write_json_compact(o), R"({"type":"transcription.delta","solid_end":4,"delta":"x"})");

  kelvo::Json fresh = kelvo::Json::object();
  fresh["type"] = "t";
  add_solid_end(fresh, 2);
  ASSERT_TRUE(add_validated_preview_hypothesis_suffix(fresh, "ab cd", " ef", 2).ok());
  EXPECT_EQ(kelvo::write_json_compact(fresh), R"({"type":"t","solid_end":2,"preview_hypothesis_suffix":" ef"})");

  kelvo::Json untouched = kelvo::Json::object();
  untouched["type"] = "t";
  // Offset 4 splits the last letter of the line, which takes bytes 3 and 4. The check must come
  // before the write, so that a failed call leaves the object as it was.
  auto st = add_validated_preview_hypothesis_suffix(untouched, "caf\u00e9", "", 4);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(kelvo::write_json_compact(untouched), R"({"type":"t"})");
}

TEST(SessionTextRules, CountsAndWordsAreInCharacters) {
  EXPECT_EQ(draft_char_count("caf\u00e9"), 4u);
  EXPECT_EQ(draft_char_count("\u65e5\u672c"), 2u);
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(draft_char_count("a\xff" "b"), 3u);  // an invalid byte counts as one character
  // A run of mixed whitespace is one gap, and whitespace at either end yields no empty word, so
  // three words remain.
  const auto words = draft_words("\u3000one\u00a0 two\u2028three ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "one");
  EXPECT_EQ(words[2], "three");
  EXPECT_TRUE(is_blank_draft_text("\u3000\u00a0\u2029 \t"));
  EXPECT_FALSE(is_blank_draft_text("\u200b"));
  EXPECT_EQ(trim_draft_text("\u00a0 x y \u3000"), "x y");
}

}  // namespace
}  // namespace libkelvo_core::session
