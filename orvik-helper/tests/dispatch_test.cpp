/*
 * Tests the command line from the argument list to the exit status, the error text and the output,
 * without starting a process. Harness replaces the handlers with ones that record their calls, and
 * ActivityHarness supplies a scripted decoder and detector on a fake clock, so that times and
 * reports are exact. Most cases go through dispatch; option parsing, settings and the activity
 * report are also called directly. One test uses the handlers of the real build, with a data
 * directory that does not exist.
 */
#include "orvik_helper/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/clock.h"
#include "orvik_helper/commands.h"

namespace orvik_helper {
namespace {

using libkelvo_core::Environment;
using libkelvo_core::ModelCommandClear;
using libkelvo_core::ModelCommandDownload;
using libkelvo_core::ModelCommandList;
using libkelvo_core::ModelCommandOptions;
using libkelvo_core::ModelKind;

// Written out a second time instead of taken from usage_text(), so a change to the usage has to be
// made here, in the dispatcher and in the README together.
const std::string kUsage =
    "orvik-helper transcription session --command-fd N --event-fd M [--transcription-delay-ms N]\n"
    "orvik-helper transcription model list [--json]\n"
    "orvik-helper transcription model download [--kind draft|refined] [--force] [--json]\n"
    "orvik-helper transcription model clear [--name NAME | --all] [--json]\n"
    "orvik-helper transcription calibrate-live [--fixture PATH] [--max-duration-ms N] [--json]\n"
    "orvik-helper transcription activity FILE [--json]";

// The usage text is the command list of the README, line for line, so neither names a flag the
// other leaves out.
TEST(CliUsage, IsTheReadmesCommandList) {
  // The build supplies the path of the README through this macro; a file that cannot be opened
  // fails the test at once instead of comparing an empty list.
  std::ifstream readme(KELVO_README_MD);
  ASSERT_TRUE(readme) << KELVO_README_MD;
  std::string listed, line;
  while (std::getline(readme, line)) {
    // Only command lines indented by four spaces count, and the indentation is cut off below. Line
    // feeds go between the lines and not after the last, which matches the form of the usage text.
    if (!line.starts_with("    orvik-helper transcription ")) continue;
    if (!listed.empty()) listed += "\n";
    listed += line.substr(4);
  }
  EXPECT_EQ(listed, kUsage);
}

// Runs the dispatcher in-process with recording handlers.
struct Harness {
  // A fixed map, so that variables set on the machine running the tests cannot change a result.
  Environment env = Environment::from_map({{"HOME", "/nonexistent-cli-home"}});
  kelvo::FakeClock clock;
  CommandHandlers handlers;
  std::ostringstream out;

  std::vector<Args> session_calls, calibrate_calls;
  std::vector<ModelCommandOptions> model_calls;
  // Filled in step with model_calls: entry i holds the settings that came with call i.
  std::vector<libkelvo_core::EngineSettings> model_settings;

  // The handlers capture this, so a Harness must stay where it was built; a copy would go on
  // recording into the original. A test may replace single handlers afterwards.
  Harness() {
    handlers.session = [this](const Args& args, const Environment&) {
      session_calls.push_back(args);
      return kelvo::ok_status();
    };
    handlers.calibrate_live = [this](const Args& args, const Environment&) {
      calibrate_calls.push_back(args);
      return kelvo::ok_status();
    };
    handlers.model = [this](const ModelCommandOptions& options,
                            const libkelvo_core::EngineSettings& settings) {
      model_calls.push_back(options);
      model_settings.push_back(settings);
      return kelvo::ok_status();
    };
  }

