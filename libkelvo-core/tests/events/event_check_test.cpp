/*
 * Feeds JSON text to the try_from checks of seven event types and compares either the rewritten
 * record or the exact refusal message. Each table row names an event kind; check() parses the
 * input, calls the matching try_from and turns the result into one string, so accepted and refused
 * input can share a single comparison. Accepted events go out again through event_json, which
 * means a row tests reading and writing together. A separate test at the end covers objects
 * assembled from C++ values, where integers arrive as signed numbers instead of coming from the
 * parser.
 */
#include <functional>

#include <gtest/gtest.h>

#include "libkelvo_core/events/event.h"

namespace libkelvo_core::events {
namespace {

using kelvo::Json;

// Runs the check of `kind` and returns the written record, or the error text.
std::string check(const std::string& kind, const std::string& input) {
  // The input must be well-formed JSON, since the rows exercise the event checks and not the
  // parser. Malformed text would fail here, before a check is reached.
  Json value = Json::parse(input);
  // A generic lambda is needed because each try_from returns a result of a different event type.
  // The explicit return type makes both branches yield std::string.
  auto written = [&](auto result) -> std::string {
    if (!result.ok()) {
      // Exactly one message, no added context.
      EXPECT_EQ(result.error().chain().size(), 1u);
      // The prefix keeps the two outcomes apart: a written record starts with a brace, so it can
      // never equal an error text.
      return "error: " + result.error().to_string();
    }
    // The event is wrapped in the Event variant and written afresh, so the output can differ from
    // the input. The array ["warning","m"] comes back as an object with named keys, and keys given
    // as message, type come back as type, message.
    return event_json(Event(std::move(result).value()));
  };
  // The names are matched exactly and each branch returns, so value is moved from at most once.
  // The kind picks the check and is independent of the "type" inside the input; that is how rows
  // can hand a check the wrong event name.
  if (kind == "session.updated") return written(SessionUpdatedEvent::try_from(std::move(value)));
  if (kind == "transcription.snapshot") return written(TranscriptionSnapshotEvent::try_from(std::move(value)));
  if (kind == "transcription.provisional")
    return written(TranscriptionProvisionalEvent::try_from(std::move(value)));
  if (kind == "transcription.done") return written(TranscriptionDoneEvent::try_from(std::move(value)));
  if (kind == "response.done") return written(ResponseDoneEvent::try_from(std::move(value)));
  if (kind == "error") return written(ErrorEvent::try_from(std::move(value)));
  if (kind == "warning") return written(WarningEvent::try_from(std::move(value)));
  // Reached when a row names a kind that has no branch above. ADD_FAILURE marks the test as failed
  // and lets the function go on to return a string, which an ASSERT macro could not do in a
  // function that returns a value.
  ADD_FAILURE() << "no check for " << kind;
  return "";
}

struct CheckCase {
  // Becomes the last part of the test name through the lambda at the end of the table, so it must
  // be unique there and consist of letters, digits and underscores.
  const char* name;
  const char* kind;
  // Owned strings, because some rows join a shared base with their own keys at run time and the
  // result has to outlive that expression.
  std::string input;
  std::string expected;  // the written record, or "error: <message>"
};

// The fixture carries no state of its own; it only gives the test access to its row through
// GetParam().
class EventCheckTable : public ::testing::TestWithParam<CheckCase> {};

// One comparison serves both outcomes. The match is on the whole string, so key order, number
// format and the wording of a message are all part of what is fixed here.
TEST_P(EventCheckTable, AcceptsOrRefusesWithTheExactMessage) {
  const CheckCase& c = GetParam();
  EXPECT_EQ(check(c.kind, c.input), c.expected);
}

// Holds the seven required snapshot keys without the enclosing braces, so a row can append
// optional keys before it closes the object. With the seven optional keys of this event that makes
// the 14 elements named in the message for a too short array.
const std::string kSnapshotBase =
    R"("type":"transcription.snapshot","replaces":"d","revised_transcript":"t","commit_index":1,"final":false,"n_decodable_tokens":2,"preview_hypothesis_suffix":"")";
// Stops short of revision and preview_hypothesis_suffix, both of which are required. Rows add the
// two for an accepted event, or leave revision out to get the missing field message.
const std::string kProvisionalBase =
    R"("type":"transcription.provisional","provisional_transcript":"p","replaces_segment":"s","commit_index":1,"final":false,"provisional":true,"authoritative":false)";

// The rows also fix which problem is reported when there are several. Members are read first, so
// "final":"yes" is reported although preview_hypothesis_suffix is absent too. Missing keys come
// next and the event name last: "Error" with a body lacking message gives the missing field. A
// null optional such as solid_end vanishes from the output, while reread_seq 0 and a null session
// stay. For u32, 4294967295 passes and 4294967296 is refused; 2.0 is refused for u64 although it
// is whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventCheckTable,
    ::testing::Values(
        // Accepted forms.
        CheckCase{"warning_object", "warning", R"({"type":"warning","message":"m"})",
                  R"({"type":"warning","message":"m"})"},
        CheckCase{"warning_array", "warning", R"(["warning","m"])", R"({"type":"warning","message":"m"})"},
        CheckCase{"warning_keys_any_order", "warning", R"({"message":"","type":"warning"})",
                  R"({"type":"warning","message":""})"},
        CheckCase{"session_null_session", "session.updated",
                  R"({"type":"session.updated","protocol_version":1,"session":null})",
                  R"({"type":"session.updated","protocol_version":1,"session":null})"},
        CheckCase{"session_max_u32", "session.updated",
                  R"({"type":"session.updated","protocol_version":4294967295,"session":{}})",
                  R"({"type":"session.updated","protocol_version":4294967295,"session":{}})"},
        CheckCase{"snapshot_null_optional", "transcription.snapshot",
                  "{" + kSnapshotBase + R"(,"solid_end":null,"reread_seq":0})",
                  "{" + kSnapshotBase + R"(,"reread_seq":0})"},
        CheckCase{"provisional_without_solid_end", "transcription.provisional",
                  "{" + kProvisionalBase + R"(,"revision":"r","preview_hypothesis_suffix":""})",
                  "{" + kProvisionalBase + R"(,"revision":"r","preview_hypothesis_suffix":""})"},
        CheckCase{"done_with_meta", "transcription.done",
                  R"({"type":"transcription.done","transcript":"x","replaces_segment":"","commit_index":3,"final":true,"preview_hypothesis_suffix":"","engine_meta":{"b":1,"a":2}})",
                  R"({"type":"transcription.done","transcript":"x","replaces_segment":"","commit_index":3,"final":true,"preview_hypothesis_suffix":"","engine_meta":{"b":1,"a":2}})"},
        CheckCase{"response_any_value", "response.done", R"({"type":"response.done","response":[1,"a"]})",
                  R"({"type":"response.done","response":[1,"a"]})"},
        CheckCase{"error_body_array", "error", R"({"type":"error","error":["c","m"]})",
                  R"({"type":"error","error":{"code":"c","message":"m"}})"},

        // Unknown keys.
        CheckCase{"warning_unknown_two_key_form", "warning", R"({"type":"warning","message":"m","kind":"x"})",
                  "error: unknown field `kind`, expected `type` or `message`"},
        CheckCase{"session_unknown_one_of_form", "session.updated",
                  R"({"type":"session.updated","protocol_version":1,"session":{},"extra":1})",
                  "error: unknown field `extra`, expected one of `type`, `protocol_version`, `session`"},
        CheckCase{"unknown_key_case_sensitive", "warning", R"({"Type":"warning","message":"m"})",
                  "error: unknown field `Type`, expected `type` or `message`"},

        // Missing keys and their precedence over the event name.
        CheckCase{"provisional_missing_revision", "transcription.provisional",
                  "{" + kProvisionalBase + R"(,"preview_hypothesis_suffix":""})",
                  "error: missing field `revision`"},
        CheckCase{"error_missing_message_beats_name", "error", R"({"type":"Error","error":{"code":"c"}})",
                  "error: missing field `message`"},
        CheckCase{"missing_type", "warning", R"({"message":"m"})", "error: missing field `type`"},
        CheckCase{"first_missing_in_declaration_order", "transcription.done", R"({"type":"transcription.done"})",
                  "error: missing field `transcript`"},

        // Event name comparison is exact.
        CheckCase{"error_wrong_case", "error", R"({"type":"Error","error":{"code":"c","message":"m"}})",
                  "error: expected event type error"},
        CheckCase{"warning_wrong_name", "warning", R"({"type":"error","message":"m"})",
                  "error: expected event type warning"},
        CheckCase{"session_wrong_name", "session.updated",
                  R"({"type":"session.update","protocol_version":1,"session":{}})",
                  "error: expected event type session.updated"},
        CheckCase{"snapshot_wrong_name", "transcription.snapshot",
                  R"({"type":"transcription.delta","replaces":"d","revised_transcript":"t","commit_index":1,"final":false,"n_decodable_tokens":2,"preview_hypothesis_suffix":""})",
                  "error: expected event type transcription.snapshot"},
        CheckCase{"provisional_wrong_name", "transcription.provisional",
                  R"({"type":"x","provisional_transcript":"p","replaces_segment":"s","commit_index":1,"final":false,"provisional":true,"authoritative":false,"revision":"r","preview_hypothesis_suffix":""})",
                  "error: expected event type transcription.provisional"},
        CheckCase{"done_wrong_name", "transcription.done",
                  R"({"type":"done","transcript":"x","replaces_segment":"","commit_index":3,"final":true,"preview_hypothesis_suffix":""})",
                  "error: expected event type transcription.done"},
        CheckCase{"response_wrong_name", "response.done", R"({"type":"response","response":{}})",
                  "error: expected event type response.done"},

        // Positional form.
        CheckCase{"warning_array_too_long", "warning", R"(["warning","m","x"])",
                  "error: invalid length 3, expected fewer elements in array"},
        CheckCase{"warning_array_too_short", "warning", R"(["warning"])",
                  "error: invalid length 1, expected struct WarningEvent with 2 elements"},
        CheckCase{"snapshot_array_too_short", "transcription.snapshot", R"(["transcription.snapshot","d"])",
                  "error: invalid length 2, expected struct TranscriptionSnapshotEvent with 14 elements"},
        CheckCase{"error_body_array_too_short", "error", R"({"type":"error","error":["c"]})",
                  "error: invalid length 1, expected struct ErrorBody with 2 elements"},

        // Value types.
        CheckCase{"not_an_object", "warning", R"("warning")",
                  "error: invalid type: string \"warning\", expected struct WarningEvent"},
        CheckCase{"response_not_object", "response.done", "5",
                  "error: invalid type: integer `5`, expected struct ResponseDoneEvent"},
        CheckCase{"text_given_number", "warning", R"({"type":"warning","message":5})",
                  "error: invalid type: integer `5`, expected a string"},
        CheckCase{"text_given_null", "warning", R"({"type":"warning","message":null})",
                  "error: invalid type: null, expected a string"},
        CheckCase{"boolean_given_text", "transcription.done",
                  R"({"type":"transcription.done","transcript":"x","replaces_segment":"","commit_index":3,"final":"yes"})",
                  "error: invalid type: string \"yes\", expected a boolean"},
        CheckCase{"u32_too_large", "session.updated",
                  R"({"type":"session.updated","protocol_version":4294967296,"session":{}})",
                  "error: invalid value: integer `4294967296`, expected u32"},
        CheckCase{"u64_negative", "transcription.done",
                  R"({"type":"transcription.done","transcript":"x","replaces_segment":"","commit_index":-1})",
                  "error: invalid value: integer `-1`, expected u64"},
        CheckCase{"u64_fraction", "transcription.done",
                  R"({"type":"transcription.done","transcript":"x","replaces_segment":"","commit_index":1.5})",
                  "error: invalid type: floating point `1.5`, expected u64"},
        CheckCase{"u64_whole_float", "transcription.done",
                  R"({"type":"transcription.done","transcript":"x","replaces_segment":"","commit_index":2.0})",
                  "error: invalid type: floating point `2.0`, expected u64"},
        CheckCase{"optional_u32_too_large", "transcription.snapshot",
                  "{" + kSnapshotBase + R"(,"reread_seq":4294967296})",
                  "error: invalid value: integer `4294967296`, expected u32"},
        CheckCase{"error_body_not_struct", "error", R"({"type":"error","error":"boom"})",
                  "error: invalid type: string \"boom\", expected struct ErrorBody"},
        CheckCase{"error_body_unknown_key", "error", R"({"type":"error","error":{"code":"c","message":"m","x":1}})",
                  "error: unknown field `x`, expected `code` or `message`"},
        // Problems are met in the object's member order.
        CheckCase{"first_bad_member_wins", "warning", R"({"message":1,"type":2})",
                  "error: invalid type: integer `1`, expected a string"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(EventCheck, IntegersBuiltFromSignedValuesAreAccepted) {
  // Producers build objects key by key from C++ values; a non-negative int is an integer.
  Json obj;
  obj["type"] = "transcription.done";
  obj["transcript"] = "t";
  obj["replaces_segment"] = "";
  // int{4} is stored from a signed type, unlike a 4 read from text in the table above. The check
  // has to go by the value and not by the signedness of the stored number, or events built in code
  // would be refused.
  obj["commit_index"] = int{4};
  obj["final"] = true;
  // The same rule for an optional field, with a wider signed type.
  obj["solid_end"] = int64_t{2};
  obj["preview_hypothesis_suffix"] = "";
  auto done = TranscriptionDoneEvent::try_from(obj);
  // Stops here on a refusal, because the lines below read the event through done->. The message is
  // built only when the assertion fails, so error() is not called on a good result.
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->commit_index, 4u);
  EXPECT_EQ(done->solid_end, 2u);
  // The key was never set, so the optional stays empty; it does not turn into a JSON null.
  EXPECT_FALSE(done->engine_meta.has_value());
}

}  // namespace
}  // namespace libkelvo_core::events
