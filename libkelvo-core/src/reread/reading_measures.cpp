/*
 * Compares transcripts by word and character edits and guesses the script of a text. The distance
 * functions read whole rows of the Levenshtein table, where entry j is the cost against the first
 * j words, so one pass prices all possible cut points. The script guess walks the characters,
 * ignores those that are not letters, and looks the rest up in a fixed range table.
 */
#include "libkelvo_core/reread/reading_measures.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "libkelvo_core/refined_chunk/text_measures.h"
#include "libkelvo_core/refined_chunk/unicode.h"

namespace libkelvo_core::reread {

using refined_chunk::char_edit_distance;
using refined_chunk::levenshtein_row;
using refined_chunk::word_tokens;

uint64_t word_edit_distance(const WordList& a, const WordList& b) { return levenshtein_row(a, b)[b.size()]; }

// Finds how many leading words of a match b best; min_element returns the first minimum, so ties
// give the shortest prefix. For a = "x y z" and b = "x y" the row is 2, 1, 0, 1 and the result is
// 2.
uint64_t oscillation_truncation_len(const WordList& a, const WordList& b) {
  const std::vector<uint64_t> row = levenshtein_row(b, a);
  if (row.empty()) return 0;
  return static_cast<uint64_t>(std::min_element(row.begin(), row.end()) - row.begin());
}

// Both readings are scored against the same prefix of the reference, the one with the lowest
// summed distance, so their numbers can be compared. With reference "one two three" and both
// readings "one two", the sums are 4, 2, 0, 2, so the first two words are used.
std::optional<ReadingDistances> paired_reading_distances(std::string_view reference,
                                                         std::string_view tentative,
                                                         std::string_view draft_span) {
  const WordList r = word_tokens(reference);
  const WordList b = word_tokens(tentative);
  const WordList c = word_tokens(draft_span);
  const std::vector<uint64_t> row_b = levenshtein_row(b, r);
  const std::vector<uint64_t> row_c = levenshtein_row(c, r);
  size_t e = 0;
  uint64_t best = UINT64_MAX;
  for (size_t j = 0; j <= r.size(); ++j) {
    const uint64_t sum = row_b[j] > UINT64_MAX - row_c[j] ? UINT64_MAX : row_b[j] + row_c[j];
    // The strict comparison keeps the shortest prefix on a tie.
    if (j == 0 || sum < best) {
      best = sum;
      e = j;
    }
  }
  // A best prefix of zero words leaves nothing to compare with, as happens when the reference is
  // empty.
  if (e == 0) return std::nullopt;
  std::string prefix;
  for (size_t i = 0; i < e; ++i) {
    if (i != 0) prefix += ' ';
    prefix += r[i];
  }
  return ReadingDistances{e, row_b[e], row_c[e], char_edit_distance(tentative, prefix),
                          char_edit_distance(draft_span, prefix)};
}

namespace {

struct ScriptRange {
  char32_t first;
  char32_t last;
  std::string_view code;
};

// In rule order; the first range that holds a character names its script.
constexpr ScriptRange kScriptRanges[] = {
    {0xAB30, 0xAB6F, "Latn"}, {0x1D00, 0x1DBF, "Latn"}, {0x0041, 0x024F, "Latn"}, {0x1E00, 0x1EFF, "Latn"},
    {0x1F00, 0x1FFF, "Grek"}, {0x0370, 0x03FF, "Grek"}, {0x2DE0, 0x2DFF, "Cyrl"}, {0xA640, 0xA69F, "Cyrl"},
    {0x0400, 0x052F, "Cyrl"}, {0x0530, 0x058F, "Armn"}, {0xFB1D, 0xFB4F, "Hebr"}, {0x0590, 0x05FF, "Hebr"},
    {0xFB50, 0xFEFF, "Arab"}, {0x0600, 0x06FF, "Arab"}, {0x08A0, 0x08FF, "Arab"}, {0x0750, 0x077F, "Arab"},
    {0xA8E0, 0xA8FF, "Deva"}, {0x0900, 0x097F, "Deva"}, {0x0980, 0x09FF, "Beng"}, {0x0A00, 0x0A7F, "Guru"},
    {0x0A80, 0x0AFF, "Gujr"}, {0x0B00, 0x0B7F, "Orya"}, {0x0B80, 0x0BFF, "Taml"}, {0x0C00, 0x0C7F, "Telu"},
    {0x0C80, 0x0CFF, "Knda"}, {0x0D00, 0x0D7F, "Mlym"}, {0x0E00, 0x0E7F, "Thai"}, {0x2D00, 0x2D2F, "Geor"},
    {0x10A0, 0x10FF, "Geor"}, {0x3040, 0x309F, "Hira"}, {0x31F0, 0x31FF, "Kana"}, {0x30A0, 0x30FF, "Kana"},
    {0xAC00, 0xD7FF, "Hang"}, {0x3130, 0x318F, "Hang"}, {0xA960, 0xA97F, "Hang"}, {0x1100, 0x11FF, "Hang"},
    {0x3400, 0x4DBF, "Hani"}, {0x4E00, 0x9FFF, "Hani"}, {0xF900, 0xFAFF, "Hani"}, {0x20000, 0x2FA1F, "Hani"},
};

// Digits, spaces and punctuation must not count, or "abc 123" would not come out as plain Latn.
bool counts_for_script(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (c < 0xAA || c == refined_chunk::kInvalidChar) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

std::string_view script_of(char32_t c) {
  for (const ScriptRange& range : kScriptRanges) {
    if (c >= range.first && c <= range.last) return range.code;
  }
  return "Other";
}

}  // namespace

std::string_view unicode_script_guess(std::string_view text) {
  std::string_view found;
  bool mixed = false;
  refined_chunk::for_each_char(text, [&](const refined_chunk::TextChar& ch) {
    // The callback cannot stop the walk, so once two scripts are seen the remaining characters are
    // skipped here.
    if (mixed || !counts_for_script(ch.cp)) return;
    const std::string_view code = script_of(ch.cp);
    if (found.empty()) {
      found = code;
    } else if (found != code) {
      mixed = true;
    }
  });
  if (mixed) return "Mixed";
  // Text without a single counted letter gives "Und", while letters outside the table give
  // "Other".
  return found.empty() ? std::string_view("Und") : found;
}

}  // namespace libkelvo_core::reread
