/*
 * Decides which directory a model is loaded from. Two candidate roots, data and legacy cache, come
 * from the XDG variables or the home directory; then the file system is checked for the model
 * under each. Directories are neither created nor opened.
 */
#include "libkelvo_core/model/dirs.h"

#include <sys/stat.h>

#include <optional>
#include <string>

namespace libkelvo_core::model {

namespace fs = std::filesystem;

namespace {

// An empty HOME counts as unset. The account lookup is tried next, if that hook is present at all.
std::optional<fs::path> home_dir(const Environment& env) {
  std::optional<std::string> home = env.var("HOME");
  if (home && !home->empty()) return fs::path(*home);
  std::optional<std::string> account = env.account_home ? env.account_home() : std::nullopt;
  if (account && !account->empty()) return fs::path(*account);
  return std::nullopt;
}

// $XDG_<kind>/kelvo/models when the variable holds an absolute path, else
// <home>/<home_relative>/kelvo/models, else ./kelvo/models.
fs::path kelvo_dir_under(const Environment& env, const char* xdg_var, const char* home_relative) {
  std::optional<std::string> xdg = env.var(xdg_var);
  // /data gives /data/kelvo/models, whereas the relative value data is skipped and the home
  // directory decides.
  if (xdg && !xdg->empty() && xdg->front() == '/') return fs::path(*xdg) / "kelvo" / "models";
  if (std::optional<fs::path> home = home_dir(env))
    return *home / home_relative / "kelvo" / "models";
  return fs::path(".") / "kelvo" / "models";
}

// stat resolves links, so a dangling symlink counts as missing, as does a path that cannot be
// reached.
bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

fs::path kelvo_models_dir() { return kelvo_models_dir(Environment::process()); }
fs::path kelvo_models_dir(const Environment& env) {
  return kelvo_dir_under(env, "XDG_DATA_HOME", ".local/share");
}

fs::path legacy_kelvo_models_cache_dir() {
  return legacy_kelvo_models_cache_dir(Environment::process());
}
fs::path legacy_kelvo_models_cache_dir(const Environment& env) {
  return kelvo_dir_under(env, "XDG_CACHE_HOME", ".cache");
}

// The legacy copy is chosen only when it exists and the primary does not. If neither exists the
// primary path is returned, so a result may name a directory that is not there yet.
fs::path resolve_model_dir_for_paths(const fs::path& primary, const fs::path& legacy,
                                     std::string_view model_name) {
  fs::path p = primary / model_name;
  fs::path l = legacy / model_name;
  if (!exists_following_links(p) && exists_following_links(l)) return l;
  return p;
}

fs::path resolve_model_dir(std::string_view model_name) {
  return resolve_model_dir(model_name, Environment::process());
}
fs::path resolve_model_dir(std::string_view model_name, const Environment& env) {
  return resolve_model_dir_for_paths(kelvo_models_dir(env), legacy_kelvo_models_cache_dir(env),
                                     model_name);
}

}  // namespace libkelvo_core::model
