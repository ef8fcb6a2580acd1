/*
 * Checks, repairs, counts and cuts UTF-8 text. Validation and repair share one decoder that
 * measures the sequence at a position, while counting and cutting just look for continuation bytes
 * and so expect valid text.
 */
#include "kelvo/utf8.h"

namespace kelvo {

namespace {
// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid; `maximal`
// receives the length of the maximal invalid subpart to replace (at least 1).
size_t decode_len(std::string_view s, size_t i, size_t* maximal) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *maximal = 1;
  if (c < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte alone. The special cases shut out overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // *maximal keeps the length matched so far, so E2 80 at the end of the text reports 2 and is
    // replaced once.
    if (i + k >= s.size()) return 0;
    const unsigned char x = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    *maximal = k + 1;
  }
  return need + 1;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0, m;
  while (i < bytes.size()) {
    size_t n = decode_len(bytes, i, &m);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, m;
  while (i < bytes.size()) {
    size_t n = decode_len(bytes, i, &m);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // m is at least 1, so the loop always moves on.
      i += m;
    }
  }
  return out;
}

size_t utf8_char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_utf8_char_boundary(std::string_view text, size_t pos) {
  if (pos == 0 || pos == text.size()) return true;
  if (pos > text.size()) return false;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// The result is a view into text and must not outlive it.
std::string_view excerpt_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && !is_utf8_char_boundary(text, end)) --end;
  return text.substr(0, end);
}

// The size given is that of the whole text: "abcdef" with a limit of 4 becomes "abcd... (6
// bytes)".
std::string message_excerpt(std::string_view text, size_t max_bytes) {
  const std::string_view head = excerpt_prefix(text, max_bytes);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace kelvo
