// The per-model install lock: an exclusive flock on M/".{id}.lock". It serialises downloads and
// clears of one model across processes. The lock file is never deleted (deleting it would let a
// waiter and a newcomer lock two different files).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "kelvo/result.h"

namespace libkelvo_core::model {

// Holds the lock while alive; closing the file releases it. Move-only.
class ModelLock {
 public:
  ModelLock() = default;
  explicit ModelLock(int fd) : fd_(fd) {}
  ~ModelLock();
  ModelLock(ModelLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ModelLock& operator=(ModelLock&& other) noexcept;
  ModelLock(const ModelLock&) = delete;
  ModelLock& operator=(const ModelLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Called once, before blocking, when another holder has the lock (tests use it to know that
// the caller is waiting).
using LockWaitHook = std::function<void(const std::filesystem::path& lock_path)>;

// Opens (creating, mode 0o666 before the umask, O_NOFOLLOW|O_CLOEXEC) and locks
// M/".{id}.lock", waiting as long as another holder keeps it.
// Errors: "failed opening model install lock {path}", "failed locking model install lock {path}".
kelvo::Result<ModelLock> acquire_model_lock(const std::filesystem::path& models_dir,
                                            std::string_view id,
                                            const LockWaitHook& on_wait = {});

}  // namespace libkelvo_core::model
