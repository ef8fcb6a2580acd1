// The text operations of the seam between two chunks: the chunk word splitter, dropping
// leading words, joining chunk texts and the seam-revision rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libkelvo_core::refined_chunk {

// One word of a text: lower-cased, with its byte range [start, end) in the source.
struct WordSpan {
  std::string text;
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const WordSpan&) const = default;
};

// Words are maximal runs of word characters (Alphabetic, numeric or "_"). An apostrophe
// (U+0027) inside a word continues it; one outside a word starts one. A word open at the end of
// the text ends there. "It's 'twas a_b rock'" → it's, 'twas, a_b, rock'.
std::vector<WordSpan> words(std::string_view text);

// With n > 0 and at least n words: the text after the n-th word without leading white space
// and ",.;:!?-" (in any mix; trailing white space stays). Otherwise the text trimmed.
std::string drop_prefix_words(std::string_view text, size_t n);

// The texts trimmed, empty ones skipped, joined with one space.
std::string join_text_list(const std::vector<std::string_view>& texts);

// Whether a chunk's first word `b` may replace the previous chunk's last word `a` cut by a
// forced cut: they differ, agree in at least 3 leading characters, and `b` is not shorter.
// Both are lower-cased word texts.
bool seam_revision_accepts(std::string_view a, std::string_view b);

// Whether `b`, read where an aligned overlap match puts the previous chunk's last word `a`, is
// the whole of the word a forced cut left `a` a fragment of: `b` begins with `a` and is longer
// (a fragment of any length), or `seam_revision_accepts` (a, b). Both are lower-cased word texts.
bool completes_cut_word(std::string_view a, std::string_view b);

// Whether `b`, the first word of a reading that began inside the word `a`, is a fragment of its
// end: `a` ends with `b` and is longer. Both are lower-cased word texts.
bool ends_cut_word(std::string_view a, std::string_view b);

}  // namespace libkelvo_core::refined_chunk
