/*
 * Turns engine settings into the application state that sessions run on. The steps feed each
 * other: the model directory leads to its files, these to the draft backend, and admission of the
 * refined pass decides whether its runtime is started. A fallible step that fails ends the build
 * with its error, while a refused refined pass only leaves the state without that runtime. What is
 * needed from the settings and the backend is read before they are moved into the state.
 */
#include "libkelvo_core/session/build_state.h"

#include "kelvo/utf8.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/backend/draft_backend.h"
#include "libkelvo_core/refined_chunk/start_sound.h"

namespace libkelvo_core {
namespace {

DraftArtifactsReport artifacts_report(const DraftModelArtifacts& a) {
  DraftArtifactsReport r;
  r.inference_readiness = a.inference_readiness();
  r.consolidated_weights_found = a.has_consolidated;
  r.sharded_weights_found = a.has_sharded_index;
  r.weight_format_hint =
      std::string(mlx_voxtral_realtime::darsk_backend::weight_format_text(a.actual_weight_format()));
  r.expected_weight_format_hint = a.expected_weight_format_hint();
  r.setup_issues = a.setup_issues();
  return r;
}

// The model name the variant is inferred from: the directory's last ordinary name (a trailing
// "/" does not hide it), else the configured model id.
std::string variant_source_name(const DraftModelArtifacts& artifacts, const EngineSettings& settings) {
  if (artifacts.model_dir) {
    std::filesystem::path dir = artifacts.model_dir->lexically_normal();
    // A trailing separator leaves the filename empty, and the parent step removes it:
    // /models/draft/ gives draft. A bare root or a path that reduces to . or .. has no usable name
    // and falls through to the configured id.
    if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();
    std::filesystem::path last = dir.filename();
    if (!last.empty() && last != "." && last != "..") return kelvo::utf8_lossy(last.native());
  }
  return settings.draft_model_id;
}

}  // namespace

kelvo::Result<AppState> build_state(EngineSettings settings) {
  return build_state(std::move(settings), RefinedAdmissionProbes::system());
}

kelvo::Result<AppState> build_state(EngineSettings settings, const RefinedAdmissionProbes& probes) {
  // 1. Draft model directory.
  if (!settings.model_dir || settings.model_dir_from_env) {
    KELVO_ASSIGN_OR_RETURN(std::filesystem::path dir, resolve_start_draft_model_dir(settings));
    settings.model_dir = std::move(dir);
    // Clearing the mark settles the resolved directory, so building again from these settings
    // would not resolve it a second time.
    settings.model_dir_from_env = false;
  }

  // 2. Its files.
  KELVO_ASSIGN_OR_RETURN(DraftModelArtifacts artifacts,
                         resolve_draft_model_artifacts_for_paths(settings.model_dir));

  // 3. Draft backend.
  KELVO_ASSIGN_OR_RETURN(backend::BuiltDraftBackend built, backend::build_draft_backend(settings, artifacts));

  // 4. Variant.
  std::string model_variant = model::infer_model_variant(variant_source_name(artifacts, settings), artifacts);

  // 5. Backend identity, each asked in this order.
  std::string config_backend_name(built.backend->name());
  std::string state_backend_name(built.backend->name());
  // Read while built still owns the backend, which is moved into the shared wrapper below.
  const size_t left_pad = built.backend->left_pad_tokens();
  const size_t right_pad = built.backend->right_pad_tokens();
  const bool wants_ingest = built.backend->wants_realtime_ingest();

  // 6. Refined admission.
  std::optional<std::string> refined_status = refined_admission_status(settings, probes.total_ram_bytes);
  // An empty status means admitted. The answer is kept as a bool because the status itself is
  // moved into the refined settings next.
  const bool refined_available = !refined_status;

  // 7. Start sound.
  const bool head_speech_on = refined_chunk::head_speech_on_from_start_sound(settings.start_sound);

  // 8. The refined pass's settings, and its resident runtime when admitted.
  RefinedChunkConfig refined = RefinedChunkConfig::from_settings(settings, refined_available,
                                                                 std::move(refined_status), head_speech_on);
  std::optional<kelvo_mlx_cohere::runtime::CohereResidentRuntime> refined_runtime;
  if (refined_available) {
    // The paths and the idle time come from the refined settings, so those are built first.
    KELVO_ASSIGN_OR_RETURN(refined_runtime,
                           probes.spawn_runtime(refined.model_dir, refined.weights_path,
                                                refined_idle_unload(refined.idle_unload_secs)));
  }

  // 9. Assemble.
  AppState state;
  state.config.draft_model_id = settings.draft_model_id;
  state.config.backend_name = std::move(config_backend_name);
  state.config.model_variant = std::move(model_variant);
  state.config.artifacts = artifacts_report(artifacts);
  state.config.refined = std::move(refined);
  state.config.transcription_delay_ms = built.transcription_delay_ms;
  state.config.default_mode = settings.default_mode;
  state.config.left_pad_tokens = left_pad;
  state.config.right_pad_tokens = right_pad;
  state.config.wants_realtime_ingest = wants_ingest;
  // Comes after the model id and default mode have been copied out, since the move leaves settings
  // unspecified.
  state.config.settings = std::move(settings);
  state.refined_runtime = std::move(refined_runtime);
  state.backend_name = std::move(state_backend_name);
  state.draft_backend = std::make_shared<SharedDraftBackend>(std::move(built.backend));
  state.calibration = std::make_shared<SharedCalibrationStatus>();
  return state;
}

}  // namespace libkelvo_core
