// `transcription model download`: manifest, lock, readiness skip, free space, verified
// download, extraction, validation and atomic installation, then the result report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/result.h"
#include "libkelvo_core/model/command.h"

namespace libkelvo_core::model {

struct DownloadOutcome {
  std::vector<std::string> setup_issues;
  std::vector<ArtifactCheck> checks;
  std::string model_id;
  std::filesystem::path model_dir;
  std::vector<std::string> warnings;
  std::optional<std::filesystem::path> mmap_weights_path;
  bool json = false;
  ModelKind role = ModelKind::Draft;
  bool skipped = false;
};

// The result report, text or JSON; a write failure is returned.
kelvo::Status emit_download_result(const DownloadOutcome& outcome, const OutputWriter& out);

// The install-lock wait hook of a command: says on `err` that it waits and for what, then
// calls env.on_lock_wait.
LockWaitHook lock_wait_notice(const ModelCommandEnv& env, const OutputWriter& err, std::string_view id);

kelvo::Status download_model_from_mirror_in_cache(const ModelCommandEnv& env,
                                                  const EngineSettings& settings, ModelKind kind,
                                                  bool force, bool json);

}  // namespace libkelvo_core::model
