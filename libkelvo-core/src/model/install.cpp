/*
 * Puts a checked model directory at its target path and clears out old staging entries.
 * install_validated_model checks the staged tree, flushes it to disk, then renames it to a free
 * target or swaps it with the model already there. After a swap the previous model waits at the
 * staged path until the new one passes the same check at the target; if it doesn't, a second swap
 * brings the old one back. Swaps use renameat2, or three plain renames where the file system can't
 * exchange.
 */
#include "libkelvo_core/model/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kelvo/utf8.h"
#include "libkelvo_core/model/readiness.h"
#include "libkelvo_core/model/staging_names.h"
#include "libkelvo_core/model/tree.h"
#include "model/fault_point.h"

namespace libkelvo_core::model {
namespace {

std::string lossy(const std::filesystem::path& path) { return kelvo::utf8_lossy(path.native()); }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// c_str() ends at an embedded NUL, so a system call would act on a shorter, different path.
bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// fsync needs an open descriptor, even for a directory. O_NOFOLLOW makes the open fail when the
// last component is a symbolic link.
kelvo::Status fsync_path(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kelvo::Error::os(errno, "failed syncing " + lossy(path));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return kelvo::Error::os(err, "failed syncing " + lossy(path));
  return kelvo::ok_status();
}

// A rename is recorded in the directory holding the name, so that directory must be flushed for
// the rename to survive a power loss. A bare "m" has an empty parent, which stands for ".".
kelvo::Status sync_parent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return fsync_path(parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY);
}

// First install: never replaces something that appeared at the target meanwhile.
kelvo::Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return kelvo::ok_status();
  }
  // These two codes are taken as lack of support for the flag or the call. Others, such as EEXIST
  // for an occupied target, are the real outcome and go to the caller.
  if (errno != EINVAL && errno != ENOSYS) return kelvo::Error::os_only(errno);
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return kelvo::Error::os_only(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return kelvo::Error::os_only(errno);
  return kelvo::ok_status();
}

}  // namespace

kelvo::Status cleanup_stale_model_staging(const std::filesystem::path& models_dir, std::string_view id,
                                          std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(models_dir.c_str());
  if (d == nullptr) return kelvo::Error::os(errno, "failed reading model cache " + lossy(models_dir));
  // Names are collected first, so that nothing is removed while the directory is still being read.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; clearing errno before each call tells the
  // two apart.
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return kelvo::Error::os_only(err);
  for (const std::string& name : names) {
    if (!is_stale_staging_name(kelvo::utf8_lossy(name), id)) continue;
    std::filesystem::path path = models_dir / name;
    struct stat st;
    // lstat judges a symbolic link by its own time, not by that of the file it points to.
    if (::lstat(path.c_str(), &st) != 0) return kelvo::Error::os_only(errno);
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // An entry changed 23 hours ago stays and one of 25 hours goes. A time in the future counts as
    // recent, so a clock set back doesn't cause a removal.
    if (modified > now || now - modified < std::chrono::hours(24)) continue;
    KELVO_TRY(remove_path(path));
  }
  return kelvo::ok_status();
}

kelvo::Status atomic_exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b,
                                    const ExchangeCall& exchange) {
  if (has_nul(a)) return kelvo::Error::msg("invalid model staging path");
  if (has_nul(b)) return kelvo::Error::msg("invalid model target path");
  int err = 0;
  // The hook reports like errno, with 0 for success, so its result takes the same fallback path as
  // the system call's.
  if (exchange) {
    err = exchange(a, b);
  } else if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    err = errno;
  }
  if (err == 0) return kelvo::ok_status();
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return kelvo::Error::os_only(err);
  // The file system cannot exchange in one step.
  return exchange_paths_by_renames(a, b);
}

