// Runs the built executable as a process: exit status, standard error and standard output.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "orvik_helper/dispatch.h"

extern char** environ;

namespace orvik_helper {
namespace {

struct ProcessResult {
  int exit_status = -1;
  std::string out, err;
  long max_rss_kib = 0;  // the child's peak resident memory
};

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// `closed_stderr`: standard error is a pipe whose reader has already gone. `inherited`: the
// child sees each of these descriptors of this process at the number paired with it.
ProcessResult run_helper(std::vector<std::string> args, bool closed_stderr = false,
                         const std::vector<std::pair<int, int>>& inherited = {}) {
  args.insert(args.begin(), ORVIK_HELPER_EXE);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Sources moved above the child's numbers first, so that no dup2 overwrites a later source
  // and none is a no-op that would leave close-on-exec set.
  // The child's 3 and 4 are what the test says, not what this process inherited.
  posix_spawn_file_actions_addclose(&actions, 3);
  posix_spawn_file_actions_addclose(&actions, 4);
  std::vector<int> sources;
  for (const auto& [fd, child_fd] : inherited) {
    sources.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
    posix_spawn_file_actions_adddup2(&actions, sources.back(), child_fd);
  }
  if (closed_stderr) close(err_pipe[0]);
  // The child starts with the default SIGPIPE action whatever this process inherited.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int fd : sources) close(fd);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    close(out_pipe[0]);
    if (!closed_stderr) close(err_pipe[0]);
    return result;
  }
  // The outputs are a few hundred bytes, well inside a pipe's buffer.
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  result.out = read_all(out_pipe[0]);
  close(out_pipe[0]);
  if (!closed_stderr) {
    result.err = read_all(err_pipe[0]);
    close(err_pipe[0]);
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.max_rss_kib = usage.ru_maxrss;
  return result;
}

TEST(CliExecutable, NoArgumentsPrintsUnknownCommandWithUsage) {
  ProcessResult r = run_helper({});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "error: unknown command\n" + std::string(usage_text()) + "\n");
  EXPECT_EQ(r.out, "");
}

TEST(CliExecutable, UnknownKindExitsOne) {
  ProcessResult r = run_helper({"transcription", "model", "download", "--kind", "Refined"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "error: unknown --kind 'Refined' (the kinds are draft and refined)\n");
}

// Writing the error report into a pipe nobody reads fails with EPIPE instead of killing the
// process, so the exit status is still the command's.
TEST(CliExecutable, BrokenPipeDoesNotKillTheProcess) {
  ProcessResult r = run_helper({"transcription"}, /*closed_stderr=*/true);
  EXPECT_EQ(r.exit_status, 1);
}

// The first command a user runs end to end on real audio: a recording of two sentences with
// silence between them gives two speech spans and the report line on standard output.
TEST(CliExecutable, ActivityReportsTheSpeechSpansOfARecording) {
  ProcessResult r = run_helper({"transcription", "activity", KELVO_TWO_UTTERANCES_WAV});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string prefix =
      R"({"sample_rate":16000,"duration_ms":8075,"spans":[{"start_ms":544,"end_ms":3520},{"start_ms":5024,"end_ms":7680}],"rtf":)";
  EXPECT_EQ(r.out.substr(0, prefix.size()), prefix);
  EXPECT_EQ(r.out.back(), '\n');

  ProcessResult missing = run_helper({"transcription", "activity", "/nonexistent/a.wav"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("error: failed opening audio file /nonexistent/a.wav", 0), 0u) << missing.err;

  // A file that is not audio: the file and what it is come before FFmpeg's words.
  const std::string text =
      std::filesystem::temp_directory_path() / ("orvik-notes-" + std::to_string(getpid()) + ".txt");
  std::FILE* f = std::fopen(text.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("meeting notes, not a recording\n", f);
  std::fclose(f);
  ProcessResult not_audio = run_helper({"transcription", "activity", text});
  std::filesystem::remove(text);
  EXPECT_EQ(not_audio.exit_status, 1);
  EXPECT_EQ(not_audio.out, "");
  EXPECT_EQ(not_audio.err,
            "error: failed probing audio file " + text +
                ": not an audio file this helper can read: Invalid data found when processing input\n");
}

// A WAV header for `n_samples` of 16 kHz mono 16-bit audio, the data left as a hole of zeros:
// a long recording that takes no disk.
std::string write_sparse_silence_wav(const std::filesystem::path& path, uint32_t n_samples) {
  const uint32_t data_bytes = n_samples * 2;
  std::string header = "RIFF";
  const auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) header += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto le16 = [&](uint16_t v) {
    header += static_cast<char>(v & 0xff);
    header += static_cast<char>(v >> 8);
  };
  le32(36 + data_bytes);
  header += "WAVEfmt ";
  le32(16);
  le16(1);
  le16(1);
  le32(16000);
  le32(32000);
  le16(2);
  le16(16);
  header += "data";
  le32(data_bytes);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return path.string();
  std::fwrite(header.data(), 1, header.size(), f);
  std::fclose(f);
  std::filesystem::resize_file(path, header.size() + data_bytes);
  return path.string();
}

// Memory does not grow with the recording: 40 minutes of audio (77 MB of samples, which the
// whole-buffer path held three times over) peak within 32 MiB of a 1-second file.
TEST(ActivityStreamExecutable, MemoryDoesNotGrowWithTheRecording) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvik-long-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string short_wav = write_sparse_silence_wav(dir / "second.wav", 16000);
  const std::string long_wav = write_sparse_silence_wav(dir / "forty_minutes.wav", 40 * 60 * 16000);
  ProcessResult one = run_helper({"transcription", "activity", short_wav});
  ProcessResult forty = run_helper({"transcription", "activity", long_wav});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(one.exit_status, 0) << one.err;
  ASSERT_EQ(forty.exit_status, 0) << forty.err;
  EXPECT_EQ(forty.out.rfind(R"({"sample_rate":16000,"duration_ms":2400000,"spans":[],"rtf":)", 0), 0u)
      << forty.out;
  EXPECT_LT(forty.max_rss_kib - one.max_rss_kib, 32 * 1024)
      << "1 s: " << one.max_rss_kib << " KiB, 40 min: " << forty.max_rss_kib << " KiB";
}

// A FIFO with no writer is refused at once, by name; it does not hang the command. Should the
// open block, a writer opens the FIFO after 20 s to release it and the test fails.
TEST(ActivityStreamExecutable, NonRegularFilesAreRefusedByName) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvik-fifo-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "recording.flac").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (done) return;
    released = true;
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  });
  ProcessResult r = run_helper({"transcription", "activity", fifo});
  done = true;
  watchdog.join();
  EXPECT_FALSE(released) << "opening the FIFO blocked";
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: failed opening audio file " + fifo + ": is a FIFO, not a regular file\n");

  ProcessResult folder = run_helper({"transcription", "activity", dir.string()});
  EXPECT_EQ(folder.exit_status, 1);
  EXPECT_EQ(folder.err,
            "error: failed opening audio file " + dir.string() + ": is a directory, not a regular file\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
TEST(CliExecutable, SessionWithoutADraftModelFailsBeforeAnyEvent) {
  const std::string data = std::filesystem::temp_directory_path() / ("orvik-no-model-" + std::to_string(getpid()));
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  unsetenv("KELVO_MODEL_DIR");
  int commands[2], events[2];
  ASSERT_EQ(pipe2(commands, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(events, O_CLOEXEC), 0);
  ProcessResult r = run_helper({"transcription", "session", "--command-fd", "3", "--event-fd", "4"}, false,
                               {{commands[0], 3}, {events[1], 4}});
  for (int fd : {commands[0], commands[1], events[0], events[1]}) close(fd);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: fixed live model model-4bit is unavailable at " + data + "/kelvo/models/model-4bit", 0), 0u)
      << r.err;
}

// Started from a shell without its descriptors, the helper names the one missing before it
// opens a file of its own (the first file it opened would have taken number 3).
TEST(SessionTransportExecutable, SessionWithoutItsDescriptorsNamesTheMissingOne) {
  ProcessResult r = run_helper({"transcription", "session", "--command-fd", "3", "--event-fd", "4"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: command descriptor 3 is not open: the application passes the command pipe's read end as "
            "--command-fd\n");

  int commands[2];
  ASSERT_EQ(pipe2(commands, O_CLOEXEC), 0);
  ProcessResult no_events = run_helper({"transcription", "session", "--command-fd", "3", "--event-fd", "4"}, false,
                                       {{commands[0], 3}});
  close(commands[0]);
  close(commands[1]);
  EXPECT_EQ(no_events.exit_status, 1);
  EXPECT_EQ(no_events.err,
            "error: event descriptor 4 is not open: the application passes the event pipe's write end as "
            "--event-fd\n");
}

}  // namespace orvik_helper
