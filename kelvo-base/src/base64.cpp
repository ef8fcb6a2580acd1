/*
 * Turns bytes into padded Base64 text and back, using the standard alphabet. Both directions work
 * from kAlphabet: the decoder's reverse table is computed from it at compile time. The decoder
 * goes over its text twice, first to check the symbols, padding and length, then to rebuild the
 * bytes three at a time.
 */
#include "kelvo/base64.h"

#include <array>

namespace kelvo {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte outside the alphabet, which is why the entries are signed; '=' is one of them
// and has to be handled before a lookup.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string symbol_error(const char* what, unsigned char byte, size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}
}  // namespace

std::string base64_encode(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte fills two symbols, the second with four zero bits at its end: 0x4D gives 19 and 16,
  // written "TQ==".
  if (size - i == 1) {
    uint32_t v = p[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  const size_t n = text.size();
  // Symbols first, so that a stray character is reported where it stands.
  size_t pad = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Padding may only fill the last one or two places of the last group.
      if (i + 2 < n || n % 4 != 0 || (i + 1 < n && text[i + 1] != '=')) return Error("Invalid padding");
      ++pad;
      continue;
    }
    if (pad) return Error("Invalid padding");
    if (kTable[c] < 0) return Error(symbol_error("Invalid symbol", c, i));
  }
  // A bad length together with '=' has already been answered as "Invalid padding" in the loop.
  if (n % 4 != 0) return Error("Invalid input length");
  std::vector<uint8_t> out;
  out.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    const size_t group_pad = last ? pad : 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      v = (v << 6) | (c == '=' ? 0 : static_cast<uint32_t>(kTable[c]));
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (group_pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (group_pad < 1) out.push_back(static_cast<uint8_t>(v));
    // Canonical form: the bits below the last whole byte must be zero.
    if (group_pad == 2 && (v & 0xFFFF) != 0) {
      // "TR==" ends here: v is 0x4D1000, whose low 16 bits are not zero, so 'R' at offset 1 is
      // reported.
      return Error(symbol_error("Invalid last symbol", static_cast<unsigned char>(text[i + 1]), i + 1));
    }
    if (group_pad == 1 && (v & 0xFF) != 0) {
      return Error(symbol_error("Invalid last symbol", static_cast<unsigned char>(text[i + 2]), i + 2));
    }
  }
  return out;
}

}  // namespace kelvo
