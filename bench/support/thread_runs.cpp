/*
 * Starts the running binary again through /proc/self/exe with a changed argument list and
 * environment, then waits for that child. The child inherits stdout and stderr, so its output
 * joins the parent's. The status run_then_exit ends a process with is what run_with_threads reads
 * back in the parent.
 */
#include "support/thread_runs.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

extern char** environ;

namespace kelvo_bench {

int run_with_threads(int argc, char** argv, long threads, const char* name, const std::vector<std::string>& extra) {
  std::vector<std::string> args(argv, argv + argc);
  args.push_back("--threads=" + std::to_string(threads));
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> env;
  const auto replaced = [&](const std::string& entry) {
    if (entry.rfind("KELVO_MLX_THREADS=", 0) == 0) return true;
    for (const std::string& x : extra) {
      // The prefix keeps its '=', so "A=1" replaces an inherited "A=2" but leaves "AB=2" alone.
      if (entry.rfind(x.substr(0, x.find('=') + 1), 0) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) env.emplace_back(*e);
  }
  env.push_back("KELVO_MLX_THREADS=" + std::to_string(threads));
  std::string shown;
  for (const std::string& x : extra) {
    env.push_back(x);
    shown += ", " + x;
  }
  // These pointers aim into env's strings, so they are taken only once env has stopped growing.
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::printf("== %ld thread%s%s ==\n", threads, threads == 1 ? "" : "s", shown.c_str());
  std::fflush(stdout);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, cargs.data(), cenv.data()) != 0) {
    std::perror((std::string(name) + ": posix_spawn").c_str());
    return -1;
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until status is filled.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void run_then_exit(int (*run)(int, char**), int argc, char** argv, const char* name) {
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
  }
  // _exit does not flush stdio, so buffered output would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace kelvo_bench
