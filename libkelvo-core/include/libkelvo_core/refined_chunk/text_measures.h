// Word and edit-distance measures shared by the draft-line substitution, the pause re-read and
// the draft commit frontier. Pure functions; texts are UTF-8 (an invalid sequence counts as
// one U+FFFD character).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libkelvo_core::refined_chunk {

// The word tokens of `text`, lower-cased, in order. Letters and digits (Alphabetic or numeric)
// are lower-cased character by character; an apostrophe (U+0027) or "_" is kept as is; any
// other character ends a token. "It's 12:30, Müller_x!" → it's, 12, 30, müller_x.
std::vector<std::string> word_tokens(std::string_view text);

// The last row of the word-level edit-distance table of `a` (rows) against `b` (columns):
// element j is the distance between all of `a` and the first j tokens of `b` (|b| + 1 values).
std::vector<uint64_t> levenshtein_row(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The Levenshtein distance of two texts counted in Unicode scalar values, case-sensitive.
// Bit-parallel (Myers/Hyyrö, 64-row blocks): O(|a|·|b|/64) time.
uint64_t char_edit_distance(std::string_view a, std::string_view b);

// The same distance by the plain dynamic programme, one row of counters: the reference the
// bit-parallel form is checked and measured against.
uint64_t char_edit_distance_ref(std::string_view a, std::string_view b);

}  // namespace libkelvo_core::refined_chunk
