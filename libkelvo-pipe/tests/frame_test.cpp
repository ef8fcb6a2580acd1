/*
 * Pins the pipe frame format, a 4-byte little-endian length followed by the body, and the JSON
 * envelope carried in that body. The tests go from building frames in memory, through decoding
 * command and event bodies, to blocking reads and writes on real pipes. Errors are compared as
 * text, in which to_string joins an outer context and its cause with a colon. Envelope rules sit
 * in a parameterized table; reader failures have a test of their own because their cause is
 * matched only in part.
 */
#include "libkelvo_pipe/frame.h"

#include <gtest/gtest.h>

#include "pipe_test_util.h"

namespace libkelvo_pipe {
namespace {

using test::framed;
using test::le32;

TEST(FrameFormat, LengthIsLittleEndianBodyCount) {
  auto frame = encode_frame("{}");
  ASSERT_TRUE(frame.ok());
  // The explicit size of 6 (4 length bytes and 2 body bytes) keeps the zero bytes, at the first of
  // which a plain C string would end.
  EXPECT_EQ(*frame, std::string("\x02\x00\x00\x00{}", 6));
  char buf[4];
  store_frame_length(buf, 0x01020304);
  EXPECT_EQ(std::string(buf, 4), "\x04\x03\x02\x01");
  EXPECT_EQ(load_frame_length(buf), 0x01020304u);
  // The length field covers the full 32-bit range: storing and loading do not apply the body
  // limit, so even this value must come back unchanged.
  store_frame_length(buf, 0xFFFFFFFFu);
  EXPECT_EQ(load_frame_length(buf), 0xFFFFFFFFu);
}

TEST(FrameFormat, BodyLimitIsSixteenMebibytes) {
  // The limit is inclusive: kMaxFrameBody bytes pass and one more is refused. Spaces will do as
  // content because encode_frame checks the size, not whether the body is JSON.
  EXPECT_TRUE(encode_frame(std::string(kMaxFrameBody, ' ')).ok());
  auto too_big = encode_frame(std::string(kMaxFrameBody + 1, ' '));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().to_string(), "pipe frame exceeds size limit");
}

TEST(FrameFormat, CommandEnvelopeIsCompact) {
  // A comparison of the whole text makes the member order and the lack of spaces part of what is
  // written, although the decoder accepts the members in any order.
  EXPECT_EQ(encode_command_body(kelvo::Json::parse(R"({"type":"x","n":[1,2]})")),
            R"({"version":1,"type":"command","command":{"type":"x","n":[1,2]}})");
}

struct EnvelopeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  std::string body;
  std::string error;    // full chain; empty: accepted
  std::string command;  // compact JSON of the command when accepted
};

// Builds a valid array nested `depth` levels deep: 2 gives "[[]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class CommandEnvelopeTable : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(CommandEnvelopeTable, ChecksEnvelope) {
  const EnvelopeCase& c = GetParam();
  auto got = decode_command_body(c.body);
  // The error text selects the branch, so `command` is not looked at in rows that expect a
  // failure.
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(kelvo::write_json_compact(*got), c.command);
  } else {
    ASSERT_FALSE(got.ok()) << kelvo::write_json_compact(*got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

// Some rows fix which check wins: version_before_type has both a wrong version and a wrong type,
// and the version is reported. The deepest_allowed row nests 127 arrays inside the envelope
// object, 128 levels in total, which is the last depth accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandEnvelopeTable,
    ::testing::Values(
        EnvelopeCase{"plain", R"({"version":1,"type":"command","command":{"a":1}})", "", R"({"a":1})"},
        EnvelopeCase{"any_order", R"({"command":[1],"type":"command","version":1})", "", "[1]"},
        EnvelopeCase{"extra_member_ignored", R"({"version":1,"type":"command","command":{},"x":5})", "", "{}"},
        EnvelopeCase{"trailing_whitespace", "{\"version\":1,\"type\":\"command\",\"command\":null} \n\t", "",
                     "null"},
        EnvelopeCase{"array_form", R"([1,"command",{"t":2}])", "", R"({"t":2})"},
        EnvelopeCase{"version_before_type", R"({"version":2,"type":"event","command":{}})",
                     "unsupported pipe protocol version", ""},
        EnvelopeCase{"wrong_type", R"({"version":1,"type":"event","command":{}})", "expected command frame", ""},
        EnvelopeCase{"type_case_matters", R"({"version":1,"type":"Command","command":{}})",
                     "expected command frame", ""},
        EnvelopeCase{"missing_command", R"({"version":1,"type":"command"})",
                     "invalid command frame JSON: missing field `command`", ""},
        EnvelopeCase{"missing_version", R"({"type":"command","command":1})",
                     "invalid command frame JSON: missing field `version`", ""},
        EnvelopeCase{"version_as_string", R"({"version":"1","type":"command","command":1})",
                     "invalid command frame JSON: invalid type: string \"1\", expected u32", ""},
        EnvelopeCase{"version_negative", R"({"version":-1,"type":"command","command":1})",
                     "invalid command frame JSON: invalid value: integer `-1`, expected u32", ""},
        EnvelopeCase{"version_too_large", R"({"version":4294967297,"type":"command","command":1})",
                     "invalid command frame JSON: invalid value: integer `4294967297`, expected u32", ""},
        EnvelopeCase{"type_not_text", R"({"version":1,"type":7,"command":1})",
                     "invalid command frame JSON: invalid type: integer `7`, expected a string", ""},
        EnvelopeCase{"not_an_object", R"("command")",
                     "invalid command frame JSON: invalid type: string \"command\", expected struct "
                     "CommandEnvelope",
                     ""},
        EnvelopeCase{"array_too_short", R"([1,"command"])",
                     "invalid command frame JSON: invalid length 2, expected struct CommandEnvelope with 3 "
                     "elements",
                     ""},
        EnvelopeCase{"array_too_long", R"([1,"command",{},4])",
                     "invalid command frame JSON: invalid length 4, expected fewer elements in array", ""},
        EnvelopeCase{"deepest_allowed", R"({"version":1,"type":"command","command":)" + nested_arrays(127) + "}",
                     "", nested_arrays(127)}),
    [](const ::testing::TestParamInfo<EnvelopeCase>& info) { return std::string(info.param.name); });

// Failures whose cause comes from the JSON reader: the outer line is fixed, the cause is the
// reader's own message.
TEST(CommandEnvelope, ReaderFailuresCarryTheFixedContext) {
  // The nested row is one array deeper than the deepest_allowed row of the table: 128 arrays and
  // the envelope object make 129 levels, and the reader refuses them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing"},
      {R"({"version":1,"type":"command","command":{}} x)", "trailing characters"},
      {R"({"version":1,"version":1,"type":"command","command":{}})", "duplicate field `version`"},
      {R"({"version":1,"type":"command","command":)" + nested_arrays(128) + "}", ""},
      {"not json", ""},
  };
  for (const auto& [body, cause] : cases) {
    auto got = decode_command_body(body);
    ASSERT_FALSE(got.ok()) << body;
    // Exactly two links, the fixed context and one cause; a reader error wrapped twice or passed
    // on bare would fail here.
    ASSERT_EQ(got.error().chain().size(), 2u) << got.error().to_string();
    EXPECT_EQ(got.error().message(), "invalid command frame JSON") << body;
    // A substring match leaves the reader free to add detail, such as a position, around the
    // expected words.
    EXPECT_NE(got.error().root_cause().find(cause), std::string::npos) << got.error().to_string();
  }
}

