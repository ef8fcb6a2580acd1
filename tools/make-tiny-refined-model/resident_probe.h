// refined-model-probe DIR --resident SECS --transcribe F.wav: the model through the resident
// runtime, as a session uses it.
#pragma once

#include <filesystem>

namespace refined_probe {

// True when `--resident` is among the arguments after DIR.
bool wants_resident(int argc, char** argv);

// Transcribes F.wav (16 kHz mono PCM16) through a resident runtime whose idle unload is SECS
// seconds, prints the text and each change of the runtime's loaded flag, waits for the idle
// unload, and transcribes again. Returns the exit status (0 ok, 1 failure, 2 usage).
int run_resident(const std::filesystem::path& dir, int argc, char** argv);

}  // namespace refined_probe
