// The executable's entry: command-line dispatch of the transcription sub-commands.
//
//   orvik-helper transcription session|model|calibrate-live|activity ...
//
// Words compare as exact bytes. Flags are searched for among all arguments after the
// sub-command word; for a flag with a value the first occurrence counts and its value is the
// next argument, whatever it looks like; a value flag given last counts as absent. Unknown
// arguments are ignored.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/clock.h"
#include "kelvo/result.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "libkelvo_core/settings/environment.h"
#include "libkelvo_core/settings/model_command_options.h"
#include "orvik_helper/commands.h"

namespace orvik_helper {

// The six usage lines joined by "\n", without a final line feed. Only ever printed as part of
// an error.
std::string_view usage_text();

// The settings every command that needs them works with: read once from `env`, then the
// refined pass and its re-reads at pauses switched on whatever the environment said.
libkelvo_core::EngineSettings command_settings(const libkelvo_core::Environment& env);

// The option record of `transcription model` from the arguments after "model" (the action
// word first).
kelvo::Result<libkelvo_core::ModelCommandOptions> parse_model_command_options(const Args& args);

// The one-line activity report: compact JSON with sample_rate, duration_ms, spans and rtf,
// followed by a line feed. A non-finite rtf is written as null.
std::string activity_report_line(size_t n_samples, const std::vector<ActivitySpanMs>& spans,
                                 double rtf);

// `transcription activity FILE [--json]` over the arguments after "activity": decodes the
// first argument that does not look like a flag, finds its speech spans and prints the
// report to `out`. The clock times the decode and detection.
kelvo::Status activity(const Args& args, const ActivityServices& services,
                       const kelvo::Clock& clock, std::ostream& out);

// Everything after "model": parses the options, reads the settings and runs the model store.
kelvo::Status model(const Args& args, const ModelCommandHandler& run_model_command,
                    const libkelvo_core::Environment& env);

// The arguments after "transcription".
kelvo::Status transcription(const Args& args, const CommandHandlers& handlers,
                            const libkelvo_core::Environment& env, const kelvo::Clock& clock,
                            std::ostream& out);

// The process arguments without the program name.
kelvo::Status run(const Args& args, const CommandHandlers& handlers,
                  const libkelvo_core::Environment& env, const kelvo::Clock& clock,
                  std::ostream& out);

struct DispatchOutcome {
  int exit_status = 0;       // 0 on success, 1 on error
  std::string error_report;  // "error: {outermost}: ...: {root}\n" on error, else empty
};

// run() with its result turned into the exit status and the text for standard error. An
// exception escaping a command body becomes an error here.
DispatchOutcome dispatch(const Args& args, const CommandHandlers& handlers,
                         const libkelvo_core::Environment& env, const kelvo::Clock& clock,
                         std::ostream& out);

// Runs the command named by argv, prints its result or "error: " with the error's chain,
// flushes standard output and error, and ends the process with _exit (threads that the
// commands detached may still be alive). Never returns.
[[noreturn]] int run_main(int argc, char** argv);

}  // namespace orvik_helper
