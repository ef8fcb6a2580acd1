// Retained readings and their measures: the 33rd reading of a window, the reread_outcome line,
// paired distances, oscillation between readings of one window, and script guesses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libkelvo_core/refined_chunk/text_measures.h"
#include "libkelvo_core/reread/reading_measures.h"
#include "libkelvo_core/reread/reread_session.h"

namespace libkelvo_core::reread {
namespace {

using refined_chunk::word_tokens;

// Each test starts with an empty recording state. Sequence numbers here run on across windows,
// unlike those given out by note_dispatch.
class ReadingsFixture : public ::testing::Test {
 protected:
  ReadingsFixture() : state_("feedfacefeedfacefeedfacefeedface", kDefaultRereadArm) {}

  // Delivers a reading of `window` from pause `event` and returns its measures.
  DeliveryMeasures deliver(const std::string& event, uint64_t window, std::string_view text,
                           std::string_view draft_span = "") {
    // The whole text is passed both as the full reading and as the displayed part, with an empty
    // dropped suffix and the cause "none".
    RetainedReading r = make_retained_reading(event, text, draft_span, text, "", "none", window, next_seq_++);
    // The reading is retained before it is measured, so it is already among those searched. It is
    // not compared with itself, because readings from its own pause are skipped.
    state_.retain_reading(r);
    return state_.delivery_measures(r);
  }

