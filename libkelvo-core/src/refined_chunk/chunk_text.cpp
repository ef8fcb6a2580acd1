/*
 * Splits transcript text into words and judges how words on both sides of a chunk seam relate.
 * words returns lowercased text for comparing, together with byte offsets into the original, which
 * callers use to cut the original spelling. The predicates at the end compare characters or bytes
 * exactly, so they ignore case only when given such lowercased words.
 */
#include "libkelvo_core/refined_chunk/chunk_text.h"

#include <string_view>

#include "libkelvo_core/refined_chunk/unicode.h"

namespace libkelvo_core::refined_chunk {

namespace {

bool is_word_char(char32_t c) { return c == U'_' || is_alphanumeric(c); }

bool is_dropped_lead(char32_t c) {
  return is_white_space(c) || c == U',' || c == U'.' || c == U';' || c == U':' || c == U'!' || c == U'?' || c == U'-';
}

}  // namespace

std::vector<WordSpan> words(std::string_view text) {
  std::vector<WordSpan> out;
  bool open = false;
  size_t start = 0;
  auto close = [&](size_t end) {
    out.push_back(WordSpan{to_lower(text.substr(start, end - start)), start, end});
    open = false;
  };
  for_each_char(text, [&](const TextChar& ch) {
    // Apostrophes belong to words while hyphens split them: "don't stop" gives "don't" at bytes 0
    // to 5 and "stop" at 6 to 10.
    if (is_word_char(ch.cp) || ch.cp == U'\'') {
      if (!open) {
        open = true;
        start = ch.start;
      }
    } else if (open) {
      close(ch.start);
    }
  });
  // A word that reaches the end of the text has no following character to close it.
  if (open) close(text.size());
  return out;
}

std::string drop_prefix_words(std::string_view text, size_t n) {
  if (n > 0) {
    const std::vector<WordSpan> ws = words(text);
    // With fewer than `n` words nothing is dropped and the text is only trimmed. Otherwise
    // separators after the last dropped word go too: dropping 2 from "One, two. Three" leaves
    // "Three".
    if (ws.size() >= n) {
      std::string_view rest = text.substr(ws[n - 1].end);
      while (!rest.empty()) {
        const TextChar ch = char_at(rest, 0);
        if (!is_dropped_lead(ch.cp)) break;
        rest.remove_prefix(ch.end);
      }
      return std::string(rest);
    }
  }
  return std::string(trim_white_space(text));
}

std::string join_text_list(const std::vector<std::string_view>& texts) {
  std::string out;
  for (std::string_view t : texts) {
    const std::string_view trimmed = trim_white_space(t);
    if (trimmed.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(trimmed);
  }
  return out;
}

bool seam_revision_accepts(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a == b) return false;
  uint64_t shared = 0;
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    const TextChar x = char_at(a, i);
    const TextChar y = char_at(b, j);
    if (x.cp != y.cp || x.cp == kInvalidChar) break;
    ++shared;
    i = x.end;
    j = y.end;
  }
  // The common prefix must have three characters and `b` may not be shorter: "reco" and "record"
  // pass, "re" and "return" do not.
  return shared >= 3 && char_count(b) >= char_count(a);
}

bool completes_cut_word(std::string_view a, std::string_view b) {
  // A true prefix is enough at any length, so "re" and "return" pass here.
  if (!a.empty() && b.size() > a.size() && b.starts_with(a)) return true;
  return seam_revision_accepts(a, b);
}

bool ends_cut_word(std::string_view a, std::string_view b) {
  return !b.empty() && a.size() > b.size() && a.ends_with(b);
}

}  // namespace libkelvo_core::refined_chunk
