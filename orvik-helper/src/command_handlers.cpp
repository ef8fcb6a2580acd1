/*
 * Connects the dispatcher's command slots to the functions that do the work. Session and
 * calibrate-live receive raw arguments and the environment, while model receives options and
 * settings already built. Activity is split in two: decode_file pushes samples into a sink, and
 * the detector takes them through ingest() and gives the spans from finish().
 */
#include "libkelvo_core/audio_decode/activity.h"
#include "libkelvo_core/audio_decode/decode.h"
#include "libkelvo_core/model/command.h"
#include "libkelvo_core/session/build_state.h"
#include "orvik_helper/calibrate_command.h"
#include "orvik_helper/commands.h"
#include "orvik_helper/session_command.h"

namespace orvik_helper {

namespace {

class StreamedActivityDetector final : public ActivityDetector {
 public:
  kelvo::Status ingest(std::span<const int16_t> samples) override {
    return stream_.ingest(samples);
  }
  kelvo::Result<std::vector<ActivitySpanMs>> finish() override {
    // An error from the stream returns here, before any span is copied. The library's span type
    // shares its name with this namespace's but is distinct, hence the field-by-field copy.
    KELVO_ASSIGN_OR_RETURN(std::vector<libkelvo_core::audio_decode::ActivitySpanMs> spans,
                           stream_.finish());
    std::vector<ActivitySpanMs> out;
    out.reserve(spans.size());
    for (const auto& span : spans) out.push_back({span.start_ms, span.end_ms});
    return out;
  }

 private:
  libkelvo_core::audio_decode::ActivitySpanStream stream_;
};

}  // namespace

// Each command is wired by filling its slot; an empty slot makes the dispatcher answer
// "transcription {command} is not available in this build yet".
CommandHandlers build_command_handlers() {
  CommandHandlers handlers;
  handlers.calibrate_live = calibrate_live_command;
  handlers.session = [](const Args& args, const libkelvo_core::Environment& env) {
    // Built anew for each call; only build_state is set, so the worker spawner, clocks, backlog
    // factory and 5000 ms registration timeout keep their defaults.
    SessionHostOptions options;
    options.build_state = [](libkelvo_core::EngineSettings settings) {
      return libkelvo_core::build_state(std::move(settings));
    };
    return session(args, env, options);
  };
  handlers.model = [](const libkelvo_core::ModelCommandOptions& options,
                      const libkelvo_core::EngineSettings& settings) {
    return libkelvo_core::model::run_model_command(options, settings);
  };
  handlers.activity.decode_file = [](const std::filesystem::path& file, const SampleSink& sink) {
    return libkelvo_core::audio_decode::decode_audio_file_pcm16_mono_16k(file.string(), sink);
  };
  handlers.activity.new_detector = []() -> std::unique_ptr<ActivityDetector> {
    // One stream per detector, so samples from one recording cannot affect the spans of another.
    return std::make_unique<StreamedActivityDetector>();
  };
  return handlers;
}

}  // namespace orvik_helper
