/*
 * Picks the model directory to start with: the one in the settings if set, otherwise the fixed
 * store directory. Either must pass validate_draft_runtime_model_dir, but the q4 affine test
 * applies to the store directory alone. resolve_draft_model_artifacts, by contrast, just records
 * what the configured directory holds and does not require it to be ready.
 */
#include "kelvo/utf8.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/model/dirs.h"
#include "libkelvo_core/model/fixed_models.h"
#include "libkelvo_core/settings/engine_settings.h"

namespace libkelvo_core {

kelvo::Result<DraftModelArtifacts> resolve_draft_model_artifacts(const EngineSettings& settings) {
  std::optional<std::filesystem::path> dir;
  if (settings.model_dir) dir = std::filesystem::path(*settings.model_dir);
  return resolve_draft_model_artifacts_for_paths(dir);
}

kelvo::Result<std::filesystem::path> resolve_start_draft_model_dir(const EngineSettings& settings) {
  const std::filesystem::path store_dir = model::resolve_model_dir(model::kDraftModelId);
  if (settings.model_dir) {
    const std::filesystem::path dir(*settings.model_dir);
    KELVO_TRY(validate_draft_runtime_model_dir(dir));
    return dir;
  }
  const std::string shown = kelvo::utf8_lossy(store_dir.native());
  auto artifacts = validate_draft_runtime_model_dir(store_dir);
  if (!artifacts.ok()) {
    return kelvo::Error::msg("fixed live model model-4bit is unavailable at " + shown + ": " +
                             artifacts.error().to_string() +
                             ". Run 'orvik-helper transcription model download --kind draft'");
  }
  // A store directory without a config summary fails here too, as nothing then shows its
  // quantization.
  if (artifacts->config && model::config_summary_is_q4_affine(*artifacts->config)) return store_dir;
  return kelvo::Error::msg("fixed live model at " + shown + " is not q4 affine; reinstall model-4bit/v1");
}

}  // namespace libkelvo_core
