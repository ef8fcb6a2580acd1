// The table of sub-command bodies the dispatcher calls. A command whose subsystem is not part
// of this build has an empty slot, and the dispatcher reports it as not available; wiring a
// command means filling its slot in build_command_handlers().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// What `transcription activity FILE` runs; the report itself is the dispatcher's.
struct ActivityServices {
  // Decodes the file to 16 kHz mono 16-bit samples, handing them to the sink in order.
  std::function<kelvo::Status(const std::filesystem::path& file, const SampleSink& sink)>
      decode_file;
  // The detector's speech spans over the whole recording, in order, or the detector's error.
  std::function<kelvo::Result<std::vector<ActivitySpanMs>>(std::span<const int16_t> samples)>
      activity_spans;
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