  DispatchOutcome run(const Args& args) { return dispatch(args, handlers, env, clock, out); }
};

// Compares the whole text, so an added line feed at the end would fail as well.
TEST(CliUsage, SixLinesWithoutFinalLineFeed) {
  EXPECT_EQ(usage_text(), kUsage);
}

// Words are case-sensitive and bound to their position: "Transcription" is unknown, and so is a
// flag that stands where a command or an action is expected. The last activity case shows that
// "--" is skipped like any flag and leaves no file.
TEST(CliErrors, UsageErrorsPrintErrorTheMessageAndTheUsage) {
  struct Case { Args args; std::string message; };
  const std::vector<Case> cases = {
      {{}, "unknown command"},
      {{"Transcription"}, "unknown command"},
      {{"session"}, "unknown command"},
      {{"transcription"}, "unknown transcription command"},
      {{"transcription", "Session"}, "unknown transcription command"},
      {{"transcription", "--json", "model"}, "unknown transcription command"},
      {{"transcription", "model"}, "unknown model command"},
      {{"transcription", "model", "--json", "list"}, "unknown model command"},
      {{"transcription", "model", "List"}, "unknown model command"},
      {{"transcription", "activity"}, "activity needs FILE"},
      {{"transcription", "activity", "--json"}, "activity needs FILE"},
      {{"transcription", "activity", "--", "--json"}, "activity needs FILE"},
  };
  for (const Case& c : cases) {
    // A new harness for each case, so the check for empty call lists covers this case alone.
    Harness h;
    DispatchOutcome outcome = h.run(c.args);
    EXPECT_EQ(outcome.exit_status, 1) << c.message;
    // The message and the usage are joined by usage_error; "error: " and the last line feed come
    // from dispatch.
    EXPECT_EQ(outcome.error_report, "error: " + c.message + "\n" + kUsage + "\n");
    // A usage error must be found before any handler runs, and it must leave the output stream
    // untouched.
    EXPECT_TRUE(h.session_calls.empty() && h.model_calls.empty() && h.calibrate_calls.empty());
    EXPECT_EQ(h.out.str(), "");
  }
}

// context() puts its text in front of the error it wraps, and to_string joins the two with a
// colon, so the reader sees the flag first and the cause after it.
TEST(CliErrors, CommandErrorsPrintTheirChainOutermostFirst) {
  Harness h;
  h.handlers.session = [](const Args&, const Environment&) -> kelvo::Status {
    return kelvo::Error::msg("Bad file descriptor (os error 9)").context("bad --command-fd");
  };
  DispatchOutcome outcome = h.run({"transcription", "session", "--command-fd", "x"});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.error_report, "error: bad --command-fd: Bad file descriptor (os error 9)\n");
}

// The capital letter is enough to make the kind unknown. This error names the value and the valid
// kinds, and the usage text does not follow it.
TEST(CliErrors, UnknownKindNamesTheValue) {
  Harness h;
  DispatchOutcome outcome = h.run({"transcription", "model", "download", "--kind", "Refined"});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.error_report, "error: unknown --kind 'Refined' (the kinds are draft and refined)\n");
  EXPECT_TRUE(h.model_calls.empty());
}

// CommandHandlers{} has no handler set. The model and activity cases carry valid arguments on
// purpose, because those two commands check their arguments before they look for a handler.
TEST(CliErrors, CommandsNotInThisBuildSaySo) {
  struct Case { Args args; std::string message; };
  const std::vector<Case> cases = {
      {{"transcription", "session", "--command-fd", "3"},
       "transcription session is not available in this build yet"},
      {{"transcription", "model", "list"}, "transcription model is not available in this build yet"},
      {{"transcription", "calibrate-live"},
       "transcription calibrate-live is not available in this build yet"},
      {{"transcription", "activity", "a.wav"},
       "transcription activity is not available in this build yet"},
  };
  for (const Case& c : cases) {
    kelvo::FakeClock clock;
    std::ostringstream out;
    DispatchOutcome outcome =
        dispatch(c.args, CommandHandlers{}, Environment::from_map({}), clock, out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.error_report, "error: " + c.message + "\n");
    EXPECT_EQ(out.str(), "");
  }
}

