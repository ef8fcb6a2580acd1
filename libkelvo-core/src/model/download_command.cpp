/*
 * Brings one fixed model from the mirror into the models directory and reports the result as JSON
 * or text. The manifest is read first; then, under the model's install lock, a model that is
 * already ready ends the run early. Otherwise the archive is downloaded, extracted and checked in
 * staging directories beside the target, and only a complete tree is handed to the installer.
 * StagingGuard clears those directories on the way out, while the partial archive lives outside
 * them and serves the next run.
 */
#include "libkelvo_core/model/download_command.h"

#include <cerrno>
#include <chrono>

#include "kelvo/json.h"
#include "kelvo/utf8.h"
#include "libkelvo_core/model/archive.h"
#include "libkelvo_core/model/download.h"
#include "libkelvo_core/model/install.h"
#include "libkelvo_core/model/staging_names.h"
#include "libkelvo_core/model/tree.h"
#include "libkelvo_core/settings/resources.h"
#include "model/fault_point.h"

namespace libkelvo_core::model {
namespace {

std::string lossy(const std::filesystem::path& path) { return kelvo::utf8_lossy(path.native()); }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

kelvo::Json strings_json(const std::vector<std::string>& items) {
  kelvo::Json out = kelvo::Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

kelvo::Json checks_json(const std::vector<ArtifactCheck>& checks) {
  kelvo::Json out = kelvo::Json::array();
  for (const auto& check : checks) out.push_back(check.to_json());
  return out;
}

// Longer text is left uncut. A width of 14 fits the longest name of the draft checks,
// "live_q4_affine".
std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Paths in the download's JSON are written lossily when they are not UTF-8.
std::string path_text(const std::filesystem::path& path) { return lossy(path); }

// Removes the staging entries of one download when it leaves, whatever the way out.
struct StagingGuard {
  std::vector<std::filesystem::path> paths;
  ~StagingGuard() { remove_all(); }
  // Empties the list, so the destructor has nothing left to do after an explicit call. Failed
  // removals are ignored, as a destructor could not report them.
  void remove_all() {
    for (const auto& path : paths) (void)remove_path(path);
    paths.clear();
  }
};

}  // namespace

// The hook keeps a reference to env, so it must not outlive it; the writer and id are copied. A
// failed notice is ignored, because it should not end the wait.
LockWaitHook lock_wait_notice(const ModelCommandEnv& env, const OutputWriter& err, std::string_view id) {
  return [&env, err, id = std::string(id)](const std::filesystem::path& lock_path) {
    (void)err("waiting for another download or clear of " + id + " to finish (install lock " +
              lossy(lock_path) + " is held)\n");
    if (env.on_lock_wait) env.on_lock_wait(lock_path);
  };
}

kelvo::Status emit_download_result(const DownloadOutcome& o, const OutputWriter& out) {
  std::string_view role = role_text(fixed_model_role(o.role));
  if (o.json) {
    kelvo::Json v = kelvo::Json::object();
    v["ok"] = true;
    v["source"] = "kelvo_model_mirror";
    v["role"] = std::string(role);
    v["modelId"] = o.model_id;
    v["cacheDir"] = path_text(o.model_dir);
    v["downloadSkipped"] = o.skipped;
    v["inferenceReadiness"] = "artifacts_ready";
    v["setupIssues"] = strings_json(o.setup_issues);
    v["mmapWeightsPath"] = o.mmap_weights_path ? kelvo::Json(path_text(*o.mmap_weights_path))
                                               : kelvo::Json(nullptr);
    v["checks"] = checks_json(o.checks);
    v["warnings"] = strings_json(o.warnings);
    v["message"] = "Model role ready";
    return out(kelvo::write_json_pretty(v) + "\n");
  }
  std::string text = (o.skipped ? "model already cached and verified: " : "download complete: ") +
                     lossy(o.model_dir) + "\n";
  // The three spaces line up with the check lines below: 12 letters plus 3 equal the padding to 14
  // plus 1.
  if (o.mmap_weights_path) text += "ok mmap_weights   " + lossy(*o.mmap_weights_path) + "\n";
  for (const ArtifactCheck& check : o.checks) {
    text += std::string(check.ok ? "ok" : "fail") + " " + pad_right(check.name, 14) + " " +
            check.detail + "\n";
    if (!check.ok && check.suggested_fix) text += "   fix: " + *check.suggested_fix + "\n";
  }
  text += std::string(fixed_model_id(o.role)) + " role ready: " + lossy(o.model_dir) + "\n";
  return out(text);
}

// Returns ok both for a fresh install and for a cached model. With force, the cached copy is not
// considered and the download always goes ahead.
kelvo::Status download_model_from_mirror_in_cache(const ModelCommandEnv& env,
                                                  const EngineSettings& settings, ModelKind kind,
                                                  bool force, bool json) {
  const std::filesystem::path& m = env.models_dir;
  std::string id(fixed_model_id(kind));
  std::string version(kFixedModelVersion);
  // Held until the function returns, through waiting and downloading too, so other holders of this
  // lock cannot mix their output into progress or result. Being recursive, it can be taken again
  // by this same thread.
  std::lock_guard<std::recursive_mutex> stdout_guard(stdout_lock());
  OutputWriter out = env.out ? env.out : OutputWriter(write_stdout);
  OutputWriter err = env.err ? env.err : OutputWriter(write_stderr);
  FreeSpaceProbe free_space = env.free_space ? env.free_space : FreeSpaceProbe([](const std::filesystem::path& p) {
    return resources::available_disk_bytes(p);
  });
  bool progress_enabled = progress_enabled_from(env.progress_setting);

  kelvo::Status made = create_dir_all(m);
  if (!made.ok()) return std::move(made).error().context("failed creating model cache directory " + lossy(m));

  KELVO_ASSIGN_OR_RETURN(std::string base, model_mirror_base(settings.model_mirror_url));
  std::unique_ptr<HttpsClient> client = env.make_client ? env.make_client() : make_curl_https_client();
  // Needed even when the model turns out to be cached, so an unreachable mirror fails the command
  // in that case as well. Coming before the lock, such a failure does not have to wait for another
  // run.
  KELVO_ASSIGN_OR_RETURN(ModelMirrorManifest manifest, fetch_model_manifest(*client, base, env.manifest_limits));
  std::optional<ModelMirrorEntry> chosen = selected_mirror_model_entry(std::move(manifest.models), id, version);
  if (!chosen) return kelvo::Error::msg("model mirror missing " + id + " " + version);
  ModelMirrorEntry entry = std::move(*chosen);
  KELVO_TRY(check_archive_root(entry));

  KELVO_ASSIGN_OR_RETURN(ModelLock lock, acquire_model_lock(m, id, lock_wait_notice(env, err, id)));
  // Runs only with the lock held, since staging entries of this model could otherwise belong to a
  // download still in progress.
  KELVO_TRY(cleanup_stale_model_staging(m, id, std::chrono::system_clock::now()));

  std::filesystem::path target = m / id;
  uint64_t need = needed_free_bytes(entry.archive_size_bytes);
  // Looked at after taking the lock: a model that another run installed during the wait is found
  // here and not downloaded twice. This way out also comes before the free space check, as it
  // downloads nothing.
  if (!force && model_setup_issues(kind, target).empty()) {
    KELVO_ASSIGN_OR_RETURN(ModelCheckReport report, model_checks(kind, target));
    return emit_download_result(DownloadOutcome{report.setup_issues, report.checks, entry.id, target,
                                                {}, report.mmap_weights_path, json, kind, true},
                                out);
  }
  KELVO_TRY(ensure_free_space(m, need, free_space));

  // The suffix is meant to keep the staging names of separate runs apart. All three lie in the
  // models directory next to the target, so the later moves are plain renames within one tree.
  std::string sfx = unique_staging_suffix();
  std::filesystem::path d = m / ("." + id + ".download." + sfx);
  std::filesystem::path e = m / ("." + id + ".extract." + sfx);
  std::filesystem::path s = m / ("." + id + ".swap." + sfx);
  std::filesystem::path verified = d / (id + "-" + version + ".tar.zst");
  // Carries no run suffix, so that the next run finds the same file and can resume it.
  std::filesystem::path partial = partial_archive_path(m, id, version);
  // A failed run removes its staging before it reports, so that nothing it wrote counts
  // against the disk of the next run (the partial archive is kept: it is progress).
  StagingGuard staging{{d, e, s}};
  kelvo::Status made_d = create_dir_all(d);
  if (!made_d.ok()) return std::move(made_d).error().context("failed creating " + lossy(d));
  kelvo::Status made_e = create_dir_all(e);
  if (!made_e.ok()) return std::move(made_e).error().context("failed creating " + lossy(e));

  DownloadProgress progress(progress_enabled, entry.id, out, [] { return std::chrono::steady_clock::now(); });
  KELVO_TRY(download_archive_with_retry(*client, base, entry, verified, partial, progress, err,
                                        env.archive_limits));

  // Unless env sets a ceiling, extraction may use the checked space less the archive: need 10 and
  // archive 3 leave 7. The comparison keeps the unsigned subtraction from wrapping and gives 0
  // instead.
  ExtractOptions extract;
  extract.free_space = free_space;
  // The archive already takes its own bytes of the space checked for.
  extract.max_bytes = env.extract_ceiling.value_or(need > entry.archive_size_bytes ? need - entry.archive_size_bytes : 0);
  extract.max_bytes_source = "the space this download checked for";
  KELVO_TRY(extract_model_archive(verified, e, extract));
  std::filesystem::path root = e / entry.archive_root;
  // Checks the extracted tree before the target is touched, so an incomplete archive leaves the
  // installed model as it was.
  KELVO_ASSIGN_OR_RETURN(ModelCheckReport staged, model_checks(kind, root));
  if (!staged.setup_issues.empty()) {
    // JSON callers get the details on the output and the error below as well.
    if (json) {
      kelvo::Json v = kelvo::Json::object();
      v["ok"] = false;
      v["source"] = "kelvo_model_mirror";
      v["role"] = std::string(role_text(fixed_model_role(kind)));
      v["modelId"] = entry.id;
      v["cacheDir"] = path_text(root);
      v["inferenceReadiness"] = "artifacts_incomplete";
      v["setupIssues"] = strings_json(staged.setup_issues);
      v["checks"] = checks_json(staged.checks);
      KELVO_TRY(out(kelvo::write_json_pretty(v) + "\n"));
    }
    return kelvo::Error::msg("downloaded " + entry.id + " is incomplete: " + join(staged.setup_issues));
  }
  // Takes the model out of the extract directory, so the installer receives a path that holds the
  // model alone.
  if (::rename(root.c_str(), s.c_str()) != 0) {
    return kelvo::Error::os(errno, "failed preparing model swap from " + lossy(root) + " to " + lossy(s));
  }
  KELVO_MODEL_FAULT_POINT("install.staged");
  kelvo::Status installed = install_validated_model(kind, s, target, env.install_hooks);
  // pop_back drops s, the last of the three paths, from the guard. When the target still passes
  // its checks, s is removed with the others.
  if (!installed.ok()) {
    // After a failed rollback S holds the previous model: it stays for the user to recover.
    if (!model_setup_issues(kind, target).empty()) staging.paths.pop_back();
    return installed;
  }
  KELVO_MODEL_FAULT_POINT("install.done");
  // Gives back the archive's disk space before the final checks run.
  staging.remove_all();

  // Checks again at the target, because the staged report names paths in a directory that is gone
  // by now.
  KELVO_ASSIGN_OR_RETURN(ModelCheckReport report, model_checks(kind, target));
  return emit_download_result(DownloadOutcome{report.setup_issues, report.checks, entry.id, target, {},
                                              report.mmap_weights_path, json, kind, false},
                              out);
}

}  // namespace libkelvo_core::model
