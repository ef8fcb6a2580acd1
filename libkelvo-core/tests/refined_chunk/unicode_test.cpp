// The shared Unicode classes: White_Space, Alphabetic-or-numeric, full lower-casing, and the
// character stepping that never fails on invalid UTF-8.
#include "libkelvo_core/refined_chunk/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace libkelvo_core::refined_chunk {
namespace {

TEST(RefineUnicode, WhiteSpaceIsTheUnicodeWhiteSpaceList) {
  for (char32_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x2005u, 0x200Au,
                     0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'\x08', U'\x1C', U'\u200B', U'\u180E', U'\uFEFF', U'\u2060', U'a', U'.'}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(RefineUnicode, AlphanumericIsAlphabeticOrNumeric) {
  for (char32_t c : {U'a', U'Z', U'7', U'é', U'ß', U'日', U'Ω', U'٣', U'Ⅻ', U'½', U'²'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U' ', U'-', U'\'', U'_', U'…', U'€', U'。', static_cast<char32_t>(0xA0)}) {
    EXPECT_FALSE(is_alphanumeric(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(RefineUnicode, LowerCasingIsUnicodesFullMapping) {
  EXPECT_EQ(to_lower("ABC xyz"), "abc xyz");
  EXPECT_EQ(to_lower("\u0130stanbul"), "i\u0307stanbul");  // dotted capital I: two characters
  EXPECT_EQ(to_lower("M\u00dcLLER"), "m\u00fcller");
  EXPECT_EQ(to_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma in a text
  std::string one;
  append_lower(U'\u03a3', one);  // one character alone has no context
  append_lower(U'\u0130', one);
  append_lower(U'Q', one);
  EXPECT_EQ(one, "\u03c3i\u0307q");
}

TEST(RefineUnicode, TrimAndCountStepOverInvalidBytes) {
  EXPECT_EQ(trim_white_space("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(trim_white_space_start("\u2028x "), "x ");
  EXPECT_EQ(trim_white_space_end(" x\u0085"), " x");
  EXPECT_EQ(char_count("\u00e9e\xff\xfe!"), 5u);  // each invalid byte is a character
  const TextChar bad = char_at("\xc3(", 0);
  EXPECT_EQ(bad.cp, kInvalidChar);
  EXPECT_EQ(bad.end, 1u);
  EXPECT_FALSE(is_white_space(kInvalidChar));
  EXPECT_FALSE(is_alphanumeric(kInvalidChar));
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
