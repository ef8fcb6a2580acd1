// The real helper with both tiny models, driven by the example application (session-client), its
// event stream applied as the application applies it (AppStream) and checked after every event.
// The tiny models' words are random; what is checked is the protocol: one answer per commit,
// snapshots that replace the line shown, nothing between transcription.provisional and
// transcription.done, a done that replaces what is shown, and a final with draft text that says
// why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/base64.h"
#include "kelvo/json.h"
#include "libkelvo_core/session/testing/app_stream.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using libkelvo_core::session::testing::AppStream;

struct ProcessRun {
  int exit_status = -1;
  std::vector<kelvo::Json> events;
  std::string err;
  long commits = -1;  // from the client's summary line
};

std::string read_all(int fd) {
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Runs `args` with `env` added to this process's environment; standard output and error are
// read to their end on two threads (the events of a long recording fill a pipe).
ProcessRun run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const std::string& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessRun r;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  std::string out;
  std::thread reader([&] { out = read_all(out_pipe[0]); });
  r.err = read_all(err_pipe[0]);
  reader.join();
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream lines(out);
  // The client writes one event a line; the model writers say what they wrote.
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{")) continue;
    auto parsed = kelvo::read_json_strict(line);
    if (!parsed.ok()) {
      ADD_FAILURE() << "not an event line: " << line.substr(0, 200);
      continue;
    }
    r.events.push_back(std::move(parsed).value());
  }
  // The client's summary line (the helper's own summary lines say "commits=" too).
  const size_t at = r.err.rfind("\ncommits=");
  if (at != std::string::npos) r.commits = std::strtol(r.err.c_str() + at + 9, nullptr, 10);
  return r;
}

// 16 kHz mono 16-bit samples of the two spoken sentences, repeated to `seconds`.
std::vector<int16_t> speech(size_t seconds) {
  std::ifstream in(KELVO_TWO_UTTERANCES_WAV, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t data = bytes.find("data");
  EXPECT_NE(data, std::string::npos);
  std::vector<int16_t> once((bytes.size() - data - 8) / 2);
  std::memcpy(once.data(), bytes.data() + data + 8, once.size() * 2);
  std::vector<int16_t> out;
  while (out.size() < seconds * 16000) out.insert(out.end(), once.begin(), once.end());
  out.resize(seconds * 16000);
  return out;
}

void write_wav(const fs::path& path, const std::vector<int16_t>& pcm) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(bytes));
}

// Commands of one recording: appends of 100 ms, a commit after every fifth, a final commit.
// Returns the recording's commits.
uint64_t add_recording(std::vector<kelvo::Json>& commands, const std::vector<int16_t>& pcm) {
  uint64_t commits = 1;
  size_t appends = 0;
  for (size_t at = 0; at < pcm.size(); at += 1600) {
    const size_t n = std::min<size_t>(1600, pcm.size() - at);
    const std::string bytes(reinterpret_cast<const char*>(pcm.data() + at), n * 2);
    commands.push_back(kelvo::Json{{"type", "input_audio_buffer.append"}, {"audio", kelvo::base64_encode(bytes)}});
    if (++appends % 5 == 0) {
      commands.push_back(kelvo::Json{{"type", "input_audio_buffer.commit"}});
      ++commits;
    }
  }
  kelvo::Json final_commit{{"type", "input_audio_buffer.commit"}};
  final_commit["final"] = true;
  commands.push_back(final_commit);
  return commits;
}

void write_script(const fs::path& path, const std::vector<kelvo::Json>& commands) {
  std::ofstream out(path);
  for (const kelvo::Json& c : commands) out << kelvo::write_json_compact(c) << "\n";
}

class AppStreamHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("app-stream-" + std::to_string(getpid())));
    fs::create_directories(*root_);
    const fs::path both = *root_ / "both/kelvo/models", draft = *root_ / "draft/kelvo/models";
    ASSERT_EQ(run({KELVO_MAKE_TINY_DRAFT_EXE, (both / "model-4bit").string(), "--weight-scale", "8"}, {}).exit_status,
              0);
    ASSERT_EQ(run({KELVO_MAKE_TINY_DRAFT_EXE, (draft / "model-4bit").string(), "--weight-scale", "8"}, {}).exit_status,
              0);
    ASSERT_EQ(run({KELVO_MAKE_TINY_REFINED_EXE, (both / "model-6bit").string()}, {}).exit_status, 0);
    for (size_t seconds : {10, 30, 120}) {
      write_wav(*root_ / ("speech" + std::to_string(seconds) + ".wav"), speech(seconds));
    }
    std::vector<kelvo::Json> two;
    two_commits_ = new std::vector<uint64_t>{add_recording(two, speech(10)), add_recording(two, speech(12))};
    write_script(*root_ / "two_recordings.jsonl", two);
    std::vector<kelvo::Json> tentative{kelvo::Json::parse(
        R"({"type":"session.update","session":{"accepts_tentative_tier":true}})")};
    add_recording(tentative, speech(16));
    write_script(*root_ / "tentative.jsonl", tentative);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
    delete two_commits_;
  }

  // Runs the client over the helper with the models of `models` ("both" or "draft").
  static ProcessRun session(const std::string& models, std::vector<std::string> client_args,
                     std::vector<std::string> env = {}) {
    std::vector<std::string> args{KELVO_SESSION_CLIENT_EXE};
    args.insert(args.end(), client_args.begin(), client_args.end());
    for (const char* a : {"--final", "--", ORVIK_HELPER_EXE, "transcription", "session"}) args.emplace_back(a);
    env.push_back("XDG_DATA_HOME=" + (*root_ / models).string());
    env.push_back("KELVO_REFINE_LANGUAGE=en");
    return run(args, env);
  }
  static std::string file(const std::string& name) { return (*root_ / name).string(); }

  static fs::path* root_;
  // The commits of each recording of two_recordings.jsonl.
  static std::vector<uint64_t>* two_commits_;
};

fs::path* AppStreamHelper::root_ = nullptr;
std::vector<uint64_t>* AppStreamHelper::two_commits_ = nullptr;

struct Scenario {
  std::string name;
  std::string models;
  std::vector<std::string> client_args;
  std::vector<std::string> env;
  size_t recordings;
};

// Every scenario as the application sees it: no rule broken at any event.
TEST_F(AppStreamHelper, EveryScenarioKeepsTheApplicationsRules) {
  const std::vector<Scenario> rows = {
      {"draft only", "draft", {"--wav", file("speech10.wav")}, {}, 1},
      {"both tiny models", "both", {"--wav", file("speech10.wav")}, {}, 1},
      {"the stop past its bound, no chunk read", "both", {"--wav", file("speech10.wav")},
       {"KELVO_REFINE_STOP_BOUND_MS=0"}, 1},
      {"the stop past its bound after a chunk read while speaking", "both",
       {"--wav", file("speech30.wav"), "--append-ms", "80", "--commit-every", "3", "--realtime"},
       {"KELVO_REFINE_STOP_BOUND_MS=0"}, 1},
      {"pauses with the tentative tier", "both", {"--script", file("tentative.jsonl")}, {}, 1},
      {"120 s as fast as read", "both", {"--wav", file("speech120.wav")}, {}, 1},
      {"two recordings in one session", "both", {"--script", file("two_recordings.jsonl")}, {}, 2},
  };
  for (const Scenario& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessRun r = session(row.models, row.client_args, row.env);
    EXPECT_EQ(r.exit_status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    AppStream app;
    if (row.recordings == 2) app.set_commits_per_recording(*two_commits_);
    app.apply_all(r.events);
    app.finish(r.commits >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(r.commits)) : std::nullopt);
    EXPECT_TRUE(app.violations().empty()) << app.report();
    ASSERT_EQ(app.recordings().size(), row.recordings);
    for (const auto& rec : app.recordings()) {
      const kelvo::Json& meta = rec.done["engine_meta"];
      const std::string reason = meta["cohFallbackReason"];
      if (row.models == "draft") {
        EXPECT_EQ(meta["finalAuthor"], "refine");
        EXPECT_NE(reason, "none");
      }
      if (row.env == std::vector<std::string>{"KELVO_REFINE_STOP_BOUND_MS=0"}) {
        // Past the bound the draft finishes the text, and the final says so.
        EXPECT_EQ(reason, "stop_reading_over_bound");
        EXPECT_EQ(meta["refineStopReason"], "predicted_over_bound");
        // Refined chunks in the text keep their solid_end; a whole-draft text invalidates the pass.
        EXPECT_NE(rec.done.contains("solid_end"), rec.chunks_invalidated);
        if (meta["chunksReadBeforeStop"].get<uint64_t>() == 0) {
          EXPECT_TRUE(rec.chunks_invalidated);
        }
      }
      if (row.name == "the stop past its bound after a chunk read while speaking") {
        EXPECT_GE(meta["chunksReadBeforeStop"].get<uint64_t>(), 1u);
      }
    }
  }
}

}  // namespace
