// The transport end to end: FakeApp and session-client drive the transport driver, a real
// process whose descriptors are pipes.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libkelvo_pipe/testing/fake_app.h"

namespace {

using kelvo::Json;
using libkelvo_pipe::testing::FakeApp;
using libkelvo_pipe::testing::FakeAppOptions;

std::unique_ptr<FakeApp> spawn_driver(FakeAppOptions options = {}) {
  auto app = FakeApp::spawn({KELVO_TRANSPORT_DRIVER_EXE, "--command-fd", "{command_fd}", "--event-fd", "{event_fd}"},
                            std::move(options));
  EXPECT_TRUE(app.ok()) << app.error().to_string();
  return std::move(app).value();
}

TEST(TransportDriver, AnswersEveryCommandAndEndsCleanly) {
  FakeAppOptions options;
  options.child_command_fd = 7;  // any descriptors the application chooses
  options.child_event_fd = 5;
  auto app = spawn_driver(options);
  ASSERT_TRUE(app->send_command(Json{{"type", "session.update"}}).ok());
  ASSERT_TRUE(app->send_command(Json{{"type", "input_audio_buffer.append"}, {"audio", "AAAA"}}).ok());
  ASSERT_TRUE(app->send_command(Json{{"type", "input_audio_buffer.commit"}, {"final", true}}).ok());
  app->close_command_end();
  auto events = app->wait_for_end();
  ASSERT_EQ(app->wait_exit().value(), 0);
  EXPECT_FALSE(app->stream_error().has_value());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].body,
            R"({"version":1,"type":"event","event":{"type":"response.done","response":{"command_index":1,"command_type":"session.update","command_bytes":25,"final":false}}})");
  EXPECT_EQ(events[1].event["response"]["command_type"], "input_audio_buffer.append");
  EXPECT_EQ(events[2].body,
            R"({"version":1,"type":"event","event":{"type":"transcription.done","transcript":"","replaces_segment":"","commit_index":3,"final":true,"preview_hypothesis_suffix":""}})");
  EXPECT_EQ(events[3].event["response"]["final"], true);
}

TEST(TransportDriver, TransportFaultsEndWithATransportErrorAndStatusOne) {
  struct Case {
    const char* name;
    std::function<kelvo::Status(FakeApp&)> fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"garbage", [](FakeApp& a) { return a.send_garbage_frame(); },
       "pipe command read failed: invalid command frame JSON: expected value at line 1 column 1"},
      {"oversized", [](FakeApp& a) { return a.send_oversized_length(); },
       "pipe command read failed: pipe frame exceeds size limit"},
      {"truncated", [](FakeApp& a) { return a.send_raw(std::string("\x10\x00", 2)); },
       "pipe command read failed: truncated pipe frame length"},
      {"wrong_version", [](FakeApp& a) { return a.send_body(R"({"version":2,"type":"command","command":{}})"); },
       "pipe command read failed: unsupported pipe protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = spawn_driver();
    ASSERT_TRUE(app->send_command(Json{{"type", "session.update"}}).ok());
    ASSERT_TRUE(c.fault(*app).ok());
    app->close_command_end();
    auto events = app->wait_for_end();
    EXPECT_EQ(app->wait_exit().value(), 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, (Json{{"type", "error"}, {"error", {{"code", "transport_error"}, {"message", c.message}}}}));
  }
}

TEST(TransportDriver, ApplicationClosingItsEventEndFailsTheHelperWithoutASignal) {
  auto app = spawn_driver();
  ASSERT_TRUE(app->send_command(Json{{"type", "session.update"}}).ok());
  ASSERT_EQ(app->wait_for_events(1).size(), 1u);
  app->close_event_end();
  ASSERT_TRUE(app->send_command(Json{{"type", "input_audio_buffer.commit"}, {"final", true}}).ok());
  app->close_command_end();
  // Status 1 from the failed stop-terminal emit, not 128 + SIGPIPE.
  EXPECT_EQ(app->wait_exit().value(), 1);
}

struct ClientRun {
  int status;
  std::vector<std::string> lines;
};

