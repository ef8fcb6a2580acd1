/*
 * Chooses which draft backend to construct and returns it with its transcription delay. Darsk does
 * its own checks and loading in `DarskBackend::build`, and it is also the choice when the caller
 * names no kind.
 */
#include "libkelvo_core/backend/darsk_backend.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/backend/draft_backend.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "mlx_voxtral_realtime/config.h"

namespace libkelvo_core::backend {
namespace {

constexpr uint32_t kDefaultTranscriptionDelayMs = 480;

}  // namespace

kelvo::Result<BuiltDraftBackend> build_draft_backend(const EngineSettings& settings,
                                                     const DraftModelArtifacts& artifacts,
                                                     DraftBackendKind kind) {
  if (kind == DraftBackendKind::Burn) {
    // This path never looks at `artifacts`: no tokenizer audio settings are passed, so the delay
    // is resolved from the engine settings and the 480 ms default alone.
    KELVO_ASSIGN_OR_RETURN(uint32_t delay,
                           mlx_voxtral_realtime::config::resolve_transcription_delay_ms(
                               settings.transcription_delay_ms, std::nullopt, kDefaultTranscriptionDelayMs));
    return BuiltDraftBackend{std::make_unique<BurnBackend>(delay), delay};
  }
  return DarskBackend::build(settings, artifacts);
}

kelvo::Result<BuiltDraftBackend> build_draft_backend(const EngineSettings& settings,
                                                     const DraftModelArtifacts& artifacts) {
  return build_draft_backend(settings, artifacts, DraftBackendKind::Darsk);
}

}  // namespace libkelvo_core::backend