TEST(EventEnvelope, ApplicationSideCheck) {
  // The decoder returns the `event` member without its envelope, so "message" is found at the top
  // level of the result.
  auto ok = decode_event_body(R"({"version":1,"type":"event","event":{"type":"warning","message":"hi"}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["message"], "hi");
  EXPECT_EQ(decode_event_body(R"({"version":1,"type":"command","event":{}})").error().to_string(),
            "expected event frame");
  EXPECT_EQ(decode_event_body(R"({"version":3,"type":"event","event":{}})").error().to_string(),
            "unsupported pipe protocol version");
}

TEST(FrameBlockingRead, ReadsFramesAndReportsTruncation) {
  struct Case {
    std::string bytes;
    std::vector<std::string> bodies;  // read in order before the last outcome
    std::string last_error;           // empty: clean end of input
  };
  // A frame with an empty body counts as a frame and is distinct from the end of input. The last
  // row sends a length over the limit and no body: getting the size error instead of a truncation
  // error shows that the length is checked before the body is read.
  const std::vector<Case> cases = {
      {framed("{}") + framed("[1]"), {"{}", "[1]"}, ""},
      {framed(""), {""}, ""},
      {std::string("\x05\x00", 2), {}, "truncated pipe frame length"},
      {le32(10) + "abc", {}, "truncated pipe frame body"},
      {le32(kMaxFrameBody + 1), {}, "pipe frame exceeds size limit"},
  };
  for (const Case& c : cases) {
    test::Pipe p;
    // Everything is written and the write end closed before the first read. One thread can do this
    // because the few bytes fit in the pipe, and the close is what lets the reader see the end of
    // input instead of waiting for more.
    test::write_bytes(p.write_fd, c.bytes);
    p.close_write();
    for (const std::string& body : c.bodies) {
      auto got = read_frame_blocking(p.read_fd);
      // The inner value is empty at a clean end of input, so both layers must be filled before the
      // double dereference below.
      ASSERT_TRUE(got.ok() && got->has_value());
      EXPECT_EQ(**got, body);
    }
    // One read past the listed bodies gives the final outcome: a clean end exactly between frames,
    // or the error for the partial or oversized frame.
    auto last = read_frame_blocking(p.read_fd);
    if (c.last_error.empty()) {
      ASSERT_TRUE(last.ok());
      EXPECT_FALSE(last->has_value());
    } else {
      ASSERT_FALSE(last.ok());
      EXPECT_EQ(last.error().to_string(), c.last_error);
    }
  }
}

TEST(FrameBlockingWrite, BrokenPipeIsAnErrorNotASignal) {
  test::Pipe p;
  // With no reader left, the write raises SIGPIPE unless that is prevented, and its default action
  // would end the test process before any status came back.
  p.close_read();
  auto status = write_all_blocking(p.write_fd, "abc");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace libkelvo_pipe
