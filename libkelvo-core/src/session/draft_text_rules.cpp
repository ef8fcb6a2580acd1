/*
 * Stateless rules on UTF-8 text that decide how much of a changing hypothesis may be shown. A raw
 * text is first stabilised against the previous one, then tested for reset and hold, and the
 * display action settles whether the line is rewritten or may only grow. Further rules work out
 * the delta, the preview suffix and the final transcript, and check byte offsets. The caller owns
 * the history, such as the last snapshot and the repeat count, and must store what comes back.
 */
#include "libkelvo_core/session/draft_text_rules.h"

#include <limits>

#include "kelvo/utf8.h"

namespace libkelvo_core::session {

namespace {

using refined_chunk::char_at;
using refined_chunk::char_before;
using refined_chunk::for_each_char;
using refined_chunk::is_alphanumeric;
using refined_chunk::TextChar;
using Char = TextChar;

uint64_t alnum_count(std::string_view s) {
  uint64_t n = 0;
  for_each_char(s, [&](const Char& ch) { n += is_alphanumeric(ch.cp) ? 1 : 0; });
  return n;
}

bool begins_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

// Text that ends in one of these marks is taken to have a finished last word, so the trimming and
// stabilising rules keep it whole. A comma or colon counts as much as a full stop.
bool is_sentence_closing_mark(char32_t c) {
  return c == U'!' || c == U',' || c == U'.' || c == U':' || c == U';' || c == U'?';
}

// The views point into text, which must outlive them. Runs of white space give no empty words, and
// a word that reaches the end is added after the loop.
std::vector<std::string_view> draft_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_start = std::string_view::npos;
  for_each_char(text, [&](const Char& ch) {
    if (refined_chunk::is_white_space(ch.cp)) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, ch.start - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = ch.start;
    }
  });
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

// The last word may still grow, so it is dropped: "we will go" gives "we will", a lone "hel" gives
// nothing, and "we will go." stays as it is.
std::string trim_trailing_partial_word(std::string_view text) {
  const std::string_view t = trim_draft_text_end(text);
  if (t.empty()) return {};
  if (is_sentence_closing_mark(char_before(t, t.size()).cp)) return std::string(t);
  for (size_t end = t.size(); end > 0;) {
    Char ch = char_before(t, end);
    if (refined_chunk::is_white_space(ch.cp)) return std::string(trim_draft_text_end(t.substr(0, ch.start)));
    end = ch.start;
  }
  return {};  // a single word
}

std::string longest_common_prefix(std::string_view first, std::string_view second) {
  size_t pos = 0;
  while (pos < first.size() && pos < second.size()) {
    // Steps by whole characters, since different ones can share leading bytes: "é" and "è" both
    // start with 0xC3, and a byte-wise prefix would end inside a character.
    Char a = char_at(first, pos);
    Char b = char_at(second, pos);
    if (a.end != b.end || first.substr(pos, a.end - pos) != second.substr(pos, b.end - pos)) break;
    pos = a.end;
  }
  return std::string(first.substr(0, pos));
}

bool initial_partial_snapshot_looks_usable(std::string_view text) {
  const std::string_view t = trim_draft_text(text);
  if (t.empty() || !is_alphanumeric(char_at(t, 0).cp)) return false;
  // "to" fails here with two letters. "a b c" has three but fails below, as none of its words has
  // more than one; "the" passes both.
  if (alnum_count(t) <= 2) return false;
  for (std::string_view word : draft_words(t)) {
    if (alnum_count(word) > 1) return true;
  }
  return false;
}

std::string stabilize_partial_snapshot(std::string_view last_snapshot, std::string_view previous_raw,
                                       std::string_view raw, bool relaxed) {
  const std::string_view r = trim_draft_text(raw);
  const std::string_view p = trim_draft_text(previous_raw);
  if (r.empty()) return {};
  if (!is_blank_draft_text(last_snapshot)) {
    // An empty previous text is a prefix of everything, so without one the new text loses only its
    // last word. If the two differ, their common part counts: "we will go now" then "we will get"
    // share "we will g", which is trimmed to "we will".
    if (begins_with(r, p)) return trim_trailing_partial_word(r);
    return trim_trailing_partial_word(longest_common_prefix(p, r));
  }
  if (is_sentence_closing_mark(char_before(r, r.size()).cp)) return std::string(r);
  if (!p.empty() && begins_with(r, p)) {
    // Nothing is shown yet, so an unpunctuated start needs two agreeing hypotheses, the earlier
    // with at least two words. Relaxed mode accepts less: for "hel" then "hello" the trimmed text
    // is empty, so the agreed "hel" is returned.
    if (draft_words(p).size() >= 2) return trim_trailing_partial_word(r);
    if (!relaxed) return {};
    std::string w = trim_trailing_partial_word(r);
    if (initial_partial_snapshot_looks_usable(w)) return w;
    if (initial_partial_snapshot_looks_usable(p)) return std::string(p);
    if (initial_partial_snapshot_looks_usable(r)) return std::string(r);
    return {};
  }
  if (!relaxed) return {};
  return initial_partial_snapshot_looks_usable(r) ? std::string(r) : std::string();
}

bool should_reset_partial_snapshot(std::string_view last_snapshot, std::string_view previous_raw,
                                   std::string_view raw) {
  const std::string_view p = trim_draft_text(previous_raw);
  if (is_blank_draft_text(raw) || last_snapshot.empty() || p.empty()) return false;
  if (begins_with(raw, p)) return false;
  const uint64_t common = draft_char_count(longest_common_prefix(p, trim_draft_text(raw)));
  // Resets when less than half of the snapshot's length is still shared: for 10 characters, a
  // common prefix of 4 gives 8 and resets, while 5 gives 10 and does not. Doubling saturates
  // instead of wrapping.
  const uint64_t doubled = common > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                             : common * 2;
  return doubled < draft_char_count(last_snapshot);
}

bool should_hold_previous_snapshot(std::string_view last_snapshot, std::string_view candidate, bool reset) {
  const std::string_view n = trim_draft_text(candidate);
  bool weak = n.empty() || !is_alphanumeric(char_at(n, 0).cp) || alnum_count(n) < 5;
  if (!weak) {
    size_t strong_words = 0;
    for (std::string_view word : draft_words(n)) strong_words += alnum_count(word) >= 2 ? 1 : 0;
    weak = strong_words < 2;
  }
  if (reset && weak) return true;
  if (last_snapshot.empty()) return false;
  if (begins_with(candidate, last_snapshot)) return false;
  return weak;
}

DraftPartialDisplayAction draft_partial_display_action(std::string_view last_snapshot, std::string_view candidate,
                                                       std::string_view divergent_candidate, bool reset, bool hold,
                                                       uint64_t repeats, bool reset_allowed) {
  const std::string_view c = trim_draft_text(candidate);
  if (last_snapshot.empty()) return {{}, 0, !c.empty() && reset && reset_allowed && !hold};
  if (c.empty()) return {{}, 0, false};
  if (reset && reset_allowed && !hold) return {{}, 0, true};
  if (begins_with(candidate, last_snapshot)) return {{}, 0, false};
  const std::string_view d = divergent_candidate;
  // A candidate unrelated to the remembered one starts the count again at 1. Related means that
  // one is a prefix of the other, and the longer is kept.
  if (d.empty() || !(begins_with(c, d) || begins_with(d, c))) return {std::string(c), 1, false};
  const std::string_view kept = begins_with(c, d) ? c : d;
  const uint64_t m = repeats == std::numeric_limits<uint64_t>::max() ? repeats : repeats + 1;
  // The third related divergence in a row forces a rewrite. If resets are not allowed at that
  // moment the count is kept, so the next related one can trigger it once they are.
  if (reset_allowed && m > 2) return {{}, 0, true};
  return {std::string(kept), m, false};
}

std::pair<std::string, std::string> enforce_draft_append_only_snapshot(std::string_view last_snapshot,
                                                                       std::string candidate, std::string fallback) {
  // An empty candidate passes through unchanged; only non-empty text that fails to extend the
  // snapshot is replaced by it.
  if (!last_snapshot.empty() && !candidate.empty() && !begins_with(candidate, last_snapshot)) {
    return {std::string(last_snapshot), std::string(last_snapshot)};
  }
  return {std::move(candidate), std::move(fallback)};
}

std::string partial_snapshot_delta(std::string_view previous_line, std::string_view new_line) {
  if (previous_line.empty()) return std::string(new_line);
  if (new_line == previous_line) return {};
  if (begins_with(new_line, previous_line)) return std::string(new_line.substr(previous_line.size()));
  // Not an extension, so the whole line is returned; appending it to the old line would be wrong,
  // and the caller must send a replacement.
  return std::string(new_line);
}

std::string_view novel_preview_hypothesis_suffix(std::string_view line, std::string_view suffix) {
  // This copy of the line loses its trailing punctuation and spaces, so "wor," can still match the
  // start of "world".
  std::string_view line2 = line;
  while (!line2.empty()) {
    Char ch = char_before(line2, line2.size());
    if (is_alphanumeric(ch.cp)) break;
    line2 = line2.substr(0, ch.start);
  }
  if (suffix.empty() || line.ends_with(suffix) || line2.ends_with(suffix)) return suffix.substr(suffix.size());
  // Tries the longest head first: line "hello wor" with suffix "world" fails on "worl", matches
  // "wor" and leaves "ld". The return above rules out an empty suffix, so the subtraction cannot
  // wrap.
  for (size_t k = suffix.size() - 1; k >= 1; --k) {
    if (!kelvo::is_utf8_char_boundary(suffix, k)) continue;
    const std::string_view head = suffix.substr(0, k);
    if (line.ends_with(head) || line2.ends_with(head)) return suffix.substr(k);
  }
  return suffix;
}

std::string select_draft_final_transcript(std::string_view raw, std::string_view snapshot, std::string_view fallback,
                                          bool prefer_raw, std::optional<std::string_view> anchor) {
  const std::string_view r = trim_draft_text(raw);
  const std::string_view l = trim_draft_text(snapshot);
  const std::string_view f = trim_draft_text(fallback);
  if (r.empty()) {
    if (!l.empty()) return std::string(snapshot);
    if (!f.empty()) return std::string(fallback);
    return std::string(raw);
  }
  // Raw text wins if preferred, if there is no snapshot, or if it extends the snapshot or the
  // anchor. Otherwise it contradicts what was shown and the snapshot stays. Trimming serves the
  // comparisons only; the result is untrimmed.
  if (prefer_raw || l.empty() || begins_with(r, l)) return std::string(raw);
  if (anchor) {
    const std::string_view q = trim_draft_text(*anchor);
    if (!q.empty() && begins_with(r, q)) return std::string(raw);
  }
  return std::string(snapshot);
}

kelvo::Status assert_preview_hypothesis_boundary(std::string_view line, std::string_view suffix,
                                                 std::optional<uint64_t> solid_end) {
  if (!solid_end) return kelvo::ok_status();
  const uint64_t end = *solid_end;
  // The offset must lie within the line itself, never in the suffix, and not inside a multi-byte
  // character. The range test comes first, so the cast cannot lose bits.
  if (end > line.size() || !kelvo::is_utf8_char_boundary(line, static_cast<size_t>(end))) {
    return kelvo::Error::msg("assertion failed: held_text.is_char_boundary(solid_end)");
  }
  // The held text is the line followed by the suffix; its solid part must be the line's.
  std::string held(line);
  held.append(suffix);
  if (std::string_view(held).substr(0, end) != line.substr(0, end)) {
    return kelvo::Error::msg("assertion failed: held_text[..solid_end] == line[..solid_end]");
  }
  return kelvo::ok_status();
}

void add_solid_end(kelvo::Json& object, std::optional<uint64_t> solid_end) {
  if (solid_end) object["solid_end"] = *solid_end;
}

kelvo::Status add_validated_preview_hypothesis_suffix(kelvo::Json& object, std::string_view line,
                                                      std::string_view suffix, std::optional<uint64_t> solid_end) {
  // The offset is only checked here, before the suffix is written; add_solid_end is what stores
  // it.
  KELVO_TRY(assert_preview_hypothesis_boundary(line, suffix, solid_end));
  object["preview_hypothesis_suffix"] = std::string(suffix);
  return kelvo::ok_status();
}

}  // namespace libkelvo_core::session
