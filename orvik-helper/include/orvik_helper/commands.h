// The table of sub-command bodies the dispatcher calls. A command whose subsystem is not part
// of this build has an empty slot, and the dispatcher reports it as not available; wiring a
// command means filling its slot in build_command_handlers().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelvo/result.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "libkelvo_core/settings/environment.h"
#include "libkelvo_core/settings/model_command_options.h"

namespace orvik_helper {

using Args = std::vector<std::string>;

// `transcription session` and `transcription calibrate-live`: every argument after the
// sub-command word. The body parses its flags first and then reads its settings with
// command_settings(env) (dispatch.h).
using ArgsCommandHandler =
    std::function<kelvo::Status(const Args& args, const libkelvo_core::Environment& env)>;

// `transcription model`: the parsed option record and the command's settings. Prints its own
// report on standard output.
using ModelCommandHandler = std::function<kelvo::Status(
    const libkelvo_core::ModelCommandOptions& options, const libkelvo_core::EngineSettings& settings)>;

// One speech span of the activity report, in milliseconds from the start of the audio.
struct ActivitySpanMs {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  bool operator==(const ActivitySpanMs&) const = default;
};

using SampleSink = std::function<void(std::span<const int16_t> samples)>;

// The speech detector of one recording, fed the decoded samples as they come so that nothing
// grows with the recording's length but the spans.
class ActivityDetector {
 public:
  virtual ~ActivityDetector() = default;
  // The next samples, in order; the detector's error ends the command.
  virtual kelvo::Status ingest(std::span<const int16_t> samples) = 0;
  // The speech spans of everything ingested, in order, or the detector's error.
  virtual kelvo::Result<std::vector<ActivitySpanMs>> finish() = 0;
};

// What `transcription activity FILE` runs; the report itself is the dispatcher's.
struct ActivityServices {
  // Decodes the file to 16 kHz mono 16-bit samples, handing them to the sink in order.
  std::function<kelvo::Status(const std::filesystem::path& file, const SampleSink& sink)>
      decode_file;
  // A fresh detector for one recording.
  std::function<std::unique_ptr<ActivityDetector>()> new_detector;
};

struct CommandHandlers {
  ArgsCommandHandler session;
  ModelCommandHandler model;
  ArgsCommandHandler calibrate_live;
  ActivityServices activity;
};

// The command bodies of this build.
CommandHandlers build_command_handlers();

}  // namespace orvik_helper