// The handlers are empty here too, yet the bad kind is what gets reported, since the options are
// parsed first.
TEST(CliErrors, ModelArgumentErrorsComeBeforeAvailability) {
  kelvo::FakeClock clock;
  std::ostringstream out;
  DispatchOutcome outcome = dispatch({"transcription", "model", "download", "--kind", "x"},
                                     CommandHandlers{}, Environment::from_map({}), clock, out);
  EXPECT_EQ(outcome.error_report, "error: unknown --kind 'x' (the kinds are draft and refined)\n");
}

// Two layers catch exceptions. The model command wraps its own with "model command task failed",
// while one from the session handler travels up to dispatch and gets the general text.
TEST(CliErrors, ExceptionsBecomeErrors) {
  Harness h;
  h.handlers.model = [](const ModelCommandOptions&,
                        const libkelvo_core::EngineSettings&) -> kelvo::Status {
    throw std::runtime_error("disk on fire");
  };
  DispatchOutcome outcome = h.run({"transcription", "model", "list"});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.error_report, "error: model command task failed: disk on fire\n");

  h.handlers.session = [](const Args&, const Environment&) -> kelvo::Status {
    throw std::bad_alloc();
  };
  outcome = h.run({"transcription", "session"});
  EXPECT_EQ(outcome.exit_status, 1);
  // The part after the context is what() of std::bad_alloc, whose wording belongs to the standard
  // library.
  EXPECT_EQ(outcome.error_report, "error: command failed unexpectedly: std::bad_alloc\n");
}

// This build fills every command slot; the session starts from the draft model in the model
// store and, given its two descriptors, fails before reading one when it is not installed.
TEST(CliErrors, BuildFillsEveryCommandAndTheSessionNeedsItsDraftModel) {
  const CommandHandlers handlers = build_command_handlers();
  EXPECT_TRUE(handlers.session && handlers.model && handlers.calibrate_live);
  EXPECT_TRUE(handlers.activity.decode_file && handlers.activity.new_detector);
  // A directory that does not exist, so the model cannot be found there, whatever is installed on
  // the machine.
  const std::string data = "/nonexistent/orvik-dispatch-data";
  kelvo::FakeClock clock;
  std::ostringstream out;
  int fds[2];
  // Real descriptors are needed, because session checks the two numbers before it builds its state
  // and would otherwise stop with a different error.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  DispatchOutcome outcome = dispatch(
      {"transcription", "session", "--command-fd", std::to_string(fds[0]), "--event-fd", std::to_string(fds[1])},
      handlers, Environment::from_map({{"XDG_DATA_HOME", data}, {"HOME", "/nonexistent"}}), clock, out);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(outcome.exit_status, 1);
  // rfind with position 0 can only match at the start, so this is a prefix test; the path that
  // follows in the message is left open.
  EXPECT_EQ(outcome.error_report.rfind("error: fixed live model model-4bit is unavailable at ", 0), 0u)
      << outcome.error_report;
  EXPECT_EQ(out.str(), "");
}

// The byte 0xFF cannot occur in UTF-8. The lossy copy in the message replaces it with U+FFFD,
// which is the three bytes EF BF BD.
TEST(CliErrors, ArgumentsMustBeText) {
  Harness h;
  DispatchOutcome outcome = h.run({"transcription", "session", "--command-fd", "\xff"});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.error_report, "error: argument is not valid UTF-8: \xEF\xBF\xBD\n");
  EXPECT_TRUE(h.session_calls.empty());
}

