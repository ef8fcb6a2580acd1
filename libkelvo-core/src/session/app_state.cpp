/*
 * Runs draft decodes so that a thrown exception becomes an error, and gathers the serve
 * configuration from the settings and the backend's own answers.
 */
#include "libkelvo_core/session/app_state.h"

#include <exception>

namespace libkelvo_core {

kelvo::Result<std::optional<std::string>> SharedDraftBackend::decode_or_poison(
    std::span<const int16_t> pcm, size_t max_new_tokens, const backend::DraftTranscribeOptions& options) {
  try {
    return backend->transcribe_pcm16_with_options(pcm, 16000, true, max_new_tokens, options);
  } catch (const std::exception& e) {
    // Only an exception sets this, not an error the backend returns; the decode worker refuses a
    // poisoned backend from then on.
    poisoned = true;
    return kelvo::Error::msg(std::string("draft backend failed: ") + e.what());
  } catch (...) {
    poisoned = true;
    return kelvo::Error::msg("draft backend failed: unknown exception");
  }
}

ServeConfig serve_config_for_backend(EngineSettings settings, const backend::DraftBackend& backend,
                                     DraftArtifactsReport artifacts, RefinedChunkConfig refined) {
  ServeConfig c;
  c.draft_model_id = settings.draft_model_id;
  c.backend_name = std::string(backend.name());
  c.artifacts = std::move(artifacts);
  c.refined = std::move(refined);
  c.transcription_delay_ms = backend.transcription_delay_ms().value_or(480);
  c.default_mode = settings.default_mode;
  c.left_pad_tokens = backend.left_pad_tokens();
  c.right_pad_tokens = backend.right_pad_tokens();
  c.wants_realtime_ingest = backend.wants_realtime_ingest();
  // Moved last, since the model id and default mode above are still read from settings.
  c.settings = std::move(settings);
  return c;
}

}  // namespace libkelvo_core
