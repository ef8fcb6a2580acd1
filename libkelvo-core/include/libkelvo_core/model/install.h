// Staging and atomic installation: a verified archive becomes an installed model without a
// half-written model ever standing at M/id. The caller holds the model's install lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "kelvo/result.h"
#include "libkelvo_core/model/fixed_models.h"

namespace libkelvo_core::model {

// Removes stale staging entries of `id` in M (see staging_names.h) whose own modification time
// is at least 24 hours before `now`; younger or future-dated entries stay. Listing failure:
// "failed reading model cache {M}"; other failures are the bare OS error.
kelvo::Status cleanup_stale_model_staging(const std::filesystem::path& models_dir, std::string_view id,
                                          std::chrono::system_clock::time_point now);

// The one-step exchange of two paths: 0 or an errno. Tests pass one that fails the way a file
// system without RENAME_EXCHANGE (EINVAL) or a refusing one (EACCES, EBUSY, ...) would.
using ExchangeCall = std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)>;

// Exchanges two paths in one step (renameat2 RENAME_EXCHANGE, or `exchange` when given). Where
// the file system cannot exchange (EINVAL, ENOSYS, ENOTSUP), three renames through a
// ".{b}.backup.{sfx}" name reach the same end state and are undone on failure; other errors
// are returned. Paths with an embedded NUL: "invalid model staging path" (a) or
// "invalid model target path" (b).
kelvo::Status atomic_exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b,
                                    const ExchangeCall& exchange = {});

// The fallback of atomic_exchange_paths on its own: b to ".{b}.backup.{sfx}", a to b, the
// backup to a; each step is undone when a later one fails. Bare OS errors.
kelvo::Status exchange_paths_by_renames(const std::filesystem::path& a, const std::filesystem::path& b);

// fsyncs every regular file and directory of the tree below `root` (links not followed).
kelvo::Status sync_tree(const std::filesystem::path& root);

struct InstallHooks {
  // Runs right after an exchange put the new copy at the target (tests break it here).
  std::function<void(const std::filesystem::path& target)> after_exchange;
  // Replaces renameat2(RENAME_EXCHANGE) for both the exchange and its undo.
  ExchangeCall exchange;
};

// Installs the staged copy S at T: a no-replace rename when T is absent, else an exchange
// followed by a check of T and an exchange back when T turns out incomplete. Errors:
// "replacement model is incomplete: {issues}", "failed installing model from {S} to {T}",
// "failed atomically swapping model from {S} to {T}", "installed model is incomplete: {issues}",
// "installed model validation failed and rollback failed".
kelvo::Status install_validated_model(ModelKind kind, const std::filesystem::path& staged,
                                      const std::filesystem::path& target,
                                      const InstallHooks& hooks = {});

}  // namespace libkelvo_core::model
