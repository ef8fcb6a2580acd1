// Base64 (standard alphabet, padded). Decoding is strict and canonical: the length must be a
// multiple of 4, padding only at the end, and unused bits of the last group must be zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/result.h"

namespace kelvo {

std::string base64_encode(const void* data, size_t size);
inline std::string base64_encode(std::string_view bytes) { return base64_encode(bytes.data(), bytes.size()); }

// Errors name the first fault ("Invalid symbol 33, offset 4.", "Invalid padding",
// "Invalid last symbol 66, offset 2.", "Invalid input length").
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace kelvo
