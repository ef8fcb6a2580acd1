/*
 * Aligns draft and refined versions of the same speech. One group works on bytes: it joins texts
 * and moves offsets from an old text to its replacement. The other works on lower-cased words: it
 * finds where refined text should be cut to match committed text, and how much of a draft repeats
 * the end of the refined text. Word results are turned back into byte offsets through the spans
 * kept in Token, so the returned cuts fall on character boundaries.
 */
#include "libkelvo_core/refined_worker/line_text.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "libkelvo_core/refined_chunk/text_measures.h"
#include "libkelvo_core/refined_chunk/unicode.h"

namespace libkelvo_core::refined_worker {

namespace rc = refined_chunk;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

bool is_word_char(char32_t c) { return c == U'\'' || c == U'_' || rc::is_alphanumeric(c); }

// A word of a text by the word_tokens rule, with its bytes.
struct Token {
  std::string text;  // lower-cased
  size_t start = 0;
  size_t end = 0;
};

// The spans refer to the original bytes, not to `text` in the token, because lower-casing can
// change a word's length.
std::vector<Token> tokens_with_spans(std::string_view text) {
  std::vector<Token> out;
  std::optional<size_t> start;
  size_t pos = 0;
  auto close = [&](size_t end) {
    // With no word open this does nothing, so runs of separators and the final call after trailing
    // punctuation add no empty tokens.
    if (!start) return;
    out.push_back({rc::to_lower(text.substr(*start, end - *start)), *start, end});
    start.reset();
  };
  while (pos < text.size()) {
    const rc::TextChar ch = rc::char_at(text, pos);
    if (is_word_char(ch.cp)) {
      if (!start) start = ch.start;
    } else {
      close(ch.start);
    }
    pos = ch.end;
  }
  close(text.size());
  return out;
}

std::vector<std::string> texts_of(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const Token& t : tokens) out.push_back(t.text);
  return out;
}

// `end` extended over the characters right after it that are neither white space nor word
// characters (the punctuation stuck to a word).
size_t extend_over_punctuation(std::string_view text, size_t end) {
  while (end < text.size()) {
    const rc::TextChar ch = rc::char_at(text, end);
    if (rc::is_white_space(ch.cp) || is_word_char(ch.cp)) break;
    end = ch.end;
  }
  return end;
}

}  // namespace

bool is_char_boundary(std::string_view text, uint64_t pos) {
  if (pos == 0 || pos == text.size()) return true;
  if (pos > text.size()) return false;
  // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::string join_protocol_text(std::string_view a, std::string_view b) {
  a = rc::trim_white_space(a);
  b = rc::trim_white_space(b);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).push_back(' ');
  out.append(b);
  return out;
}

// Reduces the change to one replaced middle between a common prefix and a common suffix. From "one
// two three" to "one 2 three" the prefix is 4 bytes and the suffix 6, so old bytes 4 to 7 became
// new bytes 4 to 5. Both ends are pulled back to character boundaries, since two different
// characters can share bytes.
OffsetRemap::OffsetRemap(std::string_view old_text, std::string_view new_text) {
  const uint64_t n_old = old_text.size();
  const uint64_t n_new = new_text.size();
  uint64_t p = 0;
  while (p < n_old && p < n_new && old_text[p] == new_text[p]) ++p;
  while (p > 0 && !(is_char_boundary(old_text, p) && is_char_boundary(new_text, p))) --p;
  // The suffix may not reach into the prefix. From "aa" to "aaa" the prefix takes both old bytes,
  // which leaves a limit of 0.
  const uint64_t limit = std::min(n_old, n_new) - p;
  uint64_t s = 0;
  while (s < limit && old_text[n_old - 1 - s] == new_text[n_new - 1 - s]) ++s;
  while (s > 0 && !(is_char_boundary(old_text, n_old - s) && is_char_boundary(new_text, n_new - s))) --s;
  old_len_ = n_old;
  prefix_ = p;
  old_end_ = n_old - s;
  new_end_ = n_new - s;
}

