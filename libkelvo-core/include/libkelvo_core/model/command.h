// `transcription model list|download|clear`: the model store's command. Reports go to standard
// output (JSON pretty-printed when asked); errors are returned for the dispatcher to print.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/result.h"
#include "libkelvo_core/model/https_client.h"
#include "libkelvo_core/model/install.h"
#include "libkelvo_core/model/install_lock.h"
#include "libkelvo_core/model/mirror.h"
#include "libkelvo_core/model/output.h"
#include "libkelvo_core/model/readiness.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "libkelvo_core/settings/model_command_options.h"

namespace libkelvo_core::model {

// What the command touches; the plain entry point fills it from the user's directories.
struct ModelCommandEnv {
  std::filesystem::path models_dir;
  std::filesystem::path legacy_dir;
  // Standard output and standard error when empty.
  OutputWriter out;
  OutputWriter err;
  // Called when an install lock is held by someone else, before waiting for it.
  LockWaitHook on_lock_wait;
  // The download's network client (libcurl when empty) and free-space probe
  // (resources::available_disk_bytes when empty).
  std::function<std::unique_ptr<HttpsClient>()> make_client;
  FreeSpaceProbe free_space;
  // The raw KELVO_MODEL_PROGRESS value.
  std::optional<std::string> progress_setting;
  // Passed to the installation step (tests break the installed copy or the exchange there).
  InstallHooks install_hooks;
  // Time limits of the manifest fetch and of the archive download.
  HttpLimits manifest_limits = kManifestLimits;
  HttpLimits archive_limits = kArchiveLimits;
  // The most the extraction may write; by default the free space the download checked for,
  // less the archive itself.
  std::optional<uint64_t> extract_ceiling;
};

// Runs list, download or clear on the calling thread (it starts no threads). Never asks for
// input.
kelvo::Status run_model_command(const ModelCommandOptions& options, const EngineSettings& settings);
kelvo::Status run_model_command_in(const ModelCommandOptions& options,
                                   const EngineSettings& settings, const ModelCommandEnv& env);

// The list report: JSON (pretty, "\n" after) or the text table.
kelvo::Result<std::string> render_model_list(const FixedModelInventory& inventory, bool json);

// Removes one model (its directory and its own partial archive) or everything in the models
// directory, one install lock at a time. The legacy directory is never touched.
kelvo::Status clear_cached_models(const std::optional<std::string>& name, bool all, bool json);
kelvo::Status clear_cached_models_in(const ModelCommandEnv& env,
                                     const std::optional<std::string>& name, bool all, bool json);

}  // namespace libkelvo_core::model
