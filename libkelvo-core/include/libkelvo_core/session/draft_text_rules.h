// Draft text rules: the pure text functions that turn the draft model's successive raw texts
// into an append-only draft line, decide when the line may be rewritten, and pick the draft
// transcript of a final commit.
//
// Texts are UTF-8. White space, alphanumeric characters and character counts are the classes
// of refined_chunk/unicode.h, shared with the refined pass. Prefix tests compare bytes; offsets
// are byte offsets on character boundaries. Invalid UTF-8 never fails.
//
// None of these functions keeps state, blocks or fails on any input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/result.h"
#include "libkelvo_core/refined_chunk/unicode.h"

namespace libkelvo_core::session {

// Exactly ! , . : ; ? (ASCII); no other punctuation closes a clause.
bool is_sentence_closing_mark(char32_t c);

inline std::string_view trim_draft_text(std::string_view text) { return refined_chunk::trim_white_space(text); }
inline std::string_view trim_draft_text_start(std::string_view text) {
  return refined_chunk::trim_white_space_start(text);
}
inline std::string_view trim_draft_text_end(std::string_view text) {
  return refined_chunk::trim_white_space_end(text);
}
// True when the text is empty or whitespace only.
inline bool is_blank_draft_text(std::string_view text) { return trim_draft_text_start(text).empty(); }
inline uint64_t draft_char_count(std::string_view text) { return refined_chunk::char_count(text); }
// The words of `text`: maximal runs of non-whitespace characters, as pieces of `text`.
std::vector<std::string_view> draft_words(std::string_view text);

// Drops the last word unless the text (trimmed at the end) ends with a sentence-closing mark.
std::string trim_trailing_partial_word(std::string_view text);

// The longest common prefix, character by character; never splits a character.
std::string longest_common_prefix(std::string_view first, std::string_view second);

// Whether a first candidate of a line is substantial enough to show under relaxation.
bool initial_partial_snapshot_looks_usable(std::string_view text);

// The candidate line from the last snapshot `last_snapshot`, the previous raw text
// `previous_raw` and this decode's raw text `raw`.
std::string stabilize_partial_snapshot(std::string_view last_snapshot, std::string_view previous_raw,
                                       std::string_view raw, bool relaxed);

// True when `raw` has drifted so far from `previous_raw` that the line should be rewritten.
bool should_reset_partial_snapshot(std::string_view last_snapshot, std::string_view previous_raw,
                                   std::string_view raw);

// True when `candidate` is too weak to replace or rewrite `last_snapshot`.
bool should_hold_previous_snapshot(std::string_view last_snapshot, std::string_view candidate, bool reset);

struct DraftPartialDisplayAction {
  std::string divergent_candidate;
  uint64_t repeats = 0;
  bool reset_line = false;
  bool operator==(const DraftPartialDisplayAction&) const = default;
};

// Tracks a candidate that diverges from the line and says when the line may be rewritten:
// now (a reset that is allowed and not held) or at the third partial in a row that agrees
// with the same divergent text.
DraftPartialDisplayAction draft_partial_display_action(std::string_view last_snapshot, std::string_view candidate,
                                                       std::string_view divergent_candidate, bool reset, bool hold,
                                                       uint64_t repeats, bool reset_allowed);

// (candidate, fallback), or two copies of `last_snapshot` when the candidate does not extend it.
std::pair<std::string, std::string> enforce_draft_append_only_snapshot(std::string_view last_snapshot,
                                                                       std::string candidate, std::string fallback);

// The text to append to `previous_line` to obtain `new_line`; the whole new line when it does
// not extend the previous one (the caller then sends a snapshot instead).
std::string partial_snapshot_delta(std::string_view previous_line, std::string_view new_line);

// The part of `suffix` that `line` does not already end with (also ignoring the line's trailing
// characters that are not alphanumeric). A piece of `suffix`; never splits a character.
std::string_view novel_preview_hypothesis_suffix(std::string_view line, std::string_view suffix);

// The draft transcript of a final commit: the final decode's text `raw` unless it contradicts
// the line `snapshot` (taken anyway when `prefer_raw` or when it begins with `anchor`).
std::string select_draft_final_transcript(std::string_view raw, std::string_view snapshot, std::string_view fallback,
                                          bool prefer_raw, std::optional<std::string_view> anchor);

// Consistency check of event data the worker produced: the solid end must lie on a character
// boundary of `line`. Fails with "assertion failed: held_text.is_char_boundary(solid_end)".
kelvo::Status assert_preview_hypothesis_boundary(std::string_view line, std::string_view suffix,
                                                 std::optional<uint64_t> solid_end);

// Sets `solid_end` of the object when present (an existing key keeps its place).
void add_solid_end(kelvo::Json& object, std::optional<uint64_t> solid_end);

// Checks the boundary, then sets `preview_hypothesis_suffix` (always, possibly empty). On a
// failed check the object is left unchanged and the error returned.
kelvo::Status add_validated_preview_hypothesis_suffix(kelvo::Json& object, std::string_view line,
                                                      std::string_view suffix, std::optional<uint64_t> solid_end);

}  // namespace libkelvo_core::session