// Swaps in three renames: b to a hidden name beside it, a to b, then the hidden name to a. Keeping
// the hidden name in b's own directory avoids a move across file systems. Between the first two
// renames nothing exists at b, and the old contents are found only under the ".backup." name.
kelvo::Status exchange_paths_by_renames(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::filesystem::path aside =
      b.parent_path() / ("." + b.filename().string() + ".backup." + unique_staging_suffix());
  if (::rename(b.c_str(), aside.c_str()) != 0) return kelvo::Error::os_only(errno);
  KELVO_MODEL_FAULT_POINT("exchange.moved_aside");
  if (::rename(a.c_str(), b.c_str()) != 0) {
    int err = errno;
    ::rename(aside.c_str(), b.c_str());
    return kelvo::Error::os_only(err);
  }
  KELVO_MODEL_FAULT_POINT("exchange.moved_in");
  // On failure the steps are undone in reverse: the new contents must leave b before the old ones
  // can return there. The error reported is that of the failed step, not of the undoing.
  if (::rename(aside.c_str(), a.c_str()) != 0) {
    int err = errno;
    ::rename(b.c_str(), a.c_str());
    ::rename(aside.c_str(), b.c_str());
    return kelvo::Error::os_only(err);
  }
  return kelvo::ok_status();
}

// Walks the tree with an explicit stack. Each directory is listed and closed before its files are
// flushed, so one directory stream is open at a time; the directory itself follows its files.
// Symbolic links are neither followed nor flushed.
kelvo::Status sync_tree(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> stack{root};
  while (!stack.empty()) {
    std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return kelvo::Error::os(errno, "failed syncing " + lossy(dir));
    std::vector<std::filesystem::path> files;
    while (dirent* entry = ::readdir(d)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) stack.push_back(dir / entry->d_name);
      if (S_ISREG(st.st_mode)) files.push_back(dir / entry->d_name);
    }
    ::closedir(d);
    for (const auto& file : files) KELVO_TRY(fsync_path(file, O_RDONLY));
    KELVO_TRY(fsync_path(dir, O_RDONLY | O_DIRECTORY));
  }
  return kelvo::ok_status();
}

kelvo::Status install_validated_model(ModelKind kind, const std::filesystem::path& staged,
                                      const std::filesystem::path& target, const InstallHooks& hooks) {
  // Checked before anything at the target is touched, so an incomplete download can't disturb the
  // installed model.
  std::vector<std::string> staged_issues = model_setup_issues(kind, staged);
  if (!staged_issues.empty()) {
    return kelvo::Error::msg("replacement model is incomplete: " + join(staged_issues));
  }
  // The contents must be on disk before the rename is; otherwise a power loss could leave the
  // target name on files with missing data.
  KELVO_TRY(sync_tree(staged));
  struct stat st;
  // lstat also finds a dangling symbolic link, so that too counts as an occupied target and takes
  // the exchange route.
  if (::lstat(target.c_str(), &st) != 0) {
    KELVO_MODEL_FAULT_POINT("install.before_rename");
    kelvo::Status moved = rename_no_replace(staged, target);
    if (!moved.ok()) {
      return std::move(moved).error().context("failed installing model from " + lossy(staged) +
                                              " to " + lossy(target));
    }
    return sync_parent(target);
  }
  KELVO_MODEL_FAULT_POINT("install.before_exchange");
  kelvo::Status swapped = atomic_exchange_paths(staged, target, hooks.exchange);
  if (!swapped.ok()) {
    return std::move(swapped).error().context("failed atomically swapping model from " +
                                              lossy(staged) + " to " + lossy(target));
  }
  KELVO_TRY(sync_parent(target));
  KELVO_MODEL_FAULT_POINT("install.after_exchange");
  if (hooks.after_exchange) hooks.after_exchange(target);
  std::vector<std::string> installed_issues = model_setup_issues(kind, target);
  if (installed_issues.empty()) {
    // The previous model now at S; a failed removal leaves a stale entry for a later cleanup.
    (void)remove_path(staged);
    return kelvo::ok_status();
  }
  KELVO_MODEL_FAULT_POINT("install.rollback_began");
  // An exchange is its own inverse, so the same arguments undo it and the rejected model ends up
  // at the staged path again. The install still returns an error after a successful rollback.
  kelvo::Status back = atomic_exchange_paths(staged, target, hooks.exchange);
  if (!back.ok()) {
    return std::move(back).error().context("installed model validation failed and rollback failed");
  }
  KELVO_MODEL_FAULT_POINT("install.rolled_back");
  return kelvo::Error::msg("installed model is incomplete: " + join(installed_issues));
}

}  // namespace libkelvo_core::model
