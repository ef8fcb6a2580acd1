/*
 * Finds out whether the draft and refined model directories hold the files they need, and turns
 * the findings into JSON. The central value is a list of setup issues: installation accepts a
 * model only when it is empty, and summaries and check reports carry it along. An inventory is
 * built by resolving each model's directory, collecting its issues and adding its size on disk.
 * The draft model's own checks are called from here but kept apart from the refined ones.
 */
#include "libkelvo_core/model/readiness.h"

#include <sys/stat.h>

#include "kelvo/utf8.h"
#include "libkelvo_core/model/dirs.h"
#include "libkelvo_core/model/tree.h"

namespace libkelvo_core::model {
namespace {

// Present means: the path exists with links followed and is a regular file; a directory of
// that name counts as missing.
bool is_present_regular_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

kelvo::Json strings_to_json(const std::vector<std::string>& items) {
  kelvo::Json out = kelvo::Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace

kelvo::Json ArtifactCheck::to_json() const {
  kelvo::Json out = kelvo::Json::object();
  out["name"] = name;
  out["ok"] = ok;
  out["detail"] = detail;
  // The key is written even without a fix, as null, so readers of the JSON can rely on its
  // presence.
  out["suggested_fix"] = suggested_fix ? kelvo::Json(*suggested_fix) : kelvo::Json(nullptr);
  return out;
}

// JSON text must be Unicode, while a Linux file name may contain nearly any bytes. Such a path is
// refused, because a lossy version would name a different file.
kelvo::Result<kelvo::Json> path_to_json(const std::filesystem::path& path) {
  if (!kelvo::is_valid_utf8(path.native())) {
    return kelvo::Error::msg("path contains invalid UTF-8 characters");
  }
  return kelvo::Json(path.native());
}

std::string_view FixedModelSummary::inference_readiness() const {
  return ready() ? "artifacts_ready" : "artifacts_incomplete";
}

kelvo::Result<kelvo::Json> FixedModelSummary::to_json() const {
  // The path is the one field that can fail, so it is converted before the object is built.
  KELVO_ASSIGN_OR_RETURN(kelvo::Json path_json, path_to_json(path));
  kelvo::Json out = kelvo::Json::object();
  out["role"] = std::string(role_text(role));
  out["id"] = std::string(id());
  out["path"] = std::move(path_json);
  out["sizeBytes"] = size_bytes;
  out["ready"] = ready();
  out["inferenceReadiness"] = std::string(inference_readiness());
  out["setupIssues"] = strings_to_json(setup_issues);
  return out;
}

// An unprintable path in any of the three parts fails the whole inventory; the cache directory is
// tried first, then the live model, then the final one.
kelvo::Result<kelvo::Json> FixedModelInventory::to_json() const {
  KELVO_ASSIGN_OR_RETURN(kelvo::Json dir_json, path_to_json(cache_dir));
  KELVO_ASSIGN_OR_RETURN(kelvo::Json live_json, live.to_json());
  KELVO_ASSIGN_OR_RETURN(kelvo::Json final_json, final_model.to_json());
  kelvo::Json out = kelvo::Json::object();
  out["cacheDir"] = std::move(dir_json);
  out["live"] = std::move(live_json);
  out["finalModel"] = std::move(final_json);
  return out;
}

// Issues follow the order of kRefinedRequiredFiles, and a missing file "x" gives "missing_x". If
// the directory doesn't exist, every required file is listed, without a separate error.
std::vector<std::string> refined_model_setup_issues(const std::filesystem::path& dir) {
  std::vector<std::string> issues;
  for (std::string_view file : kRefinedRequiredFiles) {
    if (!is_present_regular_file(dir / file)) issues.push_back("missing_" + std::string(file));
  }
  return issues;
}

// Installation runs this on the staged tree and again on the target after a swap, so both are held
// to the same rule.
std::vector<std::string> model_setup_issues(ModelKind kind, const std::filesystem::path& dir) {
  return kind == ModelKind::Draft ? draft_model_setup_issues(dir) : refined_model_setup_issues(dir);
}

namespace {

// Has one check for each required file, present or not, whereas setup_issues names just the
// missing ones. The files are looked up a second time for that list, so a change in between can
// make the two differ.
ModelCheckReport refined_model_checks(const std::filesystem::path& dir) {
  ModelCheckReport report;
  for (std::string_view file : kRefinedRequiredFiles) {
    bool present = is_present_regular_file(dir / file);
    report.checks.push_back(ArtifactCheck{
        std::string(file), present, present ? "present" : "missing",
        present ? std::nullopt : std::optional<std::string>("Install model-6bit/v1")});
  }
  report.setup_issues = refined_model_setup_issues(dir);
  return report;
}

}  // namespace

// The refined branch can't return an error: absent files are findings in the report, not failures
// of the call.
kelvo::Result<ModelCheckReport> model_checks(ModelKind kind, const std::filesystem::path& dir) {
  if (kind == ModelKind::Refined) return refined_model_checks(dir);
  return draft_model_checks(dir);
}

// The role picks the rules: Final uses the refined model's file list, any other role the draft
// model's. A summary is produced even for an incomplete model.
FixedModelSummary fixed_model_summary_for_path(const std::filesystem::path& path,
                                               FixedModelRole role) {
  FixedModelSummary summary;
  summary.path = path;
  summary.role = role;
  summary.setup_issues = role == FixedModelRole::Final ? refined_model_setup_issues(path)
                                                       : draft_model_setup_issues(path);
  summary.size_bytes = directory_size_bytes(path);
  return summary;
}

// Each model id is resolved on its own against both directories. Taking the directories as
// arguments lets a caller inspect a location other than the configured one.
FixedModelInventory cached_model_inventory_for_paths(const std::filesystem::path& models_dir,
                                                     const std::filesystem::path& legacy_dir) {
  FixedModelInventory inventory;
  inventory.cache_dir = models_dir;
  inventory.live = fixed_model_summary_for_path(
      resolve_model_dir_for_paths(models_dir, legacy_dir, std::string(kDraftModelId)),
      FixedModelRole::Live);
  inventory.final_model = fixed_model_summary_for_path(
      resolve_model_dir_for_paths(models_dir, legacy_dir, std::string(kRefinedModelId)),
      FixedModelRole::Final);
  return inventory;
}

FixedModelInventory cached_model_inventory() {
  return cached_model_inventory_for_paths(kelvo_models_dir(), legacy_kelvo_models_cache_dir());
}

}  // namespace libkelvo_core::model
