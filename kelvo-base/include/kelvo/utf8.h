// UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {

bool is_valid_utf8(std::string_view bytes);

// Replaces every maximal invalid subsequence with U+FFFD, as the standard's "substitution of
// maximal subparts" (the same as Rust's String::from_utf8_lossy).
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
size_t utf8_char_count(std::string_view text);

// True when `pos` is 0, text.size(), or the start of a character.
bool is_utf8_char_boundary(std::string_view text, size_t pos);

}  // namespace kelvo
