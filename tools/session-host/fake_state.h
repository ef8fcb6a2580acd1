// The session state of the test host: the fake draft backend in place of the real one, the
// refined runtime unavailable ("model_artifact_missing").
#pragma once

#include <memory>

#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/session/testing/fake_draft_backend.h"

namespace session_host {

// The returned factory keeps its own share of `control`, so the backends of all states it builds
// are given the same control object, which the caller can still adjust through its pointer.
inline libkelvo_core::AppStateFactory fake_state_factory(
    std::shared_ptr<libkelvo_core::session::testing::FakeDraftControl> control) {
  return [control](libkelvo_core::EngineSettings settings) -> kelvo::Result<libkelvo_core::AppState> {
    libkelvo_core::session::testing::FakeDraftIdentity identity;
    // Without a delay in the settings the identity keeps its default.
    if (settings.transcription_delay_ms) identity.transcription_delay_ms = *settings.transcription_delay_ms;
    auto backend = std::make_unique<libkelvo_core::session::testing::FakeDraftBackend>(control, identity);
    libkelvo_core::RefinedChunkConfig refined =
        libkelvo_core::RefinedChunkConfig::from_settings(settings, false, "model_artifact_missing", false);
    libkelvo_core::DraftArtifactsReport artifacts;
    artifacts.inference_readiness = "artifacts_ready";
    artifacts.consolidated_weights_found = true;
    libkelvo_core::AppState state;
    // Settings are moved away here, so the delay and the refined config are taken from them first.
    // The backend is still owned locally and is handed over only afterwards.
    state.config = libkelvo_core::serve_config_for_backend(std::move(settings), *backend, artifacts, refined);
    // Set after the config is assigned, which would otherwise overwrite it.
    state.config.model_variant = "4bit";
    state.draft_backend = std::make_shared<libkelvo_core::SharedDraftBackend>(std::move(backend));
    return state;
  };
}

}  // namespace session_host
