// Runs the built executable as a process: exit status, standard error and standard output.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orvik_helper/dispatch.h"

extern char** environ;

namespace orvik_helper {
namespace {

struct ProcessResult {
  int exit_status = -1;
  std::string out, err;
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
  waitpid(pid, &status, 0);
  result.out = read_all(out_pipe[0]);
  close(out_pipe[0]);
  if (!closed_stderr) {
    result.err = read_all(err_pipe[0]);
    close(err_pipe[0]);
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
