// The draft model's aligned weight copy, as the model store asks for it.
#pragma once

#include <filesystem>
#include <optional>

#include "kelvo/result.h"
#include "libkelvo_core/backend/draft_artifacts.h"

namespace libkelvo_core::model {

// Creates or validates the aligned copy beside the runtime weights file; nothing for a model
// without weights or with a sharded index. Error context:
// "failed preparing mmap weights artifact for {weights path}".
kelvo::Result<std::optional<std::filesystem::path>> prepare_mmap_weights_artifact_for_cache(
    const DraftModelArtifacts& artifacts);

}  // namespace libkelvo_core::model
