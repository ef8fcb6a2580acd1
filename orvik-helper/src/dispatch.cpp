/*
 * Turns the argument list into one command, runs it and turns its Status into an exit status and
 * an error text. Control passes from run_main through dispatch, run and transcription to a handler
 * from CommandHandlers, or to model and activity, which do their own argument checks before they
 * call what the caller supplied. Errors come back along the same path as values, and dispatch also
 * catches exceptions derived from std::exception. Reports go to the stream passed in, while the
 * error text travels in the DispatchOutcome until run_main writes it to stderr.
 */
#include "orvik_helper/dispatch.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "kelvo/json.h"
#include "kelvo/utf8.h"
#include "libkelvo_core/settings/cli_flags.h"

namespace orvik_helper {

namespace {

using libkelvo_core::Environment;
using libkelvo_core::ModelCommandOptions;
namespace cli = libkelvo_core::cli;

constexpr std::string_view kUsage =
    "orvik-helper transcription session --command-fd N --event-fd M "
    "[--transcription-delay-ms N]\n"
    "orvik-helper transcription model list [--json]\n"
    "orvik-helper transcription model download [--kind draft|refined] [--force] [--json]\n"
    "orvik-helper transcription model clear [--name NAME | --all] [--json]\n"
    "orvik-helper transcription calibrate-live [--fixture PATH] [--max-duration-ms N] [--json]\n"
    "orvik-helper transcription activity FILE [--json]";

constexpr double kSampleRate = 16000.0;

// The message comes first and the usage follows on the next line. Neither ends in a line feed,
// because dispatch adds the last one to whatever error it reports.
kelvo::Error usage_error(std::string_view what) {
  return kelvo::Error::msg(std::string(what) + "\n" + std::string(kUsage));
}

kelvo::Error not_available(std::string_view command) {
  return kelvo::Error::msg("transcription " + std::string(command) +
                           " is not available in this build yet");
}

// A start at or past the end gives an empty list instead of an iterator beyond end();
// transcription relies on this when it asks for tail(args, 1) of an empty list.
Args tail(const Args& args, size_t from) {
  return from < args.size() ? Args(args.begin() + static_cast<std::ptrdiff_t>(from), args.end())
                            : Args();
}

}  // namespace

std::string_view usage_text() { return kUsage; }

// Both refine switches are set after the environment is read, so a variable that turns them off
// has no effect on the commands; the other settings stay as from_env gave them.
libkelvo_core::EngineSettings command_settings(const Environment& env) {
  libkelvo_core::EngineSettings settings = libkelvo_core::EngineSettings::from_env(env);
  settings.refine_enabled = true;
  settings.refine_on_pause = true;
  return settings;
}

// The action must be the first argument, so "--json list" is an unknown model command. Flags that
// the chosen action does not use are ignored, not refused: "list --force" is a plain list.
kelvo::Result<ModelCommandOptions> parse_model_command_options(const Args& args) {
  if (args.empty()) return usage_error("unknown model command");
  const std::string& action = args.front();
  ModelCommandOptions options;
  options.json = cli::has_flag(args, "--json");
  if (action == "list") {
    options.command = libkelvo_core::ModelCommandList{};
  } else if (action == "download") {
    libkelvo_core::ModelCommandDownload download;
    download.force = cli::has_flag(args, "--force");
    // A --kind at the end of the list has no value and leaves the kind unset, like no flag at all.
    // When it is repeated the first one counts, and the comparison is case-sensitive.
    if (std::optional<std::string> kind = cli::flag_value(args, "--kind")) {
      if (*kind == "draft") {
        download.kind = libkelvo_core::ModelKind::Draft;
      } else if (*kind == "refined") {
        download.kind = libkelvo_core::ModelKind::Refined;
      } else {
        return kelvo::Error::msg("unknown --kind '" + *kind + "' (the kinds are draft and refined)");
      }
    }
    options.command = download;
  } else if (action == "clear") {
    libkelvo_core::ModelCommandClear clear;
    // The argument after --name is the name even if it looks like a flag, while has_flag searches
    // the whole list. So "clear --name --all" gives the name "--all" and also sets all.
    clear.name = cli::flag_value(args, "--name");
    clear.all = cli::has_flag(args, "--all");
    options.command = clear;
  } else {
    return usage_error("unknown model command");
  }
  return options;
}

std::string activity_report_line(size_t n_samples, const std::vector<ActivitySpanMs>& spans,
                                 double rtf) {
  // The cast truncates to whole milliseconds: 24001 samples are 1500.0625 ms and are reported as
  // 1500.
  auto duration_ms = static_cast<uint64_t>(static_cast<double>(n_samples) / kSampleRate * 1000.0);
  std::string line = "{\"sample_rate\":16000,\"duration_ms\":" + std::to_string(duration_ms) +
                     ",\"spans\":[";
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) line += ',';
    line += "{\"start_ms\":" + std::to_string(spans[i].start_ms) +
            ",\"end_ms\":" + std::to_string(spans[i].end_ms) + "}";
  }
  // An infinite factor comes out as null, which keeps the line valid JSON.
  line += "],\"rtf\":" + kelvo::format_json_f64(rtf) + "}\n";
  return line;
}

