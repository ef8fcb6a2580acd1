// Prints the mock calibration report (modelled speeds, no model): the text form, or with --json
// the pretty JSON document. Optional budgets: --fast X --steady X --stable X --safe X.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "libkelvo_core/calibration/command.h"

int main(int argc, char** argv) {
  libkelvo_core::DraftCalibrationSettings s;
  s.mock = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    auto value = [&]() -> std::optional<double> {
      if (i + 1 >= argc) return std::nullopt;
      return std::strtod(argv[++i], nullptr);
    };
    if (std::strcmp(a, "--json") == 0) s.json = true;
    else if (std::strcmp(a, "--fast") == 0) s.fast_live_rtf = value();
    else if (std::strcmp(a, "--steady") == 0) s.steady_live_rtf = value();
    else if (std::strcmp(a, "--stable") == 0) s.stable_live_rtf = value();
    else if (std::strcmp(a, "--safe") == 0) s.safe_live_rtf = value();
    else if (std::strcmp(a, "--with-transcripts") == 0) s.omit_transcript_text = false;
    else {
      std::fprintf(stderr, "usage: calibration-mock [--json] [--fast X] [--steady X] [--stable X] [--safe X] [--with-transcripts]\n");
      return 2;
    }
  }
  auto status = libkelvo_core::calibration::run_calibrate_draft_command(s);
  if (!status.ok()) {
    std::fprintf(stderr, "error: %s\n", status.error().to_string().c_str());
    return 1;
  }
  return 0;
}
