// The executable's entry: command-line dispatch of the transcription sub-commands.
#pragma once

namespace orvik_helper {

// Runs the command named by argv, prints its result or "error: " with the error's chain,
// flushes standard output and error, and ends the process with _exit (threads that the
// commands detached may still be alive). Never returns.
[[noreturn]] int run_main(int argc, char** argv);

}  // namespace orvik_helper