// The dispatcher does not interpret what follows the command word: unknown flags, repeated flags
// and a flag without its value all reach the handler in their order.
TEST(CliDispatch, SessionAndCalibrateReceiveEveryArgumentAfterTheirWord) {
  Harness h;
  Args session_args = {"--command-fd", "3", "--event-fd", "4", "--unknown", "--command-fd"};
  Args args = {"transcription", "session"};
  args.insert(args.end(), session_args.begin(), session_args.end());
  EXPECT_EQ(h.run(args).exit_status, 0);
  ASSERT_EQ(h.session_calls.size(), 1u);
  EXPECT_EQ(h.session_calls[0], session_args);

  // Here --json stands where the value of --fixture belongs, and it still arrives unchanged; what
  // it means is for the handler to decide.
  EXPECT_EQ(h.run({"transcription", "calibrate-live", "--fixture", "--json"}).exit_status, 0);
  ASSERT_EQ(h.calibrate_calls.size(), 1u);
  EXPECT_EQ(h.calibrate_calls[0], (Args{"--fixture", "--json"}));
  // Nothing after the command word gives the handler an empty list, not an error.
  EXPECT_EQ(h.run({"transcription", "calibrate-live"}).error_report, "");
  EXPECT_EQ(h.calibrate_calls.back(), Args{});
}

// One argument list and the option record it must produce. The second value in each expected
// record is the json flag.
struct ModelCase {
  Args args;  // after "model"
  ModelCommandOptions want;
};

// The cases fix the rules that are easy to break: flags of other actions are ignored, flag names
// are case-sensitive, the first of two equal flags wins, a flag without a value counts as absent,
// and --name takes the next argument even when that is --all.
TEST(CliModel, OptionRecordFollowsTheFlagRules) {
  const std::vector<ModelCase> cases = {
      {{"list"}, {ModelCommandList{}, false}},
      {{"list", "--json"}, {ModelCommandList{}, true}},
      {{"list", "--force", "--name", "x"}, {ModelCommandList{}, false}},
      {{"download"}, {ModelCommandDownload{std::nullopt, false}, false}},
      {{"download", "--kind"}, {ModelCommandDownload{std::nullopt, false}, false}},
      {{"download", "--kind", "draft", "--kind", "refined"},
       {ModelCommandDownload{ModelKind::Draft, false}, false}},
      {{"download", "--force", "--kind", "refined", "--json"},
       {ModelCommandDownload{ModelKind::Refined, true}, true}},
      {{"download", "--json", "--JSON", "--Force"}, {ModelCommandDownload{std::nullopt, false}, true}},
      {{"clear"}, {ModelCommandClear{std::nullopt, false}, false}},
      {{"clear", "--all", "--json"}, {ModelCommandClear{std::nullopt, true}, true}},
      {{"clear", "--name", "model-4bit", "--name", "model-6bit"},
       {ModelCommandClear{"model-4bit", false}, false}},
      {{"clear", "--name", "--all"}, {ModelCommandClear{"--all", true}, false}},
      {{"clear", "--name"}, {ModelCommandClear{std::nullopt, false}, false}},
  };
  for (const ModelCase& c : cases) {
    // The parser is called without the dispatcher, so the list starts with the action and not with
    // "transcription".
    kelvo::Result<ModelCommandOptions> parsed = parse_model_command_options(c.args);
    ASSERT_TRUE(parsed.ok()) << c.args.front() << ": " << parsed.error().to_string();
    // The message gives the action and the argument count, as several cases start with the same
    // word.
    EXPECT_TRUE(*parsed == c.want) << "case starting " << c.args.front() << " with "
                                   << c.args.size() << " arguments";
  }
}

// The environment turns refinement off, and the handler must still receive it switched on. The VAD
// setting is off as well and has to stay off, which shows that only the two refine switches are
// forced.
TEST(CliModel, RunsTheModelStoreWithForcedRefinedSwitches) {
  Harness h;
  h.env = Environment::from_map({{"HOME", "/nonexistent-cli-home"},
                                 {"KELVO_REFINE_MODEL", "off"},
                                 {"KELVO_REFINE_ON_PAUSE", "0"},
                                 {"KELVO_VAD", "off"}});
  EXPECT_EQ(h.run({"transcription", "model", "download", "--kind", "refined"}).exit_status, 0);
  ASSERT_EQ(h.model_calls.size(), 1u);
  EXPECT_TRUE(h.model_calls[0] ==
              (ModelCommandOptions{ModelCommandDownload{ModelKind::Refined, false}, false}));
  const libkelvo_core::EngineSettings& s = h.model_settings[0];
  EXPECT_TRUE(s.refine_enabled);
  EXPECT_TRUE(s.refine_on_pause);
  EXPECT_FALSE(s.vad_enabled);  // everything else as the environment says
}