  RereadRecordingState state_;
  uint32_t next_seq_ = 1;
};

TEST_F(ReadingsFixture, ThirtyThirdReadingOfAWindowIsOnlyCounted) {
  for (int i = 0; i < 33; ++i) deliver(std::to_string(i), 16000, "hello there");
  deliver("other", 32000, "next window");
  // These 33 are 32 readings of the first window plus the one of the other window. The limit
  // applies to each window, not to the total.
  EXPECT_EQ(state_.retained.size(), 33u);
  EXPECT_EQ(state_.overflow.at(16000), 1u);
  EXPECT_EQ(state_.overflow.count(32000), 0u);

  // Taking the outcome removes the window's readings and its overflow count from the state. One
  // reading over the limit makes confirmatoryValid false on the line and also on its first
  // reading.
  const std::optional<kelvo::Json> line = state_.take_window_outcome(16000, "Hello there.", 4, 7);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["rereads"], 32u);
  EXPECT_EQ((*line)["readingsOverflowed"], 1u);
  EXPECT_EQ((*line)["confirmatoryValid"], false);
  EXPECT_EQ((*line)["readings"][0]["readingsOverflowed"], 1u);
  EXPECT_EQ((*line)["readings"][0]["confirmatoryValid"], false);
  EXPECT_EQ(state_.retained.size(), 1u) << "the other window stays";
  EXPECT_TRUE(state_.overflow.empty());
  EXPECT_EQ(state_.telemetry.readings.size(), 32u);
}

TEST_F(ReadingsFixture, WindowOutcomeLineKeysAndValues) {
  // The arguments after the event id are the full reading, the draft span, the displayed part, the
  // dropped suffix, the clamp cause, the window start and the sequence number.
  RetainedReading r = make_retained_reading("p-e3", "  the quick brown fox jumps ", "the quik brown fox",
                                            "the quick brown fox", "jumps", "candidate_extension", 48000, 2);
  state_.retain_reading(r);
  EXPECT_FALSE(state_.take_window_outcome(16000, "x", 0, 1)) << "no reading of that window";
  const std::optional<kelvo::Json> line =
      state_.take_window_outcome(48000, "The quick brown fox.", 3, std::nullopt);
  ASSERT_TRUE(line);
  // Outer blanks are trimmed, so the full reading has 25 characters: 19 displayed, one space and 5
  // dropped. bChars 6 is the " jumps" that the reading has beyond the reference, and cChars 1 is
  // the letter that "quik" lacks. The capital and full stop of the reference cost nothing, because
  // it is compared as lower-case words. The absent segment id is written as null.
  EXPECT_EQ(
      kelvo::write_json_compact(*line),
      R"({"schemaVersion":1,"kind":"reread_outcome","sessionUuid":"feedfacefeedfacefeedfacefeedface",)"
      R"("recordingId":null,"segmentId":null,"chunkIdx":3,"rereads":1,"rereadsSent":1,"readingsRetained":1,)"
      R"("readingsOverflowed":0,"confirmatoryValid":true,"refWordsChunk":4,"readings":[{"pauseEventId":"p-e3",)"
      R"("seq":2,"chunkIdx":3,"draftSpanScriptGuess":"Latn","tentativeScriptGuess":"Latn",)"
      R"("scriptGuessMethod":"unicode_script_v1","readingsOverflowed":0,"confirmatoryValid":true,)"
      R"("bChars":6,"bWords":1,"cChars":1,"cWords":1,"refWords":4,"fullTentativeWords":5,)"
      R"("fullTentativeChars":25,"displayedTentativeWords":4,"displayedTentativeChars":19,)"
      R"("droppedSuffixWords":1,"droppedSuffixChars":5,"clampCause":"candidate_extension"}]})");
  EXPECT_TRUE(state_.retained.empty());
  ASSERT_EQ(state_.telemetry.readings.size(), 1u);
  // Telemetry keeps the same reading object as the line, so the two records agree.
  EXPECT_EQ(state_.telemetry.readings[0], (*line)["readings"][0]);
}

TEST_F(ReadingsFixture, DegenerateAlignmentIsMarked) {
  deliver("p-e1", 0, "completely different", "");
  const std::optional<kelvo::Json> line = state_.take_window_outcome(0, "hello world", 0, 1);
  ASSERT_TRUE(line);
  const kelvo::Json& reading = (*line)["readings"][0];
  // The reading shares no word with the reference, so there is no alignment to measure from. The
  // distances are left out instead of being written as zeros, which would look like a perfect
  // match.
  EXPECT_EQ(reading["alignmentDegenerate"], true);
  EXPECT_FALSE(reading.contains("bChars"));
  EXPECT_EQ((*line)["segmentId"], 1u);
}

TEST_F(ReadingsFixture, ReadingsAreMadeValidUtf8OnEntry) {
  // A lead byte without its continuation becomes U+FFFD, three bytes that count as one character:
  // "caf", the replacement, a space and "ok" make 7. The replacement is not a letter, so the
  // draft's script stays undetermined.
  const RetainedReading r = make_retained_reading("p", "caf\xC3 ok", "\xFF", "", "", "none", 0, 1);
  EXPECT_EQ(r.text, "caf\xEF\xBF\xBD ok");
  EXPECT_EQ(r.draft_span, "\xEF\xBF\xBD");
  EXPECT_EQ(r.full_chars, 7u);
  EXPECT_EQ(r.draft_script, "Und");
}

TEST_F(ReadingsFixture, OscillationAgainstTheNewestReadingOfAnotherPause) {
  struct Step {
    std::string event;
    uint64_t window;
    std::string text;
    DeliveryMeasures want;
  };
  // tentative chars, diffA chars, diffA words, oscillation chars, oscillation words, punctuation only
  const std::vector<Step> steps = {
      {"e1", 0, "we met at noon", {14, 14, 4, 0, 0, false}},
      {"e2", 0, "we met at noon and then left", {28, 28, 7, 14, 0, true}},  // grew by three words
      {"e3", 0, "we met at noon, and then left", {29, 29, 7, 1, 0, true}},  // a comma
      {"e4", 0, "we sat at noon, and then left", {29, 29, 7, 2, 1, false}},
      {"e5", 32000, "fresh window", {12, 12, 2, 0, 0, false}},  // no earlier reading there
  };
  for (const Step& s : steps) EXPECT_EQ(deliver(s.event, s.window, s.text), s.want) << s.text;

  // A second reading from pause e4 skips e4's own readings and is compared with e3's.
  EXPECT_EQ(deliver("e4", 0, "we sat at noon, and then left"), (DeliveryMeasures{29, 29, 7, 2, 1, false}));
}

TEST_F(ReadingsFixture, DiffAgainstTheDraftSpan) {
  // Characters are compared with case, so "H" and the missing "l" make 2. Words ignore case, so
  // only "world" against "word" counts.
  EXPECT_EQ(deliver("e1", 0, "Hello world", "hello word"), (DeliveryMeasures{11, 2, 1, 0, 0, false}));
}

TEST(RefineRereadMeasures, PairedReadingDistances) {
  struct Row {
    const char* name;
    std::string reference, tentative, draft;
    std::optional<ReadingDistances> want;
  };
  // The reference is reduced to lower-case words while the reading is taken as delivered, so the
  // capital and full stop of "The cat sat." cost 2 characters but no word. For a reading of a
  // prefix, only the matching 3 reference words count, so "four five" is not charged, and both 1s
  // come from the draft's "too" for "two".
  const std::vector<Row> rows = {
      {"identical lower-case texts", "the cat sat", "the cat sat", "the cat sat",
       ReadingDistances{3, 0, 0, 0, 0}},
      {"cased and punctuated as delivered", "The cat sat.", "The cat sat.", "the cat sat",
       ReadingDistances{3, 0, 0, 2, 0}},
      {"reading covers a prefix of the chunk", "one two three four five", "one two three", "one too three",
       ReadingDistances{3, 0, 1, 0, 1}},
      {"no shared word and no draft", "hello world", "completely different", "", std::nullopt},
      {"empty reference", "", "a b", "a b", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(paired_reading_distances(row.reference, row.tentative, row.draft), row.want) << row.name;
  }
}

TEST(RefineRereadMeasures, WordEditDistanceAndTruncation) {
  const WordList base = {"a", "b", "c"};
  EXPECT_EQ(word_edit_distance(base, {"a", "x", "c"}), 1u);
  EXPECT_EQ(word_edit_distance({}, base), 3u);
  EXPECT_EQ(word_edit_distance(base, {}), 3u);
  // The result is the length of the prefix of the newer words that lies closest to the older ones.
  // Here the distances for lengths 2, 3 and 4 are 1, 0 and 1, so 3 is chosen. Growth at the end
  // therefore does not count as oscillation.
  EXPECT_EQ(oscillation_truncation_len({"a", "b", "c", "d", "e"}, base), 3u) << "the added tail is cut off";
  EXPECT_EQ(oscillation_truncation_len({"a", "b"}, base), 2u);
  EXPECT_EQ(oscillation_truncation_len({}, base), 0u);
  // Against an empty older reading each word kept adds to the distance, so keeping none is best.
  EXPECT_EQ(oscillation_truncation_len({"x", "y"}, {}), 0u) << "the smallest j with the smallest distance";
}

TEST(RefineRereadMeasures, ScriptGuesses) {
  struct Row {
    std::string text;
    std::string_view want;
  };
  // "Und" means that no letter was found, while "Other" means letters from a script outside the
  // table. Digits, blanks and punctuation do not affect the guess. Letters from two scripts give
  // "Mixed", which includes ordinary Japanese that combines Han characters with katakana.
  const std::vector<Row> rows = {
      {"Hello", "Latn"},
      {"Привет", "Cyrl"},
      {"Hello Привет", "Mixed"},
      {"123 !", "Und"},
      {"", "Und"},
      {"東京", "Hani"},
      {"Ελλάδα", "Grek"},
      {"שלום", "Hebr"},
      {"مرحبا", "Arab"},
      {"नमस्ते", "Deva"},
      {"ありがとう", "Hira"},
      {"カタカナ", "Kana"},
      {"한국어", "Hang"},
      {"ภาษาไทย", "Thai"},
      {"ქართული", "Geor"},
      {"Ñandú, 42!", "Latn"},
      {"\u00aa", "Latn"},  // the first non-ASCII character that counts
      {"\u00b5", "Latn"},  // micro sign: alphabetic, inside Latn's first range
      {"සිංහල", "Other"},   // Sinhala falls through the table
      {"ᚠᚢᚦ", "Other"},    // runes
      {"東京タワー", "Mixed"},
  };
  for (const Row& row : rows) EXPECT_EQ(unicode_script_guess(row.text), row.want) << row.text;
}

}  // namespace
}  // namespace libkelvo_core::reread
