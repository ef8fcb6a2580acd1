/*
 * Carries out the model commands: listing the fixed models in a cache directory, clearing cached
 * entries and handing downloads on to the download code. Paths and output writers travel in a
 * ModelCommandEnv, which the entry points without the _in suffix fill with the default
 * directories. A clear works out the lock groups first, then takes each group's lock, lists the
 * directory again under it and removes what belongs to that group. Removal failures are gathered
 * along the way, so the report of what was removed goes out before the error status is returned.
 */
#include "libkelvo_core/model/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/utf8.h"
#include "libkelvo_core/model/dirs.h"
#include "libkelvo_core/model/download_command.h"
#include "libkelvo_core/model/staging_names.h"
#include "libkelvo_core/model/tree.h"

namespace libkelvo_core::model {
namespace {

// For messages and reports only: bytes that are not valid UTF-8 are replaced, so the result may
// not name the same file and must not be used to open or remove it.
std::string lossy(const std::filesystem::path& path) { return kelvo::utf8_lossy(path.native()); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Width counts bytes, not displayed characters, and longer text is kept whole rather than cut, so
// an overlong id shifts the columns after it.
std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

void append_summary_line(std::string& out, const FixedModelSummary& summary) {
  char size[64];
  // The divisor is 2^30, so 1610612736 bytes print as "   1.50" followed by GB.
  std::snprintf(size, sizeof size, "%7.2f", static_cast<double>(summary.size_bytes) / 1073741824.0);
  out += pad_right(role_text(summary.role), 5) + " " + pad_right(summary.id(), 12) + " " + size +
         "GB " + pad_right(summary.inference_readiness(), 20) + "\n";
  // The install hint appears only together with issues. The live role maps to the draft kind and
  // any other role to refined.
  if (!summary.setup_issues.empty()) {
    out += "   issues: " + join(summary.setup_issues, ", ") + "\n";
    out += std::string("   to install: orvik-helper transcription model download --kind ") +
           (summary.role == FixedModelRole::Live ? "draft" : "refined") + "\n";
  }
}

// Closes the descriptor on every way out of the scope. A copy would close the same descriptor
// twice, so keep it as a plain local.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Follows symbolic links, so a link to a directory counts as a directory. Every stat failure, a
// dangling link included, gives false and leaves st unusable.
bool stat_follow(const std::filesystem::path& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0;
}

// The names in M, or "failed reading model cache dir {M}: {error}". Entries are raw bytes.
kelvo::Result<std::vector<std::string>> list_models_dir(const std::filesystem::path& models_dir) {
  DIR* d = ::opendir(models_dir.c_str());
  if (d == nullptr) {
    return kelvo::Error::os(errno, "failed reading model cache dir " + lossy(models_dir));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells the two apart. It
  // is therefore cleared before each call, again after the loop body, whose allocations may have
  // changed it.
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  // An error part way through discards the names read so far, so a caller never takes a partial
  // listing for the whole directory.
  if (err != 0) return kelvo::Error::os(err, "failed reading model cache dir " + lossy(models_dir));
  return names;
}

// The one normal path component of a clear name ("a/" counts as "a"), or nothing.
std::optional<std::string> single_component(std::string_view name) {
  std::vector<std::string_view> parts;
  // An absolute name is refused here because the loop would drop the empty part before the slash
  // and accept "/a" as "a".
  if (name.starts_with("/")) return std::nullopt;
  size_t start = 0;
  bool first = true;
  // The bound includes name.size() so that an empty tail is visited too; start then becomes size +
  // 1 and the loop ends. "a/" yields "a" and an empty part, which is dropped.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // Like a path's components: empty parts vanish, "." only counts at the start.
    if (!part.empty() && (part != "." || first)) parts.push_back(part);
    // Only the first non-empty part can be a kept ".", so "./a" has two parts and is refused,
    // while "a/." still comes down to "a".
    if (!part.empty()) first = false;
    start = end + 1;
  }
  // An empty name has no parts and fails here as well. Refusing "." and ".." keeps the joined path
  // from naming the models directory itself or its parent.
  if (parts.size() != 1 || parts[0] == "." || parts[0] == "..") return std::nullopt;
  return std::string(parts[0]);
}

// A writer set in the environment takes the place of standard output, for reports and listings
// alike.
kelvo::Status emit(const ModelCommandEnv& env, std::string_view text) {
  return env.out ? env.out(text) : write_stdout(text);
}

// Failures are spelled out only in the JSON form; the text form leaves them to the error status
// that clear_cached_models_in returns. In text a message replaces the list of removed names, while
// JSON carries both.
kelvo::Status emit_clear_report(const ModelCommandEnv& env, bool json,
                                const std::vector<std::string>& removed,
                                std::optional<std::string_view> message,
                                const std::vector<kelvo::Error>& failures = {}) {
  if (json) {
    kelvo::Json out = kelvo::Json::object();
    out["ok"] = failures.empty();
    // The models directory is reported lossily: the removal has already happened, and failing
    // now would report a completed clear as an error.
    out["cacheDir"] = lossy(env.models_dir);
    out["removed"] = kelvo::Json::array();
    for (const std::string& name : removed) out["removed"].push_back(name);
    if (message) out["message"] = std::string(*message);
    if (!failures.empty()) {
      out["notRemoved"] = kelvo::Json::array();
      for (const kelvo::Error& failure : failures) out["notRemoved"].push_back(failure.to_string());
    }
    return emit(env, kelvo::write_json_pretty(out) + "\n");
  }
  if (message) return emit(env, std::string(*message) + "\n");
  if (removed.empty()) return emit(env, "no cached models removed\n");
  return emit(env, "removed cached models: " + join(removed, ", ") + "\n");
}

// A directory is renamed aside first, so that nobody ever sees a half-removed model under its
// own name; a failed tree removal leaves a backup entry that a later cleanup or clear removes.
kelvo::Status remove_collected(int models_fd, const std::filesystem::path& models_dir,
                               const std::string& name, const std::string& group) {
  struct stat st;
  // The link itself is examined, not its target, so a symbolic link to a directory goes to
  // unlinkat below and the target's contents stay. An entry that is already gone counts as
  // success.
  if (::fstatat(models_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return kelvo::ok_status();
  std::filesystem::path path = models_dir / name;
  auto failed = [&](kelvo::Error e) {
    return std::move(e).context("failed removing " + lossy(path));
  };
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(models_fd, name.c_str(), 0) != 0) return failed(kelvo::Error::os_only(errno));
    return kelvo::ok_status();
  }
  std::string target = name;
  // Names starting with a dot are removed where they are. For entry "a" in group "g" the new name
  // is ".g.backup." plus a unique suffix, in the same directory, so the rename copies no data.
  if (!name.starts_with(".")) {
    target = "." + group + ".backup." + unique_staging_suffix();
    if (::renameat(models_fd, name.c_str(), models_fd, target.c_str()) != 0) {
      return failed(kelvo::Error::os_only(errno));
    }
  }
  kelvo::Status removed = remove_path_at(models_fd, target.c_str(), models_dir / target);
  if (!removed.ok()) return failed(std::move(removed).error());
  return kelvo::ok_status();
}

// Collects, under the group's lock, the entries of M that the clear removes.
kelvo::Result<std::vector<std::string>> collect_group(const ModelCommandEnv& env,
                                                      const std::optional<std::string>& name,
                                                      const std::string& group) {
  const std::filesystem::path& m = env.models_dir;
  // Listed again here because the caller's first scan ran without the lock, and entries may have
  // come or gone since.
  KELVO_ASSIGN_OR_RETURN(std::vector<std::string> entries, list_models_dir(m));
  std::vector<std::string> collected;
  struct stat st;
  // Without a name, each entry is matched by the lock id derived from it. Regular files are taken
  // only if they are interrupted downloads; other regular files stay.
  if (!name) {
    for (const std::string& entry : entries) {
      std::filesystem::path path = m / entry;
      if (!stat_follow(path, st)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (clear_lock_id(kelvo::utf8_lossy(entry)) == group) collected.push_back(entry);
      } else if (S_ISREG(st.st_mode) && is_interrupted_download_name(entry)) {
        if (interrupted_download_lock_id(path) == group) collected.push_back(entry);
      }
    }
    return collected;
  }
  for (const std::string& entry : entries) {
    // Its partial archive and, under its lock, every staging entry a run left behind.
    if (is_interrupted_download_part(m / entry, *name) || is_stale_staging_name(entry, *name)) {
      collected.push_back(entry);
    }
  }
  std::filesystem::path own = m / *name;
  // The model's own directory is optional once leftovers were found, so a name with only a partial
  // archive can still be cleared. Something other than a directory under that name stops the clear
  // before anything is removed.
  if (stat_follow(own, st)) {
    if (!S_ISDIR(st.st_mode)) {
      return kelvo::Error::msg("cached model path is not a directory: " + lossy(own));
    }
    collected.push_back(*name);
  } else if (collected.empty()) {
    return kelvo::Error::msg("cached model not found: " + *name + " (expected at " + lossy(own) +
                             ")");
  }
  return collected;
}

// Staging entries of the fixed models in M (a run's leftovers, or a run in progress).
std::vector<std::string> staging_entries(const std::filesystem::path& models_dir) {
  std::vector<std::string> found;
  auto entries = list_models_dir(models_dir);
  // A directory that cannot be read gives an empty list, so this extra information never makes the
  // listing fail.
  if (!entries.ok()) return found;
  for (const std::string& entry : *entries) {
    for (std::string_view id : {std::string_view("model-4bit"), std::string_view("model-6bit")}) {
      if (is_stale_staging_name(entry, id)) found.push_back(entry);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The JSON is built here instead of through render_model_list because leftoverStaging has to be
// added to the value before it is written out.
kelvo::Status run_list(const ModelCommandEnv& env, bool json) {
  FixedModelInventory inventory = cached_model_inventory_for_paths(env.models_dir, env.legacy_dir);
  std::vector<std::string> staging = staging_entries(env.models_dir);
  if (json) {
    KELVO_ASSIGN_OR_RETURN(kelvo::Json value, inventory.to_json());
    value["leftoverStaging"] = kelvo::Json::array();
    for (const std::string& name : staging) {
      // JSON output refuses a name it cannot represent exactly, whereas the text form below prints
      // it lossily.
      if (!kelvo::is_valid_utf8(name)) return kelvo::Error::msg("path contains invalid UTF-8 characters");
      kelvo::Json item = kelvo::Json::object();
      item["name"] = name;
      item["sizeBytes"] = directory_size_bytes(env.models_dir / name);
      value["leftoverStaging"].push_back(item);
    }
    return emit(env, kelvo::write_json_pretty(value) + "\n");
  }
  KELVO_ASSIGN_OR_RETURN(std::string text, render_model_list(inventory, false));
  for (const std::string& name : staging) {
    char size[64];
    std::snprintf(size, sizeof size, "%.2f",
                  static_cast<double>(directory_size_bytes(env.models_dir / name)) / 1073741824.0);
    text += "staging left behind: " + kelvo::utf8_lossy(name) + " (" + size +
            " GB; a download in progress, or remove it with: orvik-helper transcription model clear --all)\n";
  }
  return emit(env, text);
}

}  // namespace

// Returns the text without printing it. Leftover staging entries are not part of it in either
// form; run_list adds them.
kelvo::Result<std::string> render_model_list(const FixedModelInventory& inventory, bool json) {
  if (json) {
    KELVO_ASSIGN_OR_RETURN(kelvo::Json value, inventory.to_json());
    return kelvo::write_json_pretty(value) + "\n";
  }
  std::string out = "fixed models (" + lossy(inventory.cache_dir) + "):\n";
  append_summary_line(out, inventory.live);
  append_summary_line(out, inventory.final_model);
  return out;
}

// Exactly one of name and all must be given. A models directory that cannot be examined is
// reported as nothing to clear, with success, before the name is checked. Removal continues past
// entries that fail, and any failure makes the final status an error even though the rest is gone.
kelvo::Status clear_cached_models_in(const ModelCommandEnv& env,
                                     const std::optional<std::string>& name, bool all, bool json) {
  if (all && name) return kelvo::Error::msg("cannot provide model name with --all");
  if (!all && !name) return kelvo::Error::msg("provide a model name or --all");
  const std::filesystem::path& m = env.models_dir;
  struct stat st;
  if (!stat_follow(m, st)) {
    return emit_clear_report(env, json, {}, "no cached models to clear");
  }

  std::optional<std::string> component;
  std::set<std::string> groups;
  if (name) {
    component = single_component(*name);
    if (!component) return kelvo::Error::msg("model name must be one path component");
    groups.insert(clear_lock_id(*component));
  } else {
    KELVO_ASSIGN_OR_RETURN(std::vector<std::string> entries, list_models_dir(m));
    for (const std::string& entry : entries) {
      std::filesystem::path path = m / entry;
      struct stat own;
      if (::lstat(path.c_str(), &own) != 0) continue;
      // The id sits between the leading dot and ".lock", six characters in all: ".model-4bit.lock"
      // has 16, so substr(1, 10) gives "model-4bit". Requiring more than six rules out an empty
      // id. A group known only by its lock file is still visited, so entries that appear before
      // its lock is taken are found.
      if (S_ISREG(own.st_mode) && entry.size() > 6 && entry.starts_with(".") &&
          entry.ends_with(".lock")) {
        groups.insert(kelvo::utf8_lossy(entry.substr(1, entry.size() - 6)));
        continue;
      }
      // These tests and id functions must match those in collect_group; an entry put in one group
      // here and another there would be missed.
      if (!stat_follow(path, st)) continue;
      if (S_ISDIR(st.st_mode)) {
        groups.insert(clear_lock_id(kelvo::utf8_lossy(entry)));
      } else if (S_ISREG(st.st_mode) && is_interrupted_download_name(entry)) {
        groups.insert(interrupted_download_lock_id(path));
      }
    }
  }

  std::vector<std::string> removed;
  std::vector<kelvo::Error> failures;
  OutputWriter err = env.err ? env.err : OutputWriter(write_stderr);
  for (const std::string& group : groups) {  // std::set: ascending byte order
    // The lock object lives for one pass of the loop, so it covers both the collecting and the
    // removing for this group. It is declared before the descriptor guard and so outlives it.
    KELVO_ASSIGN_OR_RETURN(ModelLock lock, acquire_model_lock(m, group, lock_wait_notice(env, err, group)));
    KELVO_ASSIGN_OR_RETURN(std::vector<std::string> collected, collect_group(env, component, group));
    // A named model can be collected twice, once as a leftover and once as its own directory.
    // Sorting puts equal names side by side, which std::unique needs.
    std::sort(collected.begin(), collected.end());
    collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
    FdGuard models_fd{::open(m.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (models_fd.fd < 0) {
      return kelvo::Error::os(errno, "failed reading model cache dir " + lossy(m));
    }
    for (const std::string& entry : collected) {
      struct stat probe;
      // remove_collected also returns success for a missing entry, so without this check one that
      // vanished would be listed as removed.
      if (::fstatat(models_fd.fd, entry.c_str(), &probe, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // What cannot be removed is reported; the rest is still removed.
      kelvo::Status gone = remove_collected(models_fd.fd, m, entry, group);
      if (!gone.ok()) {
        failures.push_back(std::move(gone).error());
        continue;
      }
      removed.push_back(kelvo::utf8_lossy(entry));
    }
  }
  std::sort(removed.begin(), removed.end());
  // Sent before the failures become a status, so the caller still sees which entries were removed.
  KELVO_TRY(emit_clear_report(env, json, removed, std::nullopt, failures));
  if (failures.empty()) return kelvo::ok_status();
  std::string text = failures.size() == 1 ? "could not remove 1 entry"
                                          : "could not remove " + std::to_string(failures.size()) + " entries";
  // Two failures read "could not remove 2 entries: first; second".
  for (size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : ": ") + failures[i].to_string();
  return kelvo::Error::msg(text);
}

kelvo::Status clear_cached_models(const std::optional<std::string>& name, bool all, bool json) {
  ModelCommandEnv env;
  env.models_dir = kelvo_models_dir();
  env.legacy_dir = legacy_kelvo_models_cache_dir();
  return clear_cached_models_in(env, name, all, json);
}

// The list and clear alternatives are tested first; std::get then throws if the variant holds
// anything but a download. A download without a kind fetches the draft model.
kelvo::Status run_model_command_in(const ModelCommandOptions& options,
                                   const EngineSettings& settings, const ModelCommandEnv& env) {
  if (std::holds_alternative<ModelCommandList>(options.command)) return run_list(env, options.json);
  if (const auto* clear = std::get_if<ModelCommandClear>(&options.command)) {
    return clear_cached_models_in(env, clear->name, clear->all, options.json);
  }
  const auto& download = std::get<ModelCommandDownload>(options.command);
  return download_model_from_mirror_in_cache(env, settings, download.kind.value_or(ModelKind::Draft),
                                             download.force, options.json);
}

kelvo::Status run_model_command(const ModelCommandOptions& options, const EngineSettings& settings) {
  ModelCommandEnv env;
  env.models_dir = kelvo_models_dir();
  env.legacy_dir = legacy_kelvo_models_cache_dir();
  // An unset variable leaves progress_setting at its default, while one set to an empty string is
  // still assigned.
  if (const char* progress = std::getenv("KELVO_MODEL_PROGRESS")) env.progress_setting = progress;
  return run_model_command_in(options, settings, env);
}

}  // namespace libkelvo_core::model
