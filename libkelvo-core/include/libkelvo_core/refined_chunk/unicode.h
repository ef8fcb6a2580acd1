// The Unicode text classes shared by the draft line and the refined pass: white space is the
// Unicode White_Space property; alphanumeric is Alphabetic or a numeric general category (Nd,
// Nl, No); lower-casing is Unicode's full mapping without locale (U+0130 becomes "i̇"). All
// read from ICU.
//
// Texts are UTF-8 and a character is one Unicode scalar value. Invalid UTF-8 never fails:
// each maximal invalid sequence counts as one character, kInvalidChar, which is neither white
// space nor alphanumeric. Offsets are byte offsets on character boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace libkelvo_core::refined_chunk {

// Stands for one maximal invalid UTF-8 sequence.
inline constexpr char32_t kInvalidChar = 0xFFFFFFFF;

// One character of a text: its scalar value and its bytes [start, end).
struct TextChar {
  char32_t cp = 0;
  size_t start = 0;
  size_t end = 0;
};

// The character that starts at byte `pos` (< text.size()).
TextChar char_at(std::string_view text, size_t pos);
// The character that ends at byte `end` (> 0).
TextChar char_before(std::string_view text, size_t end);

// Calls f(TextChar) for every character, in order.
template <typename F>
void for_each_char(std::string_view text, F&& f) {
  for (size_t pos = 0; pos < text.size();) {
    const TextChar ch = char_at(text, pos);
    f(ch);
    pos = ch.end;
  }
}

bool is_white_space(char32_t c);
bool is_alphanumeric(char32_t c);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Characters (Unicode scalar values, an invalid sequence counting as one) in `text`.
uint64_t char_count(std::string_view text);

// Full lower-casing of a text (context-sensitive where Unicode says so: final sigma).
std::string to_lower(std::string_view text);
// Appends the full lower-case mapping of one character, without context; an invalid
// character appends U+FFFD.
void append_lower(char32_t c, std::string& out);

}  // namespace libkelvo_core::refined_chunk