// Offsets in the prefix stay, offsets inside the replaced middle go to its new end, and later ones
// shift with the suffix. In the constructor's example 5 stays 5 and 8 becomes 6. An offset beyond
// the old text counts as its end.
uint64_t OffsetRemap::operator()(uint64_t x) const {
  x = std::min(x, old_len_);
  if (x <= prefix_) return x;
  if (x < old_end_) return new_end_;
  return sat_add(new_end_, x - old_end_);
}

uint64_t remap_offset_through_replacement(std::string_view old_text, std::string_view new_text, uint64_t x) {
  return OffsetRemap(old_text, new_text)(x);
}

std::string refinement_prefix_at_commit_line(std::string_view refined, std::string_view committed,
                                             std::string_view volatile_suffix) {
  const std::vector<Token> a = tokens_with_spans(refined);
  const std::vector<std::string> v = rc::word_tokens(volatile_suffix);
  if (a.empty() || v.empty()) return std::string(refined);
  const std::vector<std::string> a_texts = texts_of(a);
  // r1[j] is the cost of turning the committed words into the first j refined words. The reversed
  // inputs below make r2[n - j] the cost of turning the volatile words into the refined words
  // after those j.
  const std::vector<uint64_t> r1 = rc::levenshtein_row(rc::word_tokens(committed), a_texts);
  std::vector<std::string> v_rev(v.rbegin(), v.rend());
  std::vector<std::string> a_rev(a_texts.rbegin(), a_texts.rend());
  const std::vector<uint64_t> r2 = rc::levenshtein_row(v_rev, a_rev);
  const size_t n = a.size();
  size_t best = 0;
  uint64_t best_cost = kMax;
  for (size_t j = 0; j <= n; ++j) {
    const uint64_t cost = sat_add(r1[j], r2[n - j]);
    // For refined "the cat sat down", committed "the cat" and volatile "sat", the costs for j = 0
    // to 4 are 5, 3, 1, 2, 3, so "the cat" is kept. The strict comparison takes the shortest
    // prefix on a tie.
    if (cost < best_cost) {
      best_cost = cost;
      best = j;
    }
  }
  if (best == n) return std::string(refined);
  // Cutting where the first dropped word starts keeps the punctuation that follows the last kept
  // word.
  return std::string(rc::trim_white_space_end(refined.substr(0, a[best].start)));
}

SeamGrowthConsumption resume_seam_growth_consumption(std::string_view refined,
                                                     std::string_view draft_after_seam) {
  const std::vector<std::string> r = rc::word_tokens(refined);
  const std::vector<Token> t = tokens_with_spans(draft_after_seam);
  // 1. Full overlap: the draft's first words are the refined text's last words.
  const size_t p_len = std::min<size_t>(r.size(), 16);
  const size_t w_len = std::min<size_t>(t.size(), 16);
  // The longest overlap is tried first. Refined "we went home" and draft "home again" fail at k =
  // 2 and match at k = 1, so the draft's first 4 bytes are consumed.
  for (size_t k = std::min(p_len, w_len); k >= 1; --k) {
    bool equal = true;
    for (size_t i = 0; i < k && equal; ++i) equal = r[r.size() - k + i] == t[i].text;
    if (equal) return {extend_over_punctuation(draft_after_seam, t[k - 1].end), SeamGrowth::kFull};
  }
  // 2. Partial overlap: all the draft has is a run of the last three refined words that stops
  // before the last one (the draft is still catching up).
  if (r.size() < 2 || t.empty()) return {};
  const size_t n3 = std::min<size_t>(r.size(), 3);
  const size_t m = t.size();
  if (m >= n3) return {};
  const size_t end = extend_over_punctuation(draft_after_seam, t.back().end);
  // Anything but white space after the last word and its punctuation means the draft holds more
  // than the run.
  if (!rc::trim_white_space(draft_after_seam.substr(end)).empty()) return {};
  const size_t p3 = r.size() - n3;
  // Starting below n3 - m leaves out the run that ends at the last refined word, which step 1 has
  // already tested. With "we went home" and the draft "went", s = 1 matches.
  for (size_t s = n3 - m; s-- > 0;) {
    bool equal = true;
    for (size_t i = 0; i < m && equal; ++i) equal = r[p3 + s + i] == t[i].text;
    if (equal) return {end, SeamGrowth::kPartial};
  }
  return {};
}

}  // namespace libkelvo_core::refined_worker
