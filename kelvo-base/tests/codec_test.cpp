/*
 * Checks Base64, UTF-8, SHA-256 and warning capture against fixed inputs and expected results.
 * Refusals are compared by their full message, so changing the wording of an error breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include "kelvo/base64.h"
#include "kelvo/sha256.h"
#include "kelvo/utf8.h"
#include "kelvo/warning.h"

namespace kelvo {
namespace {

TEST(BaseBase64, RoundTrip) {
  // Lengths 0 to 6 cover each remainder modulo 3, and with it each amount of padding.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = base64_encode(s);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
}

TEST(BaseBase64, StrictRefusals) {
  // The "last symbol" cases have leftover bits that are not zero. In "Zm9=" three symbols carry 18
  // bits for two bytes, and 9 stands for 61 (111101), whose low two bits are 01. The valid "Zm8="
  // ends in 60 (111100).
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Zm8", "Invalid input length"},
      {"Zm8 ", "Invalid symbol 32, offset 3."},
      {"Zm=8", "Invalid padding"},
      {"Z===", "Invalid padding"},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm8=Zm8=", "Invalid padding"},
      {"Zm!v", "Invalid symbol 33, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
}

TEST(BaseUtf8, ValidationAndLossyRepair) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xE2\x80\xA6 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  // Maximal subparts: a truncated 3-byte sequence is one replacement.
  EXPECT_EQ(utf8_lossy("a\xE2\x80" "b"), "a\xEF\xBF\xBD" "b");
  // Neither byte can start a sequence, so each is replaced by itself.
  EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_char_count("h\xC3\xA9"), 2u);
  EXPECT_FALSE(is_utf8_char_boundary("h\xC3\xA9", 2));
  EXPECT_TRUE(is_utf8_char_boundary("h\xC3\xA9", 3));
}

TEST(BaseSha256, KnownVectorsIncremental) {
  EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  // Splitting the input must not matter: this is the digest of "abc".
  h.update("ab");
  h.update("c");
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BaseWarning, SilentByDefaultCapturedInScope) {
  // Relies on no hook being set at this point.
  warn("nobody hears this");
  {
    ScopedWarningCapture cap;
    warn("invalid kill-switch value; keeping feature enabled", {{"var", "KELVO_X"}, {"value", "maybe"}});
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_TRUE(cap.saw("invalid kill-switch value; keeping feature enabled"));
    EXPECT_EQ(cap.events()[0].field("value"), "maybe");
  }
}

}  // namespace
}  // namespace kelvo
