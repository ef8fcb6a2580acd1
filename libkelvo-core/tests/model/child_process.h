// Test support: runs a program as a child process with its own environment and with standard
// output and standard error captured in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/store_test_util.h"

extern char** environ;

namespace model_test {

struct ChildSpec {
  std::vector<std::string> argv;
  std::map<std::string, std::optional<std::string>> env;  // set, or removed when nullopt
  fs::path out_file;
  fs::path err_file;
  int pass_fd = -1;  // becomes descriptor 3 of the child
};

struct ChildResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// The constructor starts the program and wait() collects it; a child never waited for is killed
// and reaped by the destructor. Copying is off because two owners would signal and reap the same
// pid.
class Child {
 public:
  explicit Child(ChildSpec spec) : spec_(std::move(spec)) {
    // Merging in a map makes an override replace the inherited entry instead of adding a second
    // one. The split is at the first '=', so "A=b=c" gives the value "b=c".
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [key, value] : spec_.env) {
      if (value) {
        env[key] = *value;
      } else {
        env.erase(key);
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    // These arrays point into env_text and spec_.argv, so neither may change before posix_spawn
    // returns.
    std::vector<char*> envp, argv;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : spec_.argv) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, spec_.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, spec_.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // dup2 leaves descriptor 3 without close-on-exec, so the caller may pass a descriptor that has
    // it set.
    if (spec_.pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec_.pass_fd, 3);
    // argv[0] must be a path, as PATH is not searched. The error is the return value, not errno.
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + spec_.argv[0] + ": " + std::strerror(rc));
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Call this once: pid_ becomes -1 so that the destructor does not signal a reaped pid. The files
  // are read after the child has ended.
  ChildResult wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ChildResult result;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = read_file(spec_.out_file);
    result.err = read_file(spec_.err_file);
    return result;
  }

 private:
  ChildSpec spec_;
  pid_t pid_ = -1;
};

}  // namespace model_test
