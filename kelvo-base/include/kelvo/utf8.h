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

// Messages quote at most this many bytes of a value read from a file: a broken file's value can
// be megabytes long.
inline constexpr size_t kMessageExcerptBytes = 200;

// The longest prefix of `text` of at most max_bytes that ends on a character boundary (the
// whole text when it fits).
std::string_view excerpt_prefix(std::string_view text, size_t max_bytes = kMessageExcerptBytes);

// `text` when it fits in max_bytes, else excerpt_prefix(text) followed by "... (N bytes)" with
// the whole length.
std::string message_excerpt(std::string_view text, size_t max_bytes = kMessageExcerptBytes);

}  // namespace kelvo