// An error returned by the handler gets no added context. Only a thrown exception is wrapped as a
// failed task, as ExceptionsBecomeErrors shows.
TEST(CliModel, ModelStoreErrorsPassUpUnchanged) {
  Harness h;
  h.handlers.model = [](const ModelCommandOptions&,
                        const libkelvo_core::EngineSettings&) -> kelvo::Status {
    return kelvo::Error::msg("Permission denied (os error 13)")
        .context("failed opening model install lock /m/.lock");
  };
  EXPECT_EQ(h.run({"transcription", "model", "clear", "--all"}).error_report,
            "error: failed opening model install lock /m/.lock: Permission denied (os error 13)\n");
}

// Builds the expected settings from the same environment and changes just the two switches. As the
// whole record is compared, a third setting changed by command_settings would fail the test.
TEST(CliSettings, CommandSettingsForceTheRefinedSwitchesOn) {
  Environment env = Environment::from_map({{"HOME", "/h"},
                                           {"KELVO_COHERE_FINAL", "0"},
                                           {"KELVO_COHERE_REFINE_ON_PAUSE", "no"},
                                           {"KELVO_HELD_TAIL_RELEASE_MS", "300"}});
  libkelvo_core::EngineSettings expected = libkelvo_core::EngineSettings::from_env(env);
  // Makes sure that the environment really turns the switch off; otherwise forcing it on would
  // prove nothing.
  EXPECT_FALSE(expected.refine_enabled);
  expected.refine_enabled = true;
  expected.refine_on_pause = true;
  EXPECT_EQ(command_settings(env), expected);
}

// The activity command with a decoder that delivers fixed batches and a detector that records
// what it is fed and reports fixed spans; decoding takes `decode_time` on the fake clock.
struct ActivityHarness {
  kelvo::FakeClock clock;
  std::vector<std::vector<int16_t>> batches;
  std::vector<ActivitySpanMs> spans;
  // Added to the fake clock once per decoded file. Nothing else moves that clock, so it is the
  // whole elapsed time in the report.
  std::chrono::milliseconds decode_time{0};
  std::vector<std::string> decoded_files;
  // Per detector made: the batches it was fed, and whether it was finished.
  std::vector<std::vector<std::vector<int16_t>>> detector_input;
  // Grows together with detector_input, so the same index fits both.
  std::vector<bool> detector_finished;
  std::optional<kelvo::Error> detector_error;  // returned by the second ingest
  std::ostringstream out;

  // Keeps the harness and an index, not a pointer to its own entry, because the outer vector may
  // move its elements when another detector is added.
  class Detector final : public ActivityDetector {
   public:
    Detector(ActivityHarness& h, size_t index) : h_(h), index_(index) {}
    kelvo::Status ingest(std::span<const int16_t> samples) override {
      auto& fed = h_.detector_input[index_];
      // The samples are copied, as a span does not own the data it points to and the record is
      // compared after the batch has been handed on.
      fed.emplace_back(samples.begin(), samples.end());
      // The batch is recorded before the error is returned, so a failing second batch still counts
      // as fed.
      if (fed.size() == 2 && h_.detector_error) return *h_.detector_error;
      return kelvo::ok_status();
    }
    kelvo::Result<std::vector<ActivitySpanMs>> finish() override {
      h_.detector_finished[index_] = true;
      return h_.spans;
    }

   private:
    ActivityHarness& h_;
    size_t index_;
  };

