/*
 * Fixes the exact bytes that events take on the pipe. golden_cases() pairs events with their
 * compact JSON and their frame class, and the main test runs each pair through event_json,
 * encode_event_frame and frame_class_of. A frame is a four-byte length, low byte first, followed
 * by an envelope with the record inside. Two further tests pin one frame byte by byte and the size
 * limit at its boundary. Readers of the pipe depend on these bytes, so a changed expectation here
 * means a changed format.
 */
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "libkelvo_core/events/pipe_event_sink.h"
#include "libkelvo_pipe/frame.h"

namespace libkelvo_core::events {
namespace {

using kelvo::Json;
using libkelvo_pipe::FrameClass;
using namespace refined_chunk;

struct GoldenCase {
  const char* name;
  // A variant, so the concrete event structs below convert to it when a case is added.
  Event event;
  std::string record;  // the exact compact JSON of the record
  FrameClass frame_class;
};

// Fields that a block does not set show their defaults in the expected text, so these cases fix
// the defaults as well as the format. push_back stores a copy of the event, which is why some
// blocks change the same variable and add it again.
std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  {
    SessionUpdatedEvent e;
    e.session = Json::parse(R"({"model":"m","mode":"live","setup_issues":[]})");
    cases.push_back({"session_updated", e,
                     R"({"type":"session.updated","protocol_version":1,"session":{"model":"m","mode":"live","setup_issues":[]}})",
                     FrameClass::kOrdinary});
  }
  {
    TranscriptionDeltaEvent e;
    e.delta = "Hello";
    e.commit_index = 3;
    e.n_decodable_tokens = 12;
    e.solid_end = 5;
    e.preview_hypothesis_suffix = " wor";
    e.tentative_end = 9;
    e.reread_seq = 0;  // present: written as 0
    cases.push_back({"delta_all_keys", e,
                     R"({"type":"transcription.delta","delta":"Hello","commit_index":3,"final":false,"n_decodable_tokens":12,"solid_end":5,"preview_hypothesis_suffix":" wor","tentative_end":9,"reread_seq":0})",
                     FrameClass::kOrdinary});
  }
  {
    TranscriptionDeltaEvent e;
    e.delta = "";
    e.commit_index = 1;
    e.final = true;
    e.n_decodable_tokens = 1;
    // Set without solid_end to show that the optional keys are written independently: the absent
    // one is left out and this one still appears.
    e.tentative_end = 4;
    cases.push_back({"delta_tentative_without_solid", e,
                     R"({"type":"transcription.delta","delta":"","commit_index":1,"final":true,"n_decodable_tokens":1,"preview_hypothesis_suffix":"","tentative_end":4})",
                     FrameClass::kOrdinary});
  }
  {
    TranscriptionSnapshotEvent e;
    e.replaces = "draft";
    e.revised_transcript = "x";
    // The largest uint64_t. It has to be written as an integer, since a double cannot hold it
    // exactly.
    e.commit_index = 18446744073709551615ull;
    cases.push_back({"snapshot_no_optional", e,
                     R"({"type":"transcription.snapshot","replaces":"draft","revised_transcript":"x","commit_index":18446744073709551615,"final":false,"n_decodable_tokens":0,"preview_hypothesis_suffix":""})",
                     FrameClass::kOrdinary});
  }
  {
    TranscriptionSnapshotEvent e;
    e.replaces = "tentative";
    e.revised_transcript = "Hi there";
    e.commit_index = 7;
    e.final = false;
    e.n_decodable_tokens = 40;
    e.solid_end = 2;
    e.preview_hypothesis_suffix = "!";
    e.tentative_end = 8;
    e.reread_seq = 4294967295u;
    e.pause_event_id = "p-3";
    e.trigger_at_rec_ms = 1000;
    e.emit_at_rec_ms = 1200;
    e.emit_host_ms = 99;
    cases.push_back({"snapshot_all_keys", e,
                     R"({"type":"transcription.snapshot","replaces":"tentative","revised_transcript":"Hi there","commit_index":7,"final":false,"n_decodable_tokens":40,"solid_end":2,"preview_hypothesis_suffix":"!","tentative_end":8,"reread_seq":4294967295,"pause_event_id":"p-3","trigger_at_rec_ms":1000,"emit_at_rec_ms":1200,"emit_host_ms":99})",
                     FrameClass::kOrdinary});
  }
  {
    TranscriptionProvisionalEvent e;
    e.provisional_transcript = "so far";
    e.replaces_segment = "draft";
    e.commit_index = 2;
    e.provisional = true;
    e.revision = "r1";
    e.solid_end = 3;
    cases.push_back({"provisional", e,
                     R"({"type":"transcription.provisional","provisional_transcript":"so far","replaces_segment":"draft","commit_index":2,"final":false,"provisional":true,"authoritative":false,"revision":"r1","solid_end":3,"preview_hypothesis_suffix":""})",
                     FrameClass::kOrdinary});
  }
  // An empty list is still written, as "spans":[], and so is a window start of 0.
  cases.push_back({"activity_partial_no_spans", ActivityPartialEvent{}, R"({"type":"activity.partial","window_start_ms":0,"spans":[]})",
                   FrameClass::kActivityPartial});
  {
    ActivityPartialEvent e;
    e.window_start_ms = 2000;
    e.spans = {{2100, 2500}, {2600, 3000}};
    cases.push_back({"activity_partial_spans", e,
                     R"({"type":"activity.partial","window_start_ms":2000,"spans":[{"start_ms":2100,"end_ms":2500},{"start_ms":2600,"end_ms":3000}]})",
                     FrameClass::kActivityPartial});
  }
  {
    ActivityDoneEvent e;
    e.spans = {{0, 10}};
    // Small, yet expected as 0.000015 and not as 1.5e-5. The 1e-7 in the chunk cases below does
    // use an exponent, so the two together bracket the point where the notation changes.
    e.rtf = 0.000015;
    e.complete = true;
    cases.push_back({"activity_done", e,
                     R"({"type":"activity.done","spans":[{"start_ms":0,"end_ms":10}],"rtf":0.000015,"complete":true})",
                     FrameClass::kActivityDone});
  }
  {
    ActivityDoneEvent e;
    // JSON has no NaN or infinity, so both are written as null. The key itself stays, unlike an
    // unset optional.
    e.rtf = std::numeric_limits<double>::quiet_NaN();
    cases.push_back({"activity_done_nan", e, R"({"type":"activity.done","spans":[],"rtf":null,"complete":false})",
                     FrameClass::kActivityDone});
    e.rtf = std::numeric_limits<double>::infinity();
    cases.push_back({"activity_done_inf", e, R"({"type":"activity.done","spans":[],"rtf":null,"complete":false})",
                     FrameClass::kActivityDone});
    // Zero keeps its decimal point, 0.0, so the field still reads as a floating point number.
    e.rtf = 0.0;
    cases.push_back({"activity_done_zero", e, R"({"type":"activity.done","spans":[],"rtf":0.0,"complete":false})",
                     FrameClass::kActivityDone});
  }
  {
    TranscriptionDoneEvent e;
    e.transcript = "Hello world.";
    e.replaces_segment = "draft";
    e.commit_index = 9;
    e.final = true;
    e.engine_meta = Json::parse(R"({"variant":"4bit","rtf":0.5})");
    cases.push_back({"transcription_done", e,
                     R"({"type":"transcription.done","transcript":"Hello world.","replaces_segment":"draft","commit_index":9,"final":true,"preview_hypothesis_suffix":"","engine_meta":{"variant":"4bit","rtf":0.5}})",
                     FrameClass::kStopTerminal});
  }
  {
    TranscriptionDoneEvent e;
    // A present zero is written, while the unset engine_meta leaves no key behind.
    e.solid_end = 0;
    cases.push_back({"transcription_done_no_meta", e,
                     R"({"type":"transcription.done","transcript":"","replaces_segment":"","commit_index":0,"final":false,"solid_end":0,"preview_hypothesis_suffix":""})",
                     FrameClass::kStopTerminal});
  }
  {
    ResponseDoneEvent e;
    // z stays ahead of a, so the payload keeps the key order it was given. The class of this event
    // depends on its content: final is false here, which makes it ordinary.
    e.response = Json::parse(R"({"z":1,"final":false,"a":[1.5,-2,1e-7]})");
    cases.push_back({"response_done_not_final", e,
                     R"({"type":"response.done","response":{"z":1,"final":false,"a":[1.5,-2,1e-7]}})",
                     FrameClass::kOrdinary});
    e.response = Json::parse(R"({"commit_index":4,"final":true})");
    cases.push_back({"response_done_final", e, R"({"type":"response.done","response":{"commit_index":4,"final":true}})",
                     FrameClass::kStopTerminal});
    // The string "true" does not count; the frame is a stop terminal when final is the boolean
    // true at the top level of the response object.
    e.response = Json::parse(R"({"final":"true"})");
    cases.push_back({"response_done_final_text_is_not_final", e,
                     R"({"type":"response.done","response":{"final":"true"}})", FrameClass::kOrdinary});
    // The response is an array, so the final inside its element is not looked at.
    e.response = Json::parse(R"([{"final":true}])");
    cases.push_back({"response_done_not_object", e, R"({"type":"response.done","response":[{"final":true}]})",
                     FrameClass::kOrdinary});
  }
  {
    ErrorEvent e;
    e.error = {"server_error", "decode failed"};
    cases.push_back({"error", e, R"({"type":"error","error":{"code":"server_error","message":"decode failed"}})",
                     FrameClass::kOrdinary});
  }
  {
    WarningEvent e;
    e.message = std::string("q\"b\\s\nl\x01u/\x7f\t\b\f\r é");
    cases.push_back({"warning_escapes", e,
                     "{\"type\":\"warning\",\"message\":\"q\\\"b\\\\s\\nl\\u0001u/\x7f\\t\\b\\f\\r é\"}",
                     FrameClass::kOrdinary});
  }
  {
    // Unlike the optional keys of the events above, an unset seam_from_byte is written as null, so
    // the key is present with and without a seam.
    ChunkFinalized c;
    c.chunk_idx = 2;
    c.audio_start_s = 3.0;
    c.audio_end_s = 1e-7;
    c.text = "chunk text";
    c.forced_cut = true;
    cases.push_back({"chunk_finalized_no_seam", ChunkEvent(c),
                     R"({"type":"chunk.finalized","chunk_idx":2,"audio_start_s":3.0,"audio_end_s":1e-7,"text":"chunk text","forced_cut":true,"seam_open":false,"seam_from_byte":null})",
                     FrameClass::kCertified});
    c.seam_open = true;
    c.seam_from_byte = 6;
    // A large value gets an exponent with an explicit plus sign, 1.5e+16.
    c.audio_end_s = 1.5e16;
    cases.push_back({"chunk_finalized_seam", ChunkEvent(c),
                     R"({"type":"chunk.finalized","chunk_idx":2,"audio_start_s":3.0,"audio_end_s":1.5e+16,"text":"chunk text","forced_cut":true,"seam_open":true,"seam_from_byte":6})",
                     FrameClass::kCertified});
  }
  cases.push_back({"chunk_seam_revision", ChunkEvent(ChunkSeamRevision{1, 255, "tail", 12, "new tail"}),
                   R"({"type":"chunk.seam_revision","revises_chunk_idx":1,"frozen_tail_word_count":255,"revised_tail_text":"tail","replace_from_byte":12,"replacement_text":"new tail"})",
                   FrameClass::kCertified});
  cases.push_back({"chunks_invalidated", ChunkEvent(ChunksInvalidated{"refined pass failed"}),
                   R"({"type":"chunks.invalidated","reason":"refined pass failed"})", FrameClass::kCertified});
  cases.push_back({"chunks_merged", ChunkEvent(ChunksMerged{4, "merged", 0, "m"}),
                   R"({"type":"chunks.merged","chunk_idx":4,"merged_text":"merged","replace_from_byte":0,"replacement_text":"m"})",
                   FrameClass::kCertified});
  return cases;
}

// Builds the expected length prefix, low byte first, without relying on the byte order of the
// machine. For 300, which is 0x12C, the bytes are 2C 01 00 00.
std::string le32(size_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

TEST(EventRecordJson, GoldenFramesForEveryRecordKind) {
  // Collects the variant index of the cases, so that a new Event alternative without a golden case
  // fails the check after the loop. The four chunk records are all wrapped in ChunkEvent and share
  // one index; a further chunk kind has to be added by hand.
  std::set<size_t> kinds_seen;
  for (const GoldenCase& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    kinds_seen.insert(c.event.index());
    EXPECT_EQ(event_json(c.event), c.record);
    const std::string body = R"({"version":1,"type":"event","event":)" + c.record + "}";
    auto frame = encode_event_frame(c.event);
    ASSERT_TRUE(frame.ok());
    // The prefix counts the body alone and not its own four bytes.
    EXPECT_EQ(*frame, le32(body.size()) + body);
    EXPECT_EQ(frame_class_of(c.event), c.frame_class);
    // Every record is one JSON object whose first key is its event name.
    Json parsed = Json::parse(c.record);
    EXPECT_EQ(parsed.begin().key(), "type");
    EXPECT_EQ(parsed["type"], event_type_name(c.event));
  }
  EXPECT_EQ(kinds_seen.size(), std::variant_size_v<Event>);
}

TEST(EventRecordJson, WarningFrameMatchesTheDocumentedBytes) {
  WarningEvent w;
  w.message = "hi";
  auto frame = encode_event_frame(w);
  ASSERT_TRUE(frame.ok());
  // 0x46 is 70, the length of the body on the next line. The explicit 4 is needed because the
  // literal contains zero bytes, at the first of which std::string would otherwise stop.
  EXPECT_EQ(*frame, std::string("\x46\x00\x00\x00", 4) +
                        R"({"version":1,"type":"event","event":{"type":"warning","message":"hi"}})");
}

TEST(EventRecordJson, OversizedRecordIsRefusedBeforeQueueing) {
  WarningEvent w;
  // The size of the body around an empty message. The filler x needs no escaping, so one character
  // adds exactly one byte.
  const size_t overhead = std::string(R"({"version":1,"type":"event","event":{"type":"warning","message":""}})").size();
  // Brings the body to exactly kMaxFrameBody, which is still accepted; the single x added below
  // takes it one byte over. The limit therefore applies to the body without the length prefix.
  w.message = std::string(libkelvo_pipe::kMaxFrameBody - overhead, 'x');
  EXPECT_TRUE(encode_event_frame(w).ok());
  w.message.push_back('x');
  auto frame = encode_event_frame(w);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().to_string(), "pipe frame exceeds size limit");
}

}  // namespace
}  // namespace libkelvo_core::events
