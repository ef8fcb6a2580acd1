/*
 * Pins down the JSON writer and the strict reader: number forms, escapes, member order, shortened
 * quotes in messages, and refusals with their kind and position. Many cases compare whole strings,
 * so a change in spacing or wording shows up here. Writer tests build values in code or write back
 * what the reader returned, which checks both sides together.
 */
#include <cmath>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "kelvo/json.h"

namespace kelvo {
namespace {

TEST(BaseJson, FloatForms) {
  // Whole values keep ".0" so that they still read as floats. The exponent form starts between
  // 1e15 and 1e16 at the top, and below 0.00001 at the bottom. NaN and infinity have no JSON form
  // and become null.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {0.25, "0.25"},
      {0.000015, "0.000015"},
      {1234.5, "1234.5"},
      {1e-7, "1e-7"},
      {1.5e16, "1.5e+16"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-3.25, "-3.25"},
      {123456789.0, "123456789.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_f64(c.v), c.text) << c.text;
}

TEST(BaseJson, CompactWriterEscapesAndKeepsOrder) {
  Json j = Json::object();
  j["type"] = "x";
  // The length covers all 12 bytes of the literal. Of these, the quote, backslash, newline, tab
  // and 0x01 are escaped; the slash, 0x7f and the UTF-8 bytes go out unchanged.
  j["text"] = std::string("a\"b\\c/\n\t\x01\x7f\xC3\xA9", 12);
  j["n"] = -3;
  // Does not fit a signed 64-bit integer, so it shows that unsigned values are written as such.
  j["u"] = uint64_t{18446744073709551615ull};
  j["f"] = 0.5;
  j["list"] = Json::array({true, nullptr, 1.0});
  j["empty"] = Json::object();
  EXPECT_EQ(write_json_compact(j),
            "{\"type\":\"x\",\"text\":\"a\\\"b\\\\c/\\n\\t\\u0001\x7f\xC3\xA9\",\"n\":-3,"
            "\"u\":18446744073709551615,\"f\":0.5,\"list\":[true,null,1.0],\"empty\":{}}");
}

TEST(BaseJson, InvalidUtf8IsRepaired) {
  std::string out;
  // The literal is split because a hex escape would otherwise take in the `b` as another digit.
  append_json_string(out, std::string("a\xFF" "b", 3));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\"");
}

TEST(BaseJson, MessagesQuoteAtMostAnExcerptOfAValue) {
  const std::string quote = "\"";
  const std::string cut_q(kMaxQuotedBytes, 'q');
  EXPECT_EQ(quote_excerpt("short \"x\""), "\"short \\\"x\\\"\"");
  // A text of exactly the limit is quoted whole, with no size note.
  EXPECT_EQ(quote_excerpt(cut_q), quote + cut_q + quote);
  EXPECT_EQ(quote_excerpt(std::string(900000, 'q')), quote + cut_q + quote + "\u2026 (900000 bytes)");
  // A cut inside a character moves back to its start: 199 bytes of "a", then "é" (2 bytes).
  const std::string a199(199, 'a');
  // The total counts bytes of the full text: 199 + 2 + 2 = 203.
  EXPECT_EQ(quote_excerpt(a199 + "\u00e9\u00e9"), quote + a199 + quote + "\u2026 (203 bytes)");
  const std::string long_key(1000, 'k');
  const std::string twice = "{\"" + long_key + "\":1,\"" + long_key + "\":2}";
  const std::string duplicate =
      "duplicate field " + quote + std::string(kMaxQuotedBytes, 'k') + quote + "\u2026 (1000 bytes) at line 1";
  // Only the start is compared, which leaves the column out of the check.
  EXPECT_EQ(parse_json_strict(twice).error.message.substr(0, duplicate.size()), duplicate);
  EXPECT_EQ(describe_json_value(Json(std::string(1000, 'm'))),
            "string " + quote + std::string(kMaxQuotedBytes, 'm') + quote + "\u2026 (1000 bytes)");
}

TEST(BaseJson, PrettyLayout) {
  Json j = Json::object();
  j["ok"] = true;
  j["list"] = Json::array({1, 2});
  j["none"] = Json::array();
  j["obj"] = Json::object({{"a", 1.0}});
  EXPECT_EQ(write_json_pretty(j),
            "{\n  \"ok\": true,\n  \"list\": [\n    1,\n    2\n  ],\n  \"none\": [],\n"
            "  \"obj\": {\n    \"a\": 1.0\n  }\n}");
}

TEST(BaseJson, StrictReaderAcceptsAndKeepsOrder) {
  // In a raw string the escapes reach the reader undecoded. The surrogate pair must join into one
  // four-byte character.
  auto r = read_json_strict(R"({"b":1,"a":[1.5,-2,"\u00e9\ud83d\ude00"],"c":{"d":null}})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(write_json_compact(*r), "{\"b\":1,\"a\":[1.5,-2,\"\xC3\xA9\xF0\x9F\x98\x80\"],\"c\":{\"d\":null}}");
}

TEST(BaseJson, StrictReaderRefusals) {
  // Columns count from 1 and point at the last byte read: in the first case, column 10 is the
  // closing quote of the second "a". At the end of the input they equal the bytes on that line, so
  // "[1," gives 3. In "[01]" the number ends after 0, and the 1 at column 3 is unexpected.
  struct Case {
    const char* text;
    JsonErrorKind kind;
    const char* message;
  } cases[] = {
      {R"({"a":1,"a":2})", JsonErrorKind::kDuplicateKey, "duplicate field `a` at line 1 column 10"},
      {"{\"a\":1}\n x", JsonErrorKind::kTrailing, "trailing characters at line 2 column 2"},
      {"", JsonErrorKind::kEof, "EOF while parsing a value at line 1 column 0"},
      {"[1,", JsonErrorKind::kEof, "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", JsonErrorKind::kEof, "EOF while parsing an object at line 1 column 6"},
      {"[1 2]", JsonErrorKind::kSyntax, "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", JsonErrorKind::kSyntax, "key must be a string at line 1 column 2"},
      {"[01]", JsonErrorKind::kSyntax, "expected `,` or `]` at line 1 column 3"},
      {"\"\\x\"", JsonErrorKind::kSyntax, "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", JsonErrorKind::kSyntax, "lone leading surrogate in hex escape at line 1 column 7"},
      {"tru", JsonErrorKind::kEof, "EOF while parsing a value at line 1 column 3"},
      {"1e999", JsonErrorKind::kSyntax, "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.error.kind, c.kind) << c.text;
    EXPECT_EQ(r.error.message, c.message) << c.text;
  }
}

TEST(BaseJson, StrictReaderTakesWideObjectsWhole) {
  // Members are appended without a key search: order, lookups and the duplicate check must
  // still hold across many members.
  constexpr int kMembers = 50000;
  // Left without its closing brace so that it can be finished in two ways, once valid and once
  // with a repeated key.
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  auto r = parse_json_strict(text + "}");
  ASSERT_TRUE(r.ok) << r.error.message;
  ASSERT_EQ(r.value.size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(r.value.begin().key(), "k0");
  // Insertion order, not sorted order: sorted as text, the last key would be "k9999".
  EXPECT_EQ(std::prev(r.value.end()).key(), "k49999");
  EXPECT_EQ(r.value.at("k31337"), 31337);
  EXPECT_EQ(r.value.find("k50000"), r.value.end());

  auto dup = parse_json_strict(text + ",\"k7\":0}");
  EXPECT_FALSE(dup.ok);
  EXPECT_EQ(dup.error.kind, JsonErrorKind::kDuplicateKey);
  // detail holds the text without the position that message adds.
  EXPECT_EQ(dup.error.detail, "duplicate field `k7`");
}

TEST(BaseJson, DepthLimit) {
  JsonReadOptions opt;
  opt.max_depth = 3;
  // Three arrays reach the limit and pass, and the number inside adds no level. A fourth array is
  // refused.
  EXPECT_TRUE(parse_json_strict("[[[1]]]", opt).ok);
  auto r = parse_json_strict("[[[[1]]]]", opt);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.kind, JsonErrorKind::kTooDeep);
  // Nested duplicates are caught inside arrays too.
  EXPECT_EQ(parse_json_strict(R"([{"k":1,"k":1}])").error.kind, JsonErrorKind::kDuplicateKey);
}

}  // namespace
}  // namespace kelvo
