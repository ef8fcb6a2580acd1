// Word tokens, the word-level edit-distance row, and the bit-parallel character distance
// against the plain dynamic programme on random ASCII, multi-byte and empty texts, across
// the 64-row block boundaries.
#include "libkelvo_core/refined_chunk/text_measures.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace libkelvo_core::refined_chunk {
namespace {

// Checks how text is split into lower-cased words and how edit distances are counted over words
// and over characters. Small tables pin the edge cases by hand; random_text and mutate then feed
// the last test, which holds char_edit_distance against the slower char_edit_distance_ref.
TEST(RefineTextMeasures, WordTokensTable) {
  struct Row {
    std::string text;
    std::vector<std::string> want;
  };
  // An apostrophe or underscore stays inside a word, while the colon in 12:30 splits it. An
  // apostrophe alone still makes a token, but other punctuation alone makes none.
  const std::vector<Row> rows = {
      {"It's 12:30, Müller_x!", {"it's", "12", "30", "müller_x"}},
      {"... -- !?", {}},
      {"'", {"'"}},
      {"", {}},
      {"İSTANBUL ΣΟΦΟΣ", {"i\u0307stanbul", "σοφοσ"}},  // character by character: no final sigma
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
  };
  for (const auto& r : rows) EXPECT_EQ(word_tokens(r.text), r.want) << r.text;
}

TEST(RefineTextMeasures, LevenshteinRow) {
  // Entry j is the distance from the whole first list to the first j words of the second, so the
  // row has one entry more than the second list. Here 2 drops both words, and the final 1 inserts
  // "black".
  EXPECT_EQ(levenshtein_row({"the", "cat"}, {"the", "black", "cat"}), (std::vector<uint64_t>{2, 1, 1, 1}));
  EXPECT_EQ(levenshtein_row({}, {"a", "b"}), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(levenshtein_row({"a", "b", "c"}, {}), (std::vector<uint64_t>{3}));
  EXPECT_EQ(levenshtein_row({"x", "y"}, {"y", "x"}), (std::vector<uint64_t>{2, 1, 2}));
}

TEST(RefineTextMeasures, CharEditDistanceExamples) {
  EXPECT_EQ(char_edit_distance("flaw", "lawn"), 2u);
  // Distances count characters, not bytes: é is two bytes in UTF-8 but one substitution, and the
  // three Japanese characters below cost 3, not 9.
  EXPECT_EQ(char_edit_distance("é", "e"), 1u);
  EXPECT_EQ(char_edit_distance("", "日本語"), 3u);
  EXPECT_EQ(char_edit_distance("日本語", ""), 3u);
  EXPECT_EQ(char_edit_distance("", ""), 0u);
  EXPECT_EQ(char_edit_distance("Case", "case"), 1u);
  EXPECT_EQ(char_edit_distance("kitten", "sitting"), 3u);
}

std::string random_text(std::mt19937_64& rng, size_t n, const std::vector<std::string>& alphabet) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[rng() % alphabet.size()];
  return out;
}

// Near-copies as well as unrelated texts, so that long matching diagonals cross block edges.
std::string mutate(std::mt19937_64& rng, const std::string& base, const std::vector<std::string>& alphabet) {
  // Splits by the UTF-8 lead byte so that an edit never cuts a character in half; 日 begins with
  // 0xE6 and takes three bytes. This relies on well-formed input, which the alphabets supply.
  std::vector<std::string> chars;
  for (size_t i = 0; i < base.size();) {
    size_t len = 1;
    const auto lead = static_cast<unsigned char>(base[i]);
    if (lead >= 0xF0)
      len = 4;
    else if (lead >= 0xE0)
      len = 3;
    else if (lead >= 0xC0)
      len = 2;
    chars.push_back(base.substr(i, len));
    i += len;
  }
  const size_t edits = rng() % 12;
  // Stops once nothing is left, since rng() % chars.size() would otherwise divide by zero. An
  // empty base thus stays empty.
  for (size_t e = 0; e < edits && !chars.empty(); ++e) {
    const size_t at = rng() % chars.size();
    switch (rng() % 3) {
      case 0:
        chars.erase(chars.begin() + static_cast<ptrdiff_t>(at));
        break;
      case 1:
        chars.insert(chars.begin() + static_cast<ptrdiff_t>(at), alphabet[rng() % alphabet.size()]);
        break;
      default:
        chars[at] = alphabet[rng() % alphabet.size()];
        break;
    }
  }
  std::string out;
  for (const auto& c : chars) out += c;
  return out;
}

TEST(RefineTextMeasures, BitParallelAgreesWithThePlainProgramme) {
  const std::vector<std::vector<std::string>> alphabets = {
      {"a", "b"},
      {"a", "b", "c", "d", "e", " ", "x", "y", "z", "Q"},
      {"é", "e", "日", "本", "ß", "😀", "a", " "},
  };
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const std::vector<size_t> sizes = {0, 1, 2, 31, 63, 64, 65, 127, 128, 129, 200, 300};
  for (const auto& alphabet : alphabets) {
    for (size_t na : sizes) {
      for (int round = 0; round < 4; ++round) {
        const std::string a = random_text(rng, na, alphabet);
        // Even rounds compare near-copies, odd rounds unrelated texts whose length is drawn
        // separately.
        const std::string b =
            round % 2 == 0 ? mutate(rng, a, alphabet) : random_text(rng, sizes[rng() % sizes.size()], alphabet);
        ASSERT_EQ(char_edit_distance(a, b), char_edit_distance_ref(a, b)) << "a=" << a << " b=" << b;
        // Edit distance is symmetric, so the same reference value must hold with the arguments
        // swapped.
        ASSERT_EQ(char_edit_distance(b, a), char_edit_distance_ref(a, b)) << "a=" << a << " b=" << b;
      }
    }
  }
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
