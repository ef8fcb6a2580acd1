#include "libkelvo_core/refined_chunk/text_measures.h"

#include <algorithm>
#include <unordered_map>

#include "libkelvo_core/refined_chunk/unicode.h"

namespace libkelvo_core::refined_chunk {

namespace {

std::u32string scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for_each_char(text, [&](const TextChar& ch) { out.push_back(ch.cp == kInvalidChar ? U'\uFFFD' : ch.cp); });
  return out;
}

// One 64-row block of the bit-parallel column step (Hyyrö's formulation). `pv`/`mv` hold the
// vertical +1/-1 deltas of the block's rows, `eq` the rows whose pattern character matches
// the text character, `hin` the horizontal delta entering at the block's first row. Returns
// the horizontal delta leaving at row `high`.
int advance_block(uint64_t& pv, uint64_t& mv, uint64_t eq, int hin, uint64_t high) {
  const uint64_t xv = eq | mv;
  if (hin < 0) eq |= 1;
  const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
  uint64_t ph = mv | ~(xh | pv);
  uint64_t mh = pv & xh;
  int hout = 0;
  if (ph & high) hout = 1;
  if (mh & high) hout = -1;
  ph <<= 1;
  mh <<= 1;
  if (hin < 0) {
    mh |= 1;
  } else if (hin > 0) {
    ph |= 1;
  }
  pv = mh | ~(xv | ph);
  mv = ph & xv;
  return hout;
}

}  // namespace

std::vector<std::string> word_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for_each_char(text, [&](const TextChar& ch) {
    if (is_alphanumeric(ch.cp)) {
      append_lower(ch.cp, current);
    } else if (ch.cp == U'\'' || ch.cp == U'_') {
      current.push_back(static_cast<char>(ch.cp));
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  });
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::vector<uint64_t> levenshtein_row(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<uint64_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  std::vector<uint64_t> next(b.size() + 1);
  for (size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const uint64_t substitute = row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, substitute});
    }
    row.swap(next);
  }
  return row;
}

uint64_t char_edit_distance(std::string_view a_text, std::string_view b_text) {
  std::u32string a = scalars(a_text);
  std::u32string b = scalars(b_text);
  // The shorter text is the pattern: fewer blocks and smaller match masks.
  if (a.size() > b.size()) a.swap(b);
  const size_t m = a.size();
  if (m == 0) return b.size();
  const size_t n_blocks = (m + 63) / 64;

  // Match masks per distinct pattern character; text characters absent from the pattern
  // match nowhere.
  std::unordered_map<char32_t, size_t> slot;
  std::vector<uint64_t> peq;
  for (size_t i = 0; i < m; ++i) {
    auto [it, added] = slot.try_emplace(a[i], slot.size());
    if (added) peq.resize(peq.size() + n_blocks, 0);
    peq[it->second * n_blocks + i / 64] |= uint64_t{1} << (i % 64);
  }
  const std::vector<uint64_t> no_match(n_blocks, 0);

  std::vector<uint64_t> pv(n_blocks, ~uint64_t{0});
  std::vector<uint64_t> mv(n_blocks, 0);
  const uint64_t last_high = uint64_t{1} << ((m - 1) % 64);
  constexpr uint64_t kHigh = uint64_t{1} << 63;
  uint64_t score = m;
  for (char32_t c : b) {
    auto it = slot.find(c);
    const uint64_t* eq = it == slot.end() ? no_match.data() : &peq[it->second * n_blocks];
    int h = 1;  // the top row grows by one per column
    for (size_t k = 0; k + 1 < n_blocks; ++k) h = advance_block(pv[k], mv[k], eq[k], h, kHigh);
    h = advance_block(pv[n_blocks - 1], mv[n_blocks - 1], eq[n_blocks - 1], h, last_high);
    score = h > 0 ? score + 1 : (h < 0 ? score - 1 : score);
  }
  return score;
}

uint64_t char_edit_distance_ref(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = scalars(a_text);
  const std::u32string b = scalars(b_text);
  std::vector<uint64_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    uint64_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const uint64_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace libkelvo_core::refined_chunk
