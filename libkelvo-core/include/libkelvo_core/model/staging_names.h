// Names of the entries the store keeps beside installed models in the models directory M:
//   .{id}.lock                       install lock, never deleted
//   .{id}.download.{sfx}             download staging (holds the verified archive)
//   .{id}.extract.{sfx}              extraction staging
//   .{id}.swap.{sfx}                 staged root before install; the old model after an exchange
//   .{id}.backup.{sfx}               a model renamed aside by clear or by the exchange fallback
//   .{id}-{version}.tar.zst.part     partial archive of an interrupted download
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace libkelvo_core::model {

// Owner id of an entry name: one leading "." dropped, then cut before the first ".download",
// else ".extract", else ".swap", else ".backup"; otherwise the whole dot-stripped name.
std::string clear_lock_id(std::string_view name);

// True when `path` is a regular file (links followed) named ".{id}-{version}.tar.zst.part"
// with valid UTF-8. The version after "{id}-" must not itself contain "-", so that the partial
// archive of "model-4bit" never counts as one of a model named "model".
bool is_interrupted_download_part(const std::filesystem::path& path, std::string_view id);

// "model-4bit" or "model-6bit" when the path is one of their partial archives, else the file
// name (invalid UTF-8 replaced).
std::string interrupted_download_lock_id(const std::filesystem::path& path);

// Name test of is_interrupted_download_part without the file-system check.
bool is_interrupted_download_name(std::string_view file_name);
bool interrupted_download_name_belongs_to(std::string_view file_name, std::string_view id);

// Stale-staging names of id: ".{id}.download", ".{id}.extract", or a name starting with
// ".{id}.download.", ".{id}.extract.", ".{id}.swap." or ".{id}.backup.".
bool is_stale_staging_name(std::string_view name, std::string_view id);

// "{pid}-{nanoseconds since the Unix epoch}" (0 when the clock reads before the epoch).
std::string unique_staging_suffix();

// M / ".{id}.lock".
std::filesystem::path model_lock_path(const std::filesystem::path& models_dir, std::string_view id);

// M / ".{id}-{version}.tar.zst.part".
std::filesystem::path partial_archive_path(const std::filesystem::path& models_dir,
                                           std::string_view id, std::string_view version);

}  // namespace libkelvo_core::model
