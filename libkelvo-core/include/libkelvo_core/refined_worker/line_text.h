// Text rules of the draft-line substitution: how refined and draft texts are joined, how an
// offset into the raw draft text survives a change of that text, where a refined prefix ends
// inside a committed draft line, and how many draft words after the seam only repeat the end
// of the refined text. Pure functions over UTF-8; offsets are byte offsets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace libkelvo_core::refined_worker {

// Both texts trimmed of white space and joined by one space; either alone when the other is
// empty.
std::string join_protocol_text(std::string_view a, std::string_view b);

// Moves offset `x` of `old_text` into `new_text` across their one changed region (the texts
// between the longest common prefix and suffix, in whole characters): unchanged before the
// region, the region's new end inside it, shifted by the length change after it.
uint64_t remap_offset_through_replacement(std::string_view old_text, std::string_view new_text, uint64_t x);

// The changed region of one replacement, found once to move many offsets through it.
class OffsetRemap {
 public:
  OffsetRemap(std::string_view old_text, std::string_view new_text);
  uint64_t operator()(uint64_t x) const;

 private:
  uint64_t old_len_ = 0;
  uint64_t prefix_ = 0;
  uint64_t old_end_ = 0;  // end of the changed region in the old text
  uint64_t new_end_ = 0;  // its end in the new text
};

// The part of the refined text `refined` that corresponds to the committed draft text
// `committed` when the draft's volatile suffix `volatile_suffix` follows it: the cut that best
// aligns `committed` with the words before it and the suffix with the words after it (word
// edit distances; the earliest cut wins ties), trimmed at its end. All of `refined` when it or
// the suffix has no words.
std::string refinement_prefix_at_commit_line(std::string_view refined, std::string_view committed,
                                             std::string_view volatile_suffix);

enum class SeamGrowth { kFull, kPartial, kUndecided };

struct SeamGrowthConsumption {
  uint64_t consumed = 0;  // bytes of the draft text after the seam
  SeamGrowth outcome = SeamGrowth::kUndecided;
  bool operator==(const SeamGrowthConsumption&) const = default;
};

// How much of the draft text `draft_after_seam` repeats the end of the refined text `refined`:
// full when its first words equal the refined text's last words (the punctuation stuck to the
// last of them consumed too); partial when the whole of it is a shorter run of the refined
// text's last three words that stops before the last one; else undecided.
SeamGrowthConsumption resume_seam_growth_consumption(std::string_view refined,
                                                     std::string_view draft_after_seam);

// True when `pos` is 0, the end of `text`, or the first byte of a UTF-8 character in it.
bool is_char_boundary(std::string_view text, uint64_t pos);

}  // namespace libkelvo_core::refined_worker