  // The services refer to this harness, so it must outlive them and must not be moved. A test may
  // replace one of the two functions in the returned copy.
  ActivityServices services() {
    ActivityServices s;
    s.decode_file = [this](const std::filesystem::path& file, const SampleSink& sink) {
      decoded_files.push_back(file.string());
      for (const auto& b : batches) sink(b);
      // The clock moves after the batches are delivered and before the decoder returns, so the
      // time falls between the two clock readings in activity.
      clock.advance(decode_time);
      return kelvo::ok_status();
    };
    s.new_detector = [this]() -> std::unique_ptr<ActivityDetector> {
      detector_input.emplace_back();
      detector_finished.push_back(false);
      return std::make_unique<Detector>(*this, detector_input.size() - 1);
    };
    return s;
  }
};

// Two batches of 16000 samples are 32000 samples, or 2000 ms; 0.5 s of decoding over 2 s of audio
// gives 0.25. The second file name is ignored, and --json after the file changes nothing.
TEST(CliActivity, ReportsSpansDurationAndRealTimeFactor) {
  ActivityHarness h;
  h.batches = {std::vector<int16_t>(16000, 1), std::vector<int16_t>(16000, 2)};
  h.spans = {{120, 860}, {1000, 1990}};
  h.decode_time = std::chrono::milliseconds(500);
  ASSERT_TRUE(activity({"a.wav", "b.wav", "--json"}, h.services(), h.clock, h.out).ok());
  EXPECT_EQ(h.decoded_files, std::vector<std::string>{"a.wav"});
  // One detector, fed every batch as it was decoded, in order, then finished.
  ASSERT_EQ(h.detector_input.size(), 1u);
  EXPECT_EQ(h.detector_input[0], h.batches);
  EXPECT_TRUE(h.detector_finished[0]);
  EXPECT_EQ(h.out.str(),
            "{\"sample_rate\":16000,\"duration_ms\":2000,\"spans\":[{\"start_ms\":120,"
            "\"end_ms\":860},{\"start_ms\":1000,\"end_ms\":1990}],\"rtf\":0.25}\n");
}

// "--json" and "--" are both skipped as flags, so the single dash is the first argument that
// counts, ahead of x.wav.
TEST(CliActivity, FileIsTheFirstArgumentThatIsNotAFlag) {
  ActivityHarness h;
  ASSERT_TRUE(activity({"--json", "--", "-", "x.wav"}, h.services(), h.clock, h.out).ok());
  EXPECT_EQ(h.decoded_files, std::vector<std::string>{"-"});
}

// The clock moves by 30 ms although no sample arrives, so the test would notice a division by a
// duration of zero; the factor has to be 0.0.
TEST(CliActivity, NoSamplesGiveZeroDurationAndZeroRtf) {
  ActivityHarness h;
  h.decode_time = std::chrono::milliseconds(30);
  ASSERT_TRUE(activity({"empty.wav"}, h.services(), h.clock, h.out).ok());
  EXPECT_EQ(h.out.str(), "{\"sample_rate\":16000,\"duration_ms\":0,\"spans\":[],\"rtf\":0.0}\n");
}

TEST(CliActivity, DecodeErrorsEndTheCommandWithoutOutput) {
  ActivityHarness h;
  ActivityServices s = h.services();
  // Replaces only the decoder and keeps the harness's detector, so the failure can come from
  // nowhere else.
  s.decode_file = [](const std::filesystem::path& file, const SampleSink&) -> kelvo::Status {
    return kelvo::Error::msg("No such file or directory (os error 2)")
        .context("failed opening audio file " + file.string());
  };
  kelvo::Status status = activity({"missing.wav"}, s, h.clock, h.out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(),
            "failed opening audio file missing.wav: No such file or directory (os error 2)");
  EXPECT_EQ(h.out.str(), "");
}

