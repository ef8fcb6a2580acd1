// Benchmarks that compare thread counts run themselves again once per count, so that every
// count gets a fresh native thread pool and MLX stream.
#pragma once

#include <string>
#include <vector>

namespace kelvo_bench {

// Runs this executable again with `argv` plus "--threads=N" and KELVO_MLX_THREADS=N, after
// printing "== N thread(s) ==". Returns the child's exit code (1 when it did not exit normally),
// or -1 when it could not be started, after printing "<name>: posix_spawn: <cause>".
// `env` entries ("NAME=value") are set in the child beside it (and printed in the header line).
int run_with_threads(int argc, char** argv, long threads, const char* name,
                     const std::vector<std::string>& env = {});

// The whole of such a benchmark's main: runs `run`, prints an escaping exception as
// "<name>: <what>" (exit status 1), flushes the output and ends the process with _exit, so that
// no static destructor runs under the native pool's live threads.
[[noreturn]] void run_then_exit(int (*run)(int, char**), int argc, char** argv, const char* name);

}  // namespace kelvo_bench
