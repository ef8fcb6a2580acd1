/*
 * Runs the pipe event sink on real pipes, with a fake application holding the far ends. Each test
 * gives the helper's event descriptor to a sink, emits events, and then checks either the frames
 * the application collected or the error text of the calls. The last test adds a command reader on
 * its own thread, so that data flows both ways.
 */
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "libkelvo_core/events/pipe_event_sink.h"
#include "libkelvo_pipe/command_reader.h"
#include "libkelvo_pipe/testing/fake_app.h"

namespace libkelvo_core::events {
namespace {

using kelvo::Json;
using libkelvo_pipe::testing::FakeApp;

TEST(EventPipeSink, EventsArriveAsTheirRecordsInOrder) {
  auto app = FakeApp::with_pipes().value();
  auto fds = app->take_helper_fds();
  ::close(fds.command_fd);
  auto sink = PipeEventSink::create(fds.event_fd).value();
  SharedEventSink shared(sink);  // producers hold the sink through a shared reference

  std::vector<Event> sent;
  sent.push_back(WarningEvent{"warning", "first"});
  ActivityPartialEvent partial;
  partial.spans = {{1, 2}};
  sent.push_back(partial);
  sent.push_back(refined_chunk::ChunkEvent(refined_chunk::ChunksInvalidated{"why"}));
  ResponseDoneEvent final_response;
  final_response.response = Json::parse(R"({"final":true})");
  sent.push_back(final_response);  // stop-terminal: returns once written
  for (const Event& e : sent) ASSERT_TRUE(shared.emit(e).ok());
  // The sink stays in scope, so it is closed by hand before the application waits for the end of
  // the stream.
  ASSERT_TRUE(sink->close().ok());

  auto received = app->wait_for_end();
  EXPECT_FALSE(app->stream_error().has_value());
  ASSERT_EQ(received.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    // Bodies are compared as text, so key order and the version in the envelope count as well.
    EXPECT_EQ(received[i].body, R"({"version":1,"type":"event","event":)" + event_json(sent[i]) + "}");
  }
}

TEST(EventPipeSink, ApplicationGoneFailsTheStopTerminalEmit) {
  auto app = FakeApp::with_pipes().value();
  auto fds = app->take_helper_fds();
  ::close(fds.command_fd);
  auto sink = PipeEventSink::create(fds.event_fd).value();
  // With no reader left, a write gives EPIPE (32) only if SIGPIPE does not end the process first.
  app->close_event_end();
  TranscriptionDoneEvent done;
  done.final = true;
  auto status = sink->emit(done);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(),
            "pipe event writer failed: write pipe event frame: Broken pipe (os error 32)");
  WarningEvent later;
  later.message = "x";
  // The first failure sticks: a later event gets the same text behind a "closed" prefix, and close
  // reports failure too.
  EXPECT_EQ(sink->emit(later).error().to_string(),
            "pipe event sink closed: pipe event writer failed: write pipe event frame: Broken pipe (os error 32)");
  EXPECT_FALSE(sink->close().ok());
}

// The reader and the sink wired together over real pipes: every command is answered by one
// event, as the session will do.
TEST(EventPipeSink, CommandsInEventsOutOverRealPipes) {
  auto app = FakeApp::with_pipes().value();
  auto fds = app->take_helper_fds();
  auto reader = libkelvo_pipe::CommandReader::create(fds.command_fd).value();
  auto sink = PipeEventSink::create(fds.event_fd).value();
  std::thread helper([&] {
    for (;;) {
      // Three outcomes: an error is reported as one event and ends the loop, an empty optional
      // ends it silently, a command is echoed as a warning.
      auto command = reader.read_command();
      if (!command.ok()) {
        ErrorEvent e;
        e.error = {"transport_error", "pipe command read failed: " + command.error().to_string()};
        (void)sink->emit(e);
        break;
      }
      if (!command->has_value()) break;
      WarningEvent w;
      w.message = kelvo::write_json_compact(**command);
      ASSERT_TRUE(sink->emit(w).ok());
    }
    (void)sink->close();
  });
  ASSERT_TRUE(app->send_command(Json::parse(R"({"type":"input_audio_buffer.commit","final":true})")).ok());
  ASSERT_TRUE(app->send_command(Json::parse(R"({"type":"session.update"})")).ok());
  // The bad frame also stops the helper, whose close then ends the event stream; hence two echoes
  // plus one error, three events.
  ASSERT_TRUE(app->send_garbage_frame().ok());
  auto events = app->wait_for_end();
  helper.join();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event["message"], R"({"type":"input_audio_buffer.commit","final":true})");
  EXPECT_EQ(events[1].event["message"], R"({"type":"session.update"})");
  EXPECT_EQ(events[2].event["type"], "error");
  EXPECT_EQ(events[2].event["error"]["message"],
            "pipe command read failed: invalid command frame JSON: expected value at line 1 column 1");
}

}  // namespace
}  // namespace libkelvo_core::events
