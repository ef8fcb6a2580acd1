#include "libkelvo_core/session/responses.h"

#include <gtest/gtest.h>

#include "libkelvo_core/events/pipe_event_sink.h"

namespace libkelvo_core::session {
namespace {

// Captures the events as they are, to ask the pipe sink which queue class each would take.
class CapturingSink final : public events::EventSink {
 public:
  kelvo::Status emit(events::Event event) override {
    events.push_back(std::move(event));
    return kelvo::ok_status();
  }
  std::vector<events::Event> events;
};

// A refused final is the last answer of its recording: it must travel in the stop-terminal
// class like the worker's final answer; every other dropped answer is ordinary.
TEST(SessionResponses, CancelledFinalIsStopTerminal) {
  struct Row {
    const char* reason;
    bool final;
    libkelvo_pipe::FrameClass expected;
  };
  for (const Row& r : {Row{"final_queue_full", true, libkelvo_pipe::FrameClass::kStopTerminal},
                       Row{"duplicate_final_ignored", false, libkelvo_pipe::FrameClass::kOrdinary},
                       Row{"coalesced", false, libkelvo_pipe::FrameClass::kOrdinary},
                       Row{"queue_full", false, libkelvo_pipe::FrameClass::kOrdinary}}) {
    CapturingSink sink;
    DraftDecodeJob job;
    job.final = r.final;
    job.commit_index = 4;
    job.audio_samples_total = 320;
    ASSERT_TRUE(send_dropped_decode_response(sink, "model-4bit", job, r.reason, r.final).ok());
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(events::frame_class_of(sink.events[0]), r.expected) << r.reason;
    const auto& response = std::get<events::ResponseDoneEvent>(sink.events[0]).response;
    EXPECT_EQ(response["status"], r.final ? "cancelled" : "completed");
    EXPECT_EQ(response["final"], r.final);
    EXPECT_EQ(response["session_debug"]["dropReason"], r.reason);
  }
}

TEST(SessionResponses, OutboundErrorAndWarningRecords) {
  CapturingSink sink;
  ASSERT_TRUE(send_outbound_error(sink, "server_error", "failed processing client event: x").ok());
  ASSERT_TRUE(send_warning(sink, "unsupported event type: y").ok());
  EXPECT_EQ(events::event_json(sink.events[0]),
            R"({"type":"error","error":{"code":"server_error","message":"failed processing client event: x"}})");
  EXPECT_EQ(events::event_json(sink.events[1]), R"({"type":"warning","message":"unsupported event type: y"})");
}

}  // namespace
}  // namespace libkelvo_core::session
