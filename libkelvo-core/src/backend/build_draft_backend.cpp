#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/backend/draft_backend.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "mlx_voxtral_realtime/config.h"

namespace libkelvo_core::backend {
namespace {

constexpr uint32_t kDefaultTranscriptionDelayMs = 480;

// The realtime branch: the tekken facts and the delay are resolved first so that their errors
// come out as they would with the engine; the engine itself is not part of this build.
kelvo::Result<BuiltDraftBackend> build_darsk_backend(const EngineSettings& settings,
                                                     const DraftModelArtifacts& artifacts) {
  std::optional<mlx_voxtral_realtime::config::TekkenAudioConfig> audio;
  if (artifacts.tekken_path) {
    KELVO_ASSIGN_OR_RETURN(auto info,
                           mlx_voxtral_realtime::config::load_tekken_prompt_info(*artifacts.tekken_path));
    audio = info.audio;
  }
  KELVO_TRY(mlx_voxtral_realtime::config::resolve_transcription_delay_ms(
      settings.transcription_delay_ms, audio, kDefaultTranscriptionDelayMs));
  return kelvo::Error::msg(
      "darsk realtime draft engine is not available in this build (no audio encoder or text "
      "decoder is compiled in)");
}

}  // namespace

kelvo::Result<BuiltDraftBackend> build_draft_backend(const EngineSettings& settings,
                                                     const DraftModelArtifacts& artifacts,
                                                     DraftBackendKind kind) {
  if (kind == DraftBackendKind::Burn) {
    KELVO_ASSIGN_OR_RETURN(uint32_t delay, mlx_voxtral_realtime::config::resolve_transcription_delay_ms(
                                               settings.transcription_delay_ms, std::nullopt,
                                               kDefaultTranscriptionDelayMs));
    return BuiltDraftBackend{std::make_unique<BurnBackend>(delay), delay};
  }
  return build_darsk_backend(settings, artifacts);
}

kelvo::Result<BuiltDraftBackend> build_draft_backend(const EngineSettings& settings,
                                                     const DraftModelArtifacts& artifacts) {
  return build_draft_backend(settings, artifacts, DraftBackendKind::Darsk);
}

}  // namespace libkelvo_core::backend
