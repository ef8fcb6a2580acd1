/*
 * Guards a model's installation with an exclusive flock on a lock file. A first attempt doesn't
 * block; if another holder is found, the wait hook runs once and a blocking call follows. Closing
 * the descriptor held by ModelLock drops the lock, while the file itself stays on disk.
 */
#include "libkelvo_core/model/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "libkelvo_core/model/staging_names.h"

namespace libkelvo_core::model {

ModelLock::~ModelLock() { release(); }

// Drops the lock held so far, then takes over the other's descriptor; the -1 left behind prevents
// a second close.
ModelLock& ModelLock::operator=(ModelLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void ModelLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

kelvo::Result<ModelLock> acquire_model_lock(const std::filesystem::path& models_dir,
                                            std::string_view id, const LockWaitHook& on_wait) {
  std::filesystem::path path = model_lock_path(models_dir, id);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return kelvo::Error::os(errno, "failed opening model install lock " + path.string());
  }
  // From here the object owns fd, so the error returns below close it too.
  ModelLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK && errno != EINTR) {
    return kelvo::Error::os(errno, "failed locking model install lock " + path.string());
  }
  if (on_wait) on_wait(path);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return kelvo::Error::os(errno, "failed locking model install lock " + path.string());
  return lock;
}

}  // namespace libkelvo_core::model
