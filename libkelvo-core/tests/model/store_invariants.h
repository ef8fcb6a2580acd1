// Test support: what must hold in and around the models directory after a download stopped at
// any point (a crash, a failure, or success):
//   - the installed model is absent, or it is one of the expected copies (told apart by their
//     "marker" file) and it is complete;
//   - a partial archive is a prefix of the archive being downloaded;
//   - the models directory holds nothing but the model, its lock, its partial archive and its
//     own staging entries;
//   - nothing outside the models directory changed (compared with a snapshot);
//   - nobody holds the install lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "libkelvo_core/model/readiness.h"
#include "libkelvo_core/model/staging_names.h"
#include "model/store_test_util.h"

namespace model_test {

// Every entry below `root` except `skip` (and what is below it): path -> type, mode, size,
// modification time and contents of regular files.
inline std::map<std::string, std::string> tree_snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) what += " " + read_file(it->path());
    out[fs::relative(it->path(), root).string()] = what;
  }
  return out;
}

// True when nobody holds the install lock (or it was never made).
inline bool install_lock_is_free(const fs::path& models_dir, std::string_view id) {
  fs::path path = libkelvo_core::model::model_lock_path(models_dir, id);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

struct StoreState {
  fs::path world;       // the folder around the models directory
  fs::path models_dir;  // world / "models"
  libkelvo_core::ModelKind kind = libkelvo_core::ModelKind::Refined;
  std::string archive;  // the archive being downloaded
  std::map<std::string, std::string> before;  // tree_snapshot(world, models_dir) at the start

  std::string id() const { return std::string(libkelvo_core::model::fixed_model_id(kind)); }
  fs::path target() const { return models_dir / id(); }
  fs::path partial() const { return libkelvo_core::model::partial_archive_path(models_dir, id(), "v1"); }

  void take_snapshot() { before = tree_snapshot(world, models_dir); }

  // The marker of the installed model, or "" when there is none.
  std::string installed_marker() const {
    return fs::exists(target()) ? read_file(target() / "marker") : std::string();
  }

  // `markers`: the copies that may stand at the target ("" allows none). `complete`: an
  // installed copy must pass the readiness checks.
  void expect_invariants(const std::set<std::string>& markers, bool complete, const std::string& label) const {
    std::string marker = installed_marker();
    EXPECT_TRUE(markers.count(marker)) << label << ": installed marker '" << marker << "'";
    if (!marker.empty() && complete) {
      EXPECT_TRUE(libkelvo_core::model::model_setup_issues(kind, target()).empty()) << label;
    }
    if (fs::exists(partial())) {
      std::string bytes = read_file(partial());
      EXPECT_LE(bytes.size(), archive.size()) << label;
      EXPECT_TRUE(archive.compare(0, bytes.size(), bytes) == 0) << label << ": partial archive is not a prefix";
    }
    if (fs::exists(models_dir)) {
      for (const std::string& name : names_in(models_dir)) {
        bool known = name == id() || name == "." + id() + ".lock" ||
                     name == partial().filename().string() ||
                     libkelvo_core::model::is_stale_staging_name(name, id());
        EXPECT_TRUE(known) << label << ": unexpected entry " << name;
      }
    }
    EXPECT_EQ(tree_snapshot(world, models_dir), before) << label << ": something outside the models directory changed";
    EXPECT_TRUE(install_lock_is_free(models_dir, id())) << label;
  }
};

}  // namespace model_test
