/*
 * Checks where model directories are placed and which of two candidates wins. The location test is
 * pure path computation: a table of made-up variables goes through Environment::from_map and the
 * resulting paths are compared. The resolve tests need real directories, so they build primary and
 * legacy trees under a TempDir, one step at a time, and the order of the creations is part of each
 * expectation. The last test ties the two together by checking that EngineSettings picks its
 * refined-model directory with the same lookup.
 */
#include "libkelvo_core/model/dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libkelvo_core/settings/engine_settings.h"

namespace libkelvo_core::model {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "kelvo-modeldir-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload does not report a failed removal by throwing, which would end the
    // process from inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct DirCase {
  const char* label;
  std::map<std::string, std::string> vars;
  // nullopt means that no account home is known, which is what lets the table reach the "./"
  // results.
  std::optional<std::string> account_home;
  std::string models;
  std::string legacy;
};

TEST(ModelDirLocations, FollowXdgThenHomeThenAccountThenCurrentDirectory) {
  // The data and cache locations fall back independently of each other. In "no_home_but_xdg" the
  // models directory comes from XDG_DATA_HOME, while the legacy one, with neither XDG_CACHE_HOME
  // nor a home, ends at "./kelvo/models". An empty variable counts as unset, and a relative XDG
  // path is skipped as well.
  const std::vector<DirCase> cases = {
      {"home", {{"HOME", "/h"}}, "/acct", "/h/.local/share/kelvo/models", "/h/.cache/kelvo/models"},
      {"xdg", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/cache"}},
       std::nullopt, "/data/kelvo/models", "/cache/kelvo/models"},
      {"relative_xdg_ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", ""}},
       std::nullopt, "/h/.local/share/kelvo/models", "/h/.cache/kelvo/models"},
      {"empty_home_uses_account", {{"HOME", ""}}, "/acct", "/acct/.local/share/kelvo/models",
       "/acct/.cache/kelvo/models"},
      {"unset_home_uses_account", {}, "/acct", "/acct/.local/share/kelvo/models",
       "/acct/.cache/kelvo/models"},
      {"no_home", {}, std::nullopt, "./kelvo/models", "./kelvo/models"},
      {"no_home_but_xdg", {{"XDG_DATA_HOME", "/data"}}, std::nullopt, "/data/kelvo/models",
       "./kelvo/models"},
  };
  for (const DirCase& c : cases) {
    Environment env = Environment::from_map(c.vars, c.account_home);
    EXPECT_EQ(kelvo_models_dir(env), fs::path(c.models)) << c.label;
    EXPECT_EQ(legacy_kelvo_models_cache_dir(env), fs::path(c.legacy)) << c.label;
  }
}

TEST(ModelDirResolve, LegacyOnlyWhenThePrimaryIsMissingAndTheLegacyExists) {
  TempDir tmp;
  fs::path primary = tmp.path() / "data";
  fs::path legacy = tmp.path() / "cache";
  fs::create_directories(primary);
  fs::create_directories(legacy);

  // With no copy anywhere the answer is still the primary path, although nothing exists there yet.
  EXPECT_EQ(resolve_model_dir_for_paths(primary, legacy, "m"), primary / "m");  // neither

  fs::create_directories(legacy / "m");
  EXPECT_EQ(resolve_model_dir_for_paths(primary, legacy, "m"), legacy / "m");  // legacy only

  fs::create_directories(primary / "m");
  EXPECT_EQ(resolve_model_dir_for_paths(primary, legacy, "m"), primary / "m");  // both

  // A dangling link does not count as the primary existing (links are followed).
  fs::create_directories(legacy / "n");
  // The link's target is never created, so the link itself exists while the path it leads to does
  // not.
  fs::create_directory_symlink(tmp.path() / "gone", primary / "n");
  EXPECT_EQ(resolve_model_dir_for_paths(primary, legacy, "n"), legacy / "n");

  // Any existing entry counts, also a plain file.
  fs::create_directories(legacy / "f");
  { std::ofstream(primary / "f") << "x"; }
  EXPECT_EQ(resolve_model_dir_for_paths(primary, legacy, "f"), primary / "f");
}

TEST(ModelDirResolve, SettingsDefaultRefinedDirectoryUsesTheLegacyCopy) {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path cache = tmp.path() / "cache";
  fs::create_directories(cache / "kelvo" / "models" / "model-6bit");
  // Both XDG variables are absolute, so no home directory takes part in the result.
  Environment env = Environment::from_map(
      {{"XDG_DATA_HOME", data.string()}, {"XDG_CACHE_HOME", cache.string()}});
  EXPECT_EQ(resolve_model_dir("model-6bit", env), cache / "kelvo" / "models" / "model-6bit");
  EXPECT_EQ(resolve_model_dir("model-4bit", env), data / "kelvo" / "models" / "model-4bit");
  // Only model-6bit was created, and only below the cache tree, so both ways of building the
  // settings must end at the legacy copy.
  EXPECT_EQ(EngineSettings::from_env(env).refine_model_dir,
            cache / "kelvo" / "models" / "model-6bit");
  EXPECT_EQ(EngineSettings::defaults(env).refine_model_dir,
            cache / "kelvo" / "models" / "model-6bit");
}

}  // namespace
}  // namespace libkelvo_core::model