ClientRun run_client(const std::string& args, const std::string& driver_args = "") {
  std::string cmd = std::string(KELVO_SESSION_CLIENT_EXE) + " " + args + " -- " + KELVO_TRANSPORT_DRIVER_EXE +
                    " " + driver_args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  ClientRun run{};
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    run.lines.push_back(line);
  }
  int st = ::pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("kelvo-transport-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

TEST(SessionClient, ScriptCommandsPrintOneEventLineEach) {
  const std::string script = temp_path("cmds.jsonl");
  std::ofstream(script) << "# a session\n"
                        << R"({"type":"session.update","session":{"mode":"live"}})" << "\n\n"
                        << R"({"type":"input_audio_buffer.commit","final":true})" << "\n";
  ClientRun ok = run_client("--script " + script);
  EXPECT_EQ(ok.status, 0);
  ASSERT_EQ(ok.lines.size(), 3u);
  EXPECT_EQ(ok.lines[0],
            R"({"type":"response.done","response":{"command_index":1,"command_type":"session.update","command_bytes":51,"final":false}})");
  EXPECT_EQ(ok.lines[1],
            R"({"type":"transcription.done","transcript":"","replaces_segment":"","commit_index":2,"final":true,"preview_hypothesis_suffix":""})");
  EXPECT_EQ(ok.lines[2],
            R"({"type":"response.done","response":{"command_index":2,"command_type":"input_audio_buffer.commit","command_bytes":49,"final":true}})");

  ClientRun garbage = run_client("--script " + script + " --garbage-frame");
  EXPECT_EQ(garbage.status, 1);
  ASSERT_EQ(garbage.lines.size(), 4u);
  EXPECT_EQ(garbage.lines[3],
            R"({"type":"error","error":{"code":"transport_error","message":"pipe command read failed: invalid command frame JSON: expected value at line 1 column 1"}})");

  // Faults of the application's own ends.
  ClientRun gone = run_client("--script " + script + " --close-events-early");
  EXPECT_EQ(gone.status, 1);  // the helper's first write fails with a broken pipe
  EXPECT_TRUE(gone.lines.empty());
  ClientRun short_script = run_client("--script " + script + " --close-commands-after 1");
  EXPECT_EQ(short_script.status, 0);
  ASSERT_EQ(short_script.lines.size(), 1u);
  EXPECT_EQ(short_script.lines[0], ok.lines[0]);
  std::filesystem::remove(script);
}

// Script lines are outside input: a `type` or `final` of another JSON type is a command like any
// other, sent as written, never a crash of the client.
TEST(SessionClient, ScriptLinesOfAnyShapeAreSent) {
  const std::string script = temp_path("odd.jsonl");
  std::ofstream(script) << R"({"type":5})" << "\n"
                        << R"({"type":["input_audio_buffer.commit"]})" << "\n"
                        << R"({"type":"input_audio_buffer.commit","final":"yes"})" << "\n"
                        << R"([1,2])" << "\n";
  ClientRun run = run_client("--script " + script);
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> types;
  for (const std::string& line : run.lines) types.push_back(Json::parse(line)["response"]["command_type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"", "", "input_audio_buffer.commit", ""}));
  std::filesystem::remove(script);
}

// With --final the client waits for the answer of every recording's final commit, not only the
// first: a helper drops what is still queued when the command stream ends.
TEST(SessionClient, FinalWaitsForEveryRecordingsAnswer) {
  const std::string script = temp_path("two.jsonl");
  std::ofstream(script) << R"({"type":"input_audio_buffer.commit","final":true})" << "\n"
                        << R"({"type":"input_audio_buffer.commit"})" << "\n";
  ClientRun run = run_client("--script " + script + " --final", "--final-answer-delay-ms 200");
  EXPECT_EQ(run.status, 0);
  std::vector<uint64_t> final_answers;
  for (const std::string& line : run.lines) {
    Json e = Json::parse(line);
    if (e["type"] == "response.done" && e["response"]["final"] == true) final_answers.push_back(e["response"]["command_index"]);
  }
  EXPECT_EQ(final_answers, (std::vector<uint64_t>{1, 3}));
  std::filesystem::remove(script);
}

void write_wav(const std::string& path, size_t n_samples) {
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  std::string data;
  for (size_t i = 0; i < n_samples; ++i) data += le(static_cast<uint32_t>(i % 200), 2);
  std::string fmt = le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2);
  std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + fmt + "data" + le(data.size(), 4) + data;
  std::ofstream(path, std::ios::binary) << "RIFF" << le(body.size(), 4) << body;
}

TEST(SessionClient, WavIsSentAsAppendsWithCommitsAndAFinalCommit) {
  const std::string wav = temp_path("speech.wav");
  write_wav(wav, 8000);  // 500 ms: five appends of 100 ms
  ClientRun run = run_client("--wav " + wav + " --append-ms 100 --commit-every 2 --final");
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> types;
  for (const std::string& line : run.lines) {
    Json e = Json::parse(line);
    types.push_back(e["type"] == "response.done" ? e["response"]["command_type"].get<std::string>()
                                                 : e["type"].get<std::string>());
  }
  const std::vector<std::string> want = {
      "input_audio_buffer.append", "input_audio_buffer.append", "input_audio_buffer.commit",
      "input_audio_buffer.append", "input_audio_buffer.append", "input_audio_buffer.commit",
      "input_audio_buffer.append", "transcription.done", "input_audio_buffer.commit"};
  EXPECT_EQ(types, want);
  // 100 ms of 16 kHz 16-bit audio is 3200 bytes, 4268 Base64 characters, in a 4315-byte command.
  EXPECT_EQ(Json::parse(run.lines[0])["response"]["command_bytes"], 4315);
  std::filesystem::remove(wav);
}

}  // namespace
