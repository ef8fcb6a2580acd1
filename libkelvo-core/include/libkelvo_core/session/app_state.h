// The state of one session as the session host and the decode worker use it: the session's
// configuration and the one draft backend behind its mutex. build_state (build_state.h) fills it
// from the settings and the draft model's files; tests give the host their own factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/resident_runtime.h"
#include "libkelvo_core/backend/draft_backend.h"
#include "libkelvo_core/calibration/records.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "libkelvo_core/settings/modes.h"

namespace libkelvo_core {

// What session.updated reports of the draft model's files, as build_state resolved them.
struct DraftArtifactsReport {
  std::string inference_readiness = "artifacts_incomplete";
  bool consolidated_weights_found = false;
  bool sharded_weights_found = false;
  // "original_mistral", "converted_tessil" or "unknown".
  std::string weight_format_hint = "unknown";
  std::string expected_weight_format_hint = "unknown";
  std::vector<std::string> setup_issues;
};

struct ServeConfig {
  EngineSettings settings;
  std::string draft_model_id;
  std::string backend_name;
  std::string model_variant;
  DraftArtifactsReport artifacts;
  RefinedChunkConfig refined;
  uint32_t transcription_delay_ms = 480;
  RealtimeSessionMode default_mode = RealtimeSessionMode::Live;
  uint64_t left_pad_tokens = 0;
  uint64_t right_pad_tokens = 0;
  bool wants_realtime_ingest = false;
};

// The one draft backend of the process behind its mutex. A backend call that throws while the
// lock is held poisons it: later users learn of it instead of using a backend in an unknown
// state.
//
// Thread safety: `backend` and `poisoned` are guarded by `mu`.
struct SharedDraftBackend {
  explicit SharedDraftBackend(std::unique_ptr<backend::DraftBackend> b) : backend(std::move(b)) {}
  std::mutex mu;
  std::unique_ptr<backend::DraftBackend> backend;
  bool poisoned = false;

  // A decoding call of the backend, `mu` held by the caller: an exception poisons the backend
  // (its state is unknown now; later users learn of it through `poisoned`) and becomes
  // "draft backend failed: <what>".
  kelvo::Result<std::optional<std::string>> decode_or_poison(std::span<const int16_t> pcm, size_t max_new_tokens,
                                                             const backend::DraftTranscribeOptions& options);
};

// The session's calibration status behind its mutex: build_state creates it "idle" with no
// result and no error, and it travels with every copy of the AppState into the decode worker.
//
// Thread safety: `status` is guarded by `mu`.
struct SharedCalibrationStatus {
  std::mutex mu;
  calibration::DraftCalibrationStatus status;
};

struct AppState {
  ServeConfig config;
  // The resident refined runtime, present when the refined pass was admitted at session start.
  std::optional<kelvo_mlx_cohere::runtime::CohereResidentRuntime> refined_runtime;
  // The draft backend's name as build_state asked it a second time.
  std::string backend_name;
  std::shared_ptr<SharedDraftBackend> draft_backend;
  std::shared_ptr<SharedCalibrationStatus> calibration;

  // When the refined pass was admitted, loads its model on the detached thread
  // "cohere-startup-prewarm" so the first recording does not wait for it; returns at once. A
  // model already loaded is left alone; failures are only logged as warnings, and the model is
  // then loaded at the first recording or on first use. With pause re-reads on, the thread then
  // times one probe read while the runtime has no reading speed yet.
  void prewarm_refined_at_startup() const;
};

// Builds the session's state from the settings (moved in); its error ends the command before
// anything is written to the event descriptor.
using AppStateFactory = std::function<kelvo::Result<AppState>(EngineSettings settings)>;

// The configuration a backend reports about itself, filled the way build_state fills it.
ServeConfig serve_config_for_backend(EngineSettings settings, const backend::DraftBackend& backend,
                                     DraftArtifactsReport artifacts, RefinedChunkConfig refined);

}  // namespace libkelvo_core