// A detector that fails stops feeding it; its error ends the command, and a decode error
// (the file could not be read to its end) comes first.
TEST(CliActivity, DetectorErrorsEndTheCommandWithoutOutput) {
  ActivityHarness h;
  // Three batches, with the error due on the second: the third shows whether feeding stops.
  h.batches = {std::vector<int16_t>(100, 1), std::vector<int16_t>(100, 2),
               std::vector<int16_t>(100, 3)};
  h.detector_error = kelvo::Error::msg("Silero returned a non-finite probability")
                         .context("bundled Silero CPU model must evaluate");
  kelvo::Status status = activity({"a.wav"}, h.services(), h.clock, h.out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(),
            "bundled Silero CPU model must evaluate: Silero returned a non-finite probability");
  // The decoder still delivers the third batch, but activity no longer passes it on, so the
  // detector has seen two.
  EXPECT_EQ(h.detector_input[0].size(), 2u);
  // finish() must not be called on a detector that has failed, since spans from part of a
  // recording would look like a full result.
  EXPECT_FALSE(h.detector_finished[0]);
  EXPECT_EQ(h.out.str(), "");

  // The second half makes both sides fail: the detector at the second batch, the decoder after the
  // third. The decode error is the one returned, though it happened later.
  ActivityHarness both;
  both.batches = h.batches;
  both.detector_error = h.detector_error;
  ActivityServices s = both.services();
  s.decode_file = [&](const std::filesystem::path&, const SampleSink& sink) -> kelvo::Status {
    for (const auto& b : both.batches) sink(b);
    return kelvo::Error::msg("Invalid data found when processing input")
        .context("failed reading audio packet");
  };
  status = activity({"a.flac"}, s, both.clock, both.out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(),
            "failed reading audio packet: Invalid data found when processing input");
  EXPECT_EQ(both.out.str(), "");
}

TEST(CliActivity, ReportLineEdgeCases) {
  // 16001 samples are 1000.0625 ms, truncated.
  EXPECT_EQ(activity_report_line(16001, {}, 0.5),
            "{\"sample_rate\":16000,\"duration_ms\":1000,\"spans\":[],\"rtf\":0.5}\n");
  // 15999 samples are 999.9375 ms, which truncates to 999 where rounding would give 1000. The
  // small factor also fixes the short exponent form of the number.
  EXPECT_EQ(activity_report_line(15999, {}, 1e-7),
            "{\"sample_rate\":16000,\"duration_ms\":999,\"spans\":[],\"rtf\":1e-7}\n");
  // JSON has no way to write infinity, so the factor must appear as null.
  EXPECT_EQ(activity_report_line(16000, {{0, 1000}}, std::numeric_limits<double>::infinity()),
            "{\"sample_rate\":16000,\"duration_ms\":1000,\"spans\":[{\"start_ms\":0,"
            "\"end_ms\":1000}],\"rtf\":null}\n");
}

// Runs the activity command through dispatch with only its services set. 8000 samples are 0.5 s of
// audio, and 0.1 s of decoding gives a factor of 0.2.
TEST(CliActivity, ThroughTheDispatcher) {
  ActivityHarness a;
  a.batches = {std::vector<int16_t>(8000, 0)};
  a.decode_time = std::chrono::milliseconds(100);
  CommandHandlers handlers;
  handlers.activity = a.services();
  std::ostringstream out;
  // The harness's own clock is passed in, because its decoder advances that one; with another
  // clock the elapsed time would be zero. The report goes to the local stream, not to the one
  // inside the harness.
  DispatchOutcome outcome = dispatch({"transcription", "activity", "--json", "clip.wav"},
                                     handlers, Environment::from_map({}), a.clock, out);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.error_report, "");
  EXPECT_EQ(out.str(), "{\"sample_rate\":16000,\"duration_ms\":500,\"spans\":[],\"rtf\":0.2}\n");
}

}  // namespace
}  // namespace orvik_helper
