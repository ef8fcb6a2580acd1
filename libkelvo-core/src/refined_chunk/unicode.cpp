/*
 * Decodes UTF-8 one character at a time through ICU and builds the trimming, counting, character
 * tests and lower-casing on top of that. char_at and char_before report ill-formed bytes as
 * kInvalidChar, which the character tests reject, so a bad byte stops a trim instead of being
 * removed. Positions are byte offsets into the caller's text, and no state is kept between calls.
 */
#include "libkelvo_core/refined_chunk/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

namespace libkelvo_core::refined_chunk {

namespace {

// ICU takes int32_t lengths, so a longer text is measured as 2^31-1 bytes instead of wrapping to a
// negative number.
int32_t ilen(std::string_view s) {
  return static_cast<int32_t>(std::min<size_t>(s.size(), std::numeric_limits<int32_t>::max()));
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool is_scalar(char32_t c) { return c != kInvalidChar && c <= 0x10FFFF; }

void append_utf8(char32_t c, std::string& out) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
  // A surrogate code point has no UTF-8 form and makes U8_APPEND report an error; U+FFFD is
  // written in its place.
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

// `pos` has to be below text.size(), because U8_NEXT reads a byte before it looks at the length.
// The index moves past ill-formed bytes too, so a loop that continues at `end` always advances.
TextChar char_at(std::string_view text, size_t pos) {
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(bytes(text), i, ilen(text), c);
  return TextChar{c < 0 ? kInvalidChar : static_cast<char32_t>(c), pos, static_cast<size_t>(i)};
}

TextChar char_before(std::string_view text, size_t end) {
  int32_t i = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(bytes(text), 0, i, c);
  return TextChar{c < 0 ? kInvalidChar : static_cast<char32_t>(c), static_cast<size_t>(i), end};
}

bool is_white_space(char32_t c) {
  return is_scalar(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t c) {
  if (!is_scalar(c)) return false;
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(uc);
  // Numbers outside the Alphabetic property are added by category, so '7' and '½' count as well as
  // letters.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_white_space_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const TextChar ch = char_at(text, pos);
    if (!is_white_space(ch.cp)) break;
    pos = ch.end;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const TextChar ch = char_before(text, end);
    if (!is_white_space(ch.cp)) break;
    end = ch.start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

uint64_t char_count(std::string_view text) {
  uint64_t n = 0;
  for_each_char(text, [&](const TextChar&) { ++n; });
  return n;
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    return out;
  }
  // The whole text is lowered in one call because the result can depend on neighbours: a Greek
  // capital sigma becomes ς at the end of a word and σ elsewhere. The root locale keeps the result
  // independent of the system language.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), ilen(text)));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

void append_lower(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? (c | 0x20) : c));
    return;
  }
  if (!is_scalar(c)) {
    out += "\xEF\xBF\xBD";
    return;
  }
  // Characters that lower-casing leaves alone skip the UnicodeString round trip.
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    append_utf8(c, out);
    return;
  }
  // A string is needed because one character can become several: U+0130 lowers to 'i' followed by
  // a combining dot.
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

}  // namespace libkelvo_core::refined_chunk
