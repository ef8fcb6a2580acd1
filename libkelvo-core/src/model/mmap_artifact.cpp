/*
 * Passes the draft model's runtime weights path to darsk_backend and names that path in any error.
 * Without such a path it succeeds with an empty optional, which callers must tell apart from a
 * failure.
 */
#include "model/mmap_artifact.h"

#include "kelvo/utf8.h"
#include "mlx_voxtral_realtime/darsk_backend/aligned_copy.h"

namespace libkelvo_core::model {

kelvo::Result<std::optional<std::filesystem::path>> prepare_mmap_weights_artifact_for_cache(
    const DraftModelArtifacts& artifacts) {
  std::optional<std::filesystem::path> weights = artifacts.runtime_weights_path();
  if (!weights) return std::optional<std::filesystem::path>();
  return mlx_voxtral_realtime::darsk_backend::prepare_mmap_weights_artifact(*weights).context(
      "failed preparing mmap weights artifact for " + kelvo::utf8_lossy(weights->native()));
}

}  // namespace libkelvo_core::model
