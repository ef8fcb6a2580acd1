/*
 * Measures, deletes and creates directory trees. Sizing is best effort and skips what it cannot
 * read, while deletion stops at the first error and returns it. remove_path splits a path into
 * parent and final name, opens the parent and passes both to remove_path_at, which starts the
 * recursive remove_entry. Below that point each step names an entry relative to an open directory
 * descriptor, so renaming a parent directory meanwhile does not redirect the deletion.
 */
#include "libkelvo_core/model/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "kelvo/utf8.h"

namespace libkelvo_core {

uint64_t directory_size_bytes(const std::filesystem::path& path) {
  uint64_t total = 0;
  std::vector<std::filesystem::path> stack{path};
  while (!stack.empty()) {
    std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    // An unreadable or vanished directory adds nothing, so the total can be lower than the real
    // size.
    if (d == nullptr) continue;
    int fd = ::dirfd(d);
    while (dirent* entry = ::readdir(d)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // Links are neither followed nor counted, which also keeps a link cycle from looping the
      // walk.
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        // The sum sticks at the maximum instead of wrapping to a small number.
        total = size > std::numeric_limits<uint64_t>::max() - total
                    ? std::numeric_limits<uint64_t>::max()
                    : total + size;
      } else if (S_ISDIR(st.st_mode)) {
        stack.push_back(dir / entry->d_name);
      }
    }
    ::closedir(d);
  }
  return total;
}

namespace model {
namespace {

// Deeper trees than this are not ours; refusing keeps the descriptor use bounded.
constexpr int kMaxRemoveDepth = 256;

// Closes the descriptor on each way out of a scope, including the early returns hidden in the
// KELVO macros. Copying is deleted because two owners would close the same number twice.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The names inside the open directory `fd` (which stays open and owned by the caller).
kelvo::Result<std::vector<std::string>> list_names(int fd) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and `fd`
  // stays usable. Both share one read position, so a second listing of the same `fd` would start
  // where this one ended.
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return kelvo::Error::os_only(errno);
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    // close may overwrite errno, so the cause is saved first.
    int err = errno;
    ::close(dup_fd);
    return kelvo::Error::os_only(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because emplace_back may have changed it.
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return kelvo::Error::os_only(err);
  return names;
}

// Removes `name` inside `dir_fd`; `shown` is its path for messages. A missing entry counts as
// removed when `missing_ok`.
kelvo::Status remove_entry(int dir_fd, const char* name, const std::filesystem::path& shown, int depth,
                           bool missing_ok) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && missing_ok) return kelvo::ok_status();
    return kelvo::Error::os_only(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // Each level keeps one descriptor open while its children are removed. The top entry has depth
    // 0, so a directory at depth 256 is refused; entries removed before that stay removed.
    if (depth >= kMaxRemoveDepth) {
      return kelvo::Error::msg("directory tree deeper than " + std::to_string(kMaxRemoveDepth) +
                               " levels at " + kelvo::utf8_lossy(shown.native()));
    }
    int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      FdCloser closer(child);
      // The names are collected before anything is unlinked, so the deletions cannot disturb a
      // directory read in progress.
      KELVO_ASSIGN_OR_RETURN(std::vector<std::string> names, list_names(child));
      for (const std::string& entry : names) {
        // An entry that disappears between the listing and this call is already in the wanted
        // state, hence missing_ok.
        KELVO_TRY(remove_entry(child, entry.c_str(), shown / entry, depth + 1, /*missing_ok=*/true));
      }
      if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
        if (errno == ENOENT && missing_ok) return kelvo::ok_status();
        return kelvo::Error::os_only(errno);
      }
      return kelvo::ok_status();
    }
    // Replaced by a link or a file since the stat: unlink whatever is there now.
    if (errno != ELOOP && errno != ENOTDIR) {
      if (errno == ENOENT && missing_ok) return kelvo::ok_status();
      return kelvo::Error::os_only(errno);
    }
  }
  if (::unlinkat(dir_fd, name, 0) != 0) {
    if (errno == ENOENT && missing_ok) return kelvo::ok_status();
    return kelvo::Error::os_only(errno);
  }
  return kelvo::ok_status();
}

}  // namespace

kelvo::Status remove_path_at(int dir_fd, const char* name, const std::filesystem::path& shown) {
  return remove_entry(dir_fd, name, shown.empty() ? std::filesystem::path(name) : shown, 0,
                      /*missing_ok=*/false);
}

kelvo::Status remove_path(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  // A trailing slash leaves an empty filename: "a/b/" becomes "a/b" here. The root is its own
  // parent, which ends the loop.
  while (!target.has_filename() && target.has_parent_path() && target != target.parent_path()) {
    target = target.parent_path();
  }
  std::filesystem::path parent = target.parent_path();
  // A bare name such as "x" has no parent part and is looked up in the working directory.
  if (parent.empty()) parent = ".";
  std::string name = target.filename().native();
  // "/" still has an empty name after the loop, and "." and ".." do not name an entry that can be
  // unlinked from its parent.
  if (name.empty() || name == "." || name == "..") return kelvo::Error::os_only(EINVAL);
  int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return kelvo::Error::os_only(errno);
  FdCloser closer(dir_fd);
  return remove_path_at(dir_fd, name.c_str(), target);
}

kelvo::Status create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // A directory that already exists leaves `ec` clear, so repeating the call succeeds.
  if (ec) return kelvo::Error::os_only(ec.value());
  return kelvo::ok_status();
}

}  // namespace model
}  // namespace libkelvo_core
