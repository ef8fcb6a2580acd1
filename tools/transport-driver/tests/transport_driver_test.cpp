// The transport end to end: FakeApp and session-client drive the transport driver, a real
// process whose descriptors are pipes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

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
  std::vector<std::string> lines;      // standard output: one event per line
  std::vector<std::string> err_lines;  // standard error: messages, the summary, the transcript
};

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("kelvo-transport-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

std::vector<std::string> read_lines(std::FILE* f) {
  std::vector<std::string> lines;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// session-client with `args`, driving `helper` (a shell command line).
ClientRun run_client_with(const std::string& args, const std::string& helper) {
  const std::string err_path = temp_path("client-stderr.txt");
  std::string cmd = std::string(KELVO_SESSION_CLIENT_EXE) + " " + args + " -- " + helper + " 2>" + err_path;
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  ClientRun run{};
  run.lines = read_lines(p);
  int st = ::pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (std::FILE* err = std::fopen(err_path.c_str(), "r")) {
    run.err_lines = read_lines(err);
    std::fclose(err);
  }
  std::filesystem::remove(err_path);
  return run;
}

ClientRun run_client(const std::string& args, const std::string& driver_args = "") {
  return run_client_with(args, std::string(KELVO_TRANSPORT_DRIVER_EXE) + " " + driver_args);
}

std::vector<std::string> event_types(const ClientRun& run) {
  std::vector<std::string> types;
  for (const std::string& line : run.lines) {
    Json e = Json::parse(line);
    types.push_back(e["type"] == "response.done" ? e["response"]["command_type"].get<std::string>()
                                                 : e["type"].get<std::string>());
  }
  return types;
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

void write_wav(const std::string& path, size_t n_samples, uint32_t rate = 16000, uint16_t channels = 1) {
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  std::string data;
  for (size_t i = 0; i < n_samples * channels; ++i) data += le(static_cast<uint32_t>(i % 200), 2);
  std::string fmt =
      le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * 2 * channels, 4) + le(2 * channels, 2) + le(16, 2);
  std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + fmt + "data" + le(data.size(), 4) + data;
  std::ofstream(path, std::ios::binary) << "RIFF" << le(body.size(), 4) << body;
}

TEST(SessionClient, WavIsSentAsAppendsWithCommitsAndAFinalCommit) {
  const std::string wav = temp_path("speech.wav");
  write_wav(wav, 8000);  // 500 ms: five appends of 100 ms
  ClientRun run = run_client("--wav " + wav + " --append-ms 100 --commit-every 2 --final");
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> want = {
      "input_audio_buffer.append", "input_audio_buffer.append", "input_audio_buffer.commit",
      "input_audio_buffer.append", "input_audio_buffer.append", "input_audio_buffer.commit",
      "input_audio_buffer.append", "transcription.done", "input_audio_buffer.commit"};
  EXPECT_EQ(event_types(run), want);
  // 100 ms of 16 kHz 16-bit audio is 3200 bytes, 4268 Base64 characters, in a 4315-byte command.
  EXPECT_EQ(Json::parse(run.lines[0])["response"]["command_bytes"], 4315);
  std::filesystem::remove(wav);
}

// The recording is read before the helper starts: a file the client cannot stream fails the run
// with its reason, and no helper (no model load) is started.
TEST(SessionClient, RecordingItCannotStreamFailsBeforeTheHelperStarts) {
  const std::string marker = temp_path("helper-started");
  const std::string helper = "sh -c 'touch " + marker + "'";
  const std::string missing = temp_path("missing.wav");
  const std::string stereo = temp_path("stereo.wav");
  write_wav(stereo, 4410, 44100, 2);
  const std::string text = temp_path("notes.txt");
  std::ofstream(text) << "not a recording\n";
  struct Case {
    std::string file;
    std::string message;  // what the one line on standard error begins with
  };
  const std::string convert = "; a recording converts with: ffmpeg -i ";
  const std::vector<Case> cases = {
      {missing, "session-client: cannot open recording " + missing + ": "},
      {stereo, "session-client: " + stereo +
                   ": expected 16 kHz mono 16-bit PCM, got format 1, 44100 Hz, 2 channels, 16 bits" +
                   convert + stereo},
      {text, "session-client: " + text + ": not a WAV recording (no RIFF/WAVE header)" + convert + text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ClientRun run = run_client_with("--wav " + c.file + " --final", helper);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.lines.empty());
    ASSERT_EQ(run.err_lines.size(), 1u);
    EXPECT_TRUE(run.err_lines[0].starts_with(c.message)) << run.err_lines[0];
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // The same helper is started for a recording the client can stream.
  const std::string good = temp_path("good.wav");
  write_wav(good, 1600);
  run_client_with("--wav " + good, helper);
  EXPECT_TRUE(std::filesystem::exists(marker));
  for (const std::string& f : {marker, stereo, text, good}) std::filesystem::remove(f);
}

// A script that ends with its own final commit gets no second one from --final (the helper would
// refuse it as a duplicate and the client would wait for an answer that never comes as final).
TEST(SessionClient, FinalAddsNoSecondFinalToAScriptEndingWithOne) {
  const std::string script = temp_path("ends-final.jsonl");
  std::ofstream(script) << R"({"type":"input_audio_buffer.commit"})"
                        << "\n"
                        << R"({"type":"input_audio_buffer.commit","final":true})"
                        << "\n";
  ClientRun run = run_client("--script " + script + " --final", "--final-answer-delay-ms 200");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(event_types(run), (std::vector<std::string>{"input_audio_buffer.commit", "transcription.done",
                                                        "input_audio_buffer.commit"}));
  ASSERT_FALSE(run.err_lines.empty());
  EXPECT_TRUE(run.err_lines[run.err_lines.size() - 2].starts_with("commits=2 responses=2 "))
      << run.err_lines.back();
  std::filesystem::remove(script);
}

// Without --final the command pipe closes after the last command; a final commit whose answer
// the helper then drops fails the run with a warning that says what to do.
TEST(SessionClient, UnansweredFinalWithoutFinalFlagFailsWithAWarning) {
  const std::string script = temp_path("final.jsonl");
  std::ofstream(script) << R"({"type":"input_audio_buffer.commit","final":true})"
                        << "\n";
  ClientRun dropped = run_client("--script " + script, "--final-answer-delay-ms 2000");
  EXPECT_EQ(dropped.status, 2);
  EXPECT_TRUE(dropped.lines.empty());
  const std::string warning =
      "session-client: warning: 1 of 1 final commits got no answer: the helper drops jobs still queued when "
      "the "
      "command pipe closes; pass --final to wait for the answers";
  EXPECT_NE(std::find(dropped.err_lines.begin(), dropped.err_lines.end(), warning), dropped.err_lines.end());
  // With --final the client waits for the same answer.
  ClientRun waited = run_client("--script " + script + " --final", "--final-answer-delay-ms 200");
  EXPECT_EQ(waited.status, 0);
  EXPECT_EQ(event_types(waited),
            (std::vector<std::string>{"transcription.done", "input_audio_buffer.commit"}));
  EXPECT_EQ(std::find(waited.err_lines.begin(), waited.err_lines.end(), warning), waited.err_lines.end());
  std::filesystem::remove(script);
}

// The example script beside the client is a session the helper accepts from start to end, and
// the run ends with the final transcript as the last line on standard error.
TEST(SessionClient, ExampleScriptIsASessionTheHelperAccepts) {
  ClientRun run = run_client_with("--script " KELVO_SESSION_CLIENT_EXAMPLE " --final",
                                  std::string(KELVO_SESSION_TEST_HOST_EXE) + " transcription session");
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> types;
  size_t commits_answered = 0;
  for (const std::string& line : run.lines) {
    Json e = Json::parse(line);
    types.push_back(e["type"]);
    if (e["type"] == "response.done") ++commits_answered;
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(commits_answered, 3u);  // two commits and the final commit of the script
  EXPECT_EQ(std::count(types.begin(), types.end(), "activity.done"), 1);
  ASSERT_EQ(std::count(types.begin(), types.end(), "transcription.done"), 1);
  ASSERT_FALSE(run.err_lines.empty());
  EXPECT_TRUE(run.err_lines.back().starts_with("final transcript: ")) << run.err_lines.back();
}

}  // namespace
