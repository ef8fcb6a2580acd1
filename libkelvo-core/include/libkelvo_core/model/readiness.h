// Readiness of a model directory, in three views: the short list of setup-issue codes (a
// directory is ready exactly when it is empty), the detailed per-artifact check report printed
// by `model download`, and the per-role summary of `model list`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/result.h"
#include "libkelvo_core/model/fixed_models.h"

namespace libkelvo_core::model {

// The refined model's required files, in check and issue order.
inline constexpr std::string_view kRefinedRequiredFiles[] = {
    "model.safetensors", "config.json",     "preprocessor_config.json", "README.md",
    "special_tokens_map.json", "tokenizer_config.json", "tokenizer.model", "LICENSE",
    "NOTICE",            "MODIFICATIONS.txt"};

struct ArtifactCheck {
  std::string name;
  bool ok = false;
  std::string detail;
  std::optional<std::string> suggested_fix;

  // {"name", "ok", "detail", "suggested_fix"}; an absent fix is null.
  kelvo::Json to_json() const;
  bool operator==(const ArtifactCheck&) const = default;
};

struct ModelCheckReport {
  std::vector<ArtifactCheck> checks;
  std::vector<std::string> setup_issues;
  // The draft model's aligned weight copy; always absent for the refined model.
  std::optional<std::filesystem::path> mmap_weights_path;
};

struct FixedModelSummary {
  std::filesystem::path path;
  std::vector<std::string> setup_issues;
  uint64_t size_bytes = 0;
  FixedModelRole role = FixedModelRole::Live;

  bool ready() const { return setup_issues.empty(); }
  std::string_view id() const { return fixed_model_id(role); }
  // "artifacts_ready" or "artifacts_incomplete".
  std::string_view inference_readiness() const;
  // {"role", "id", "path", "sizeBytes", "ready", "inferenceReadiness", "setupIssues"}.
  // Error "path contains invalid UTF-8 characters" for a path that is not UTF-8.
  kelvo::Result<kelvo::Json> to_json() const;
};

struct FixedModelInventory {
  std::filesystem::path cache_dir;
  FixedModelSummary live;
  FixedModelSummary final_model;

  // {"cacheDir", "live", "finalModel"}; fails like FixedModelSummary::to_json.
  kelvo::Result<kelvo::Json> to_json() const;
};

// A path as a JSON string; error "path contains invalid UTF-8 characters" when it is not UTF-8.
kelvo::Result<kelvo::Json> path_to_json(const std::filesystem::path& path);

// Never fail: unreadable files count as missing, unresolvable draft artifacts give
// ["invalid_model_artifacts"].
std::vector<std::string> refined_model_setup_issues(const std::filesystem::path& dir);
std::vector<std::string> draft_model_setup_issues(const std::filesystem::path& dir);
std::vector<std::string> model_setup_issues(ModelKind kind, const std::filesystem::path& dir);

// The check report. For the draft model with no setup issues this creates or validates the
// aligned weight copy inside `dir`. Fails only for the draft model: the artifact resolver's
// error unchanged, or "failed preparing mmap weights artifact for {path}".
kelvo::Result<ModelCheckReport> model_checks(ModelKind kind, const std::filesystem::path& dir);
// The draft half of model_checks: the six checks tekken, model_config, weights, weight_format,
// quantization and live_q4_affine, the setup issues, then the aligned copy.
kelvo::Result<ModelCheckReport> draft_model_checks(const std::filesystem::path& dir);

FixedModelSummary fixed_model_summary_for_path(const std::filesystem::path& path,
                                               FixedModelRole role);

// Over explicit models and legacy directories (tests); the plain form uses the user's.
FixedModelInventory cached_model_inventory_for_paths(const std::filesystem::path& models_dir,
                                                     const std::filesystem::path& legacy_dir);
FixedModelInventory cached_model_inventory();

}  // namespace libkelvo_core::model
