// Measures of a tentative reading: distances to the draft span and to the certified chunk,
// oscillation against an earlier reading of the same window, and a guess of the writing script.
// Word lists are the lower-cased word tokens of the text measures. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libkelvo_core::reread {

using WordList = std::vector<std::string>;

// Word-level Levenshtein distance with unit costs.
uint64_t word_edit_distance(const WordList& a, const WordList& b);

// The number of leading words of `a` that best correspond to all of `b`: the smallest j with
// the smallest distance between `b` and a[0..j). Words `a` added at its end do not count.
uint64_t oscillation_truncation_len(const WordList& a, const WordList& b);

// "b" is the tentative reading, "c" the draft span, "ref" the reference prefix both cover.
struct ReadingDistances {
  uint64_t ref_words = 0;
  uint64_t b_words = 0;
  uint64_t c_words = 0;
  uint64_t b_chars = 0;
  uint64_t c_chars = 0;
  bool operator==(const ReadingDistances&) const = default;
};

// Aligns reading `tentative` and draft span `draft_span` with the shortest prefix of
// `reference` that minimises their summed word distance; absent when that prefix is empty
// (a degenerate alignment). Character distances compare the texts as given with the prefix
// in its normalised (lower-cased, single-spaced) form.
std::optional<ReadingDistances> paired_reading_distances(std::string_view reference,
                                                         std::string_view tentative,
                                                         std::string_view draft_span);

// The writing script of the alphabetic characters of `text`: an ISO 15924 code ("Latn",
// "Cyrl", "Hani", ... or "Other"), "Mixed" when two differ, "Und" when none counted.
std::string_view unicode_script_guess(std::string_view text);
inline constexpr std::string_view kScriptGuessMethod = "unicode_script_v1";

}  // namespace libkelvo_core::reread