// The file argument is checked before the services, so a missing FILE is reported even where the
// command is not available. Nothing is written to the stream until decoding and detection have
// both succeeded.
kelvo::Status activity(const Args& args, const ActivityServices& services,
                       const kelvo::Clock& clock, std::ostream& out) {
  const std::string* file = nullptr;
  for (const std::string& arg : args) {
    // A lone "--" counts as a flag and does not end the flags, while a lone "-" is taken as the
    // file. The first match wins and later file names are ignored.
    if (!(arg.size() >= 2 && arg.starts_with("--"))) {
      file = &arg;
      break;
    }
  }
  if (file == nullptr) return usage_error("activity needs FILE");
  if (!services.decode_file || !services.new_detector) return not_available("activity");

  // Timing starts before the detector is made, so its construction counts towards the real-time
  // factor.
  kelvo::Clock::time_point started = clock.now();
  // Each decoded batch goes straight to the detector: a recording of any length runs in the
  // memory of one batch and the detector's state.
  std::unique_ptr<ActivityDetector> detector = services.new_detector();
  uint64_t n_samples = 0;
  // The sink returns nothing to the decoder, so the first detector error is kept here. Later
  // batches are then only counted, and decoding runs on to its end.
  kelvo::Status detected = kelvo::ok_status();
  kelvo::Status decoded =
      services.decode_file(std::filesystem::path(*file), [&](std::span<const int16_t> batch) {
        n_samples += batch.size();
        if (detected.ok()) detected = detector->ingest(batch);
      });
  // A decode error takes precedence over a detector error, and finish() is reached only when both
  // are ok.
  KELVO_TRY(std::move(decoded));
  KELVO_TRY(std::move(detected));
  KELVO_ASSIGN_OR_RETURN(std::vector<ActivitySpanMs> spans, detector->finish());

  double duration_s = static_cast<double>(n_samples) / kSampleRate;
  // Without samples the factor stays 0.0 and the division is skipped. Otherwise it is elapsed time
  // over audio time: 0.5 s spent on 32000 samples, which last 2 s, gives 0.25.
  double rtf = 0.0;
  if (duration_s > 0.0) {
    std::chrono::duration<double> elapsed = clock.now() - started;
    rtf = elapsed.count() / duration_s;
  }
  out << activity_report_line(n_samples, spans, rtf);
  out.flush();
  return kelvo::ok_status();
}

kelvo::Status model(const Args& args, const ModelCommandHandler& run_model_command,
                    const Environment& env) {
  // Options are parsed before the handler is looked at, so a bad option is reported as such even
  // when the model command is not available.
  KELVO_ASSIGN_OR_RETURN(ModelCommandOptions options, parse_model_command_options(args));
  libkelvo_core::EngineSettings settings = command_settings(env);
  if (!run_model_command) return not_available("model");
  // The model store runs on its own; anything it throws is a failed task, not a crash.
  try {
    return run_model_command(options, settings);
  } catch (const std::exception& e) {
    return kelvo::Error::msg(e.what()).context("model command task failed");
  }
}

kelvo::Status transcription(const Args& args, const CommandHandlers& handlers,
                            const Environment& env, const kelvo::Clock& clock, std::ostream& out) {
  // An empty list becomes an empty command word, which matches no command and ends in the usage
  // error.
  const std::string command = args.empty() ? std::string() : args.front();
  Args rest = tail(args, 1);
  if (command == "session") {
    if (!handlers.session) return not_available("session");
    return handlers.session(rest, env);
  }
  if (command == "model") return model(rest, handlers.model, env);
  if (command == "calibrate-live") {
    if (!handlers.calibrate_live) return not_available("calibrate-live");
    return handlers.calibrate_live(rest, env);
  }
  if (command == "activity") return activity(rest, handlers.activity, clock, out);
  return usage_error("unknown transcription command");
}

kelvo::Status run(const Args& args, const CommandHandlers& handlers, const Environment& env,
                  const kelvo::Clock& clock, std::ostream& out) {
  // Every argument is checked before a command is chosen, so handlers only see valid UTF-8. The
  // message carries a lossy copy and is therefore printable text itself.
  for (const std::string& arg : args) {
    if (!kelvo::is_valid_utf8(arg))
      return kelvo::Error::msg("argument is not valid UTF-8: " + kelvo::utf8_lossy(arg));
  }
  if (args.empty() || args.front() != "transcription") return usage_error("unknown command");
  return transcription(tail(args, 1), handlers, env, clock, out);
}

// Success gives status 0 and an empty report; an error gives status 1 and one "error: " text that
// ends in a line feed. run_main uses the empty report to tell that there is nothing to print.
DispatchOutcome dispatch(const Args& args, const CommandHandlers& handlers,
                         const Environment& env, const kelvo::Clock& clock, std::ostream& out) {
  kelvo::Status status = kelvo::ok_status();
  try {
    status = run(args, handlers, env, clock, out);
  } catch (const std::exception& e) {
    status = kelvo::Error::msg(e.what()).context("command failed unexpectedly");
  }
  if (status.ok()) return DispatchOutcome{0, {}};
  return DispatchOutcome{1, "error: " + status.error().to_string() + "\n"};
}

[[noreturn]] int run_main(int argc, char** argv) {
  // A write to a pipe whose reader has gone must fail with EPIPE, not end the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  Args args;
  // argv[0] is the program name and is left out, so the first argument is the command word.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  DispatchOutcome outcome = dispatch(args, build_command_handlers(), Environment::process(),
                                     *kelvo::Clock::real(), std::cout);

  // _exit runs no stdio or iostream clean-up, so both layers are flushed by hand here and again
  // for stderr below.
  std::cout.flush();
  std::fflush(stdout);
  if (!outcome.error_report.empty()) {
    std::cerr << outcome.error_report;
  }
  std::cerr.flush();
  std::fflush(stderr);
  // Detached worker threads may still run; static destructors must not run under them.
  _exit(outcome.exit_status);
}

}  // namespace orvik_helper
