/*
 * Builds and recognises the dot-prefixed names that partial archives, staging entries and lock
 * files carry in a models directory. The name checks are pure string work; only
 * is_interrupted_download_part, and interrupted_download_lock_id through it, looks at the disk.
 * partial_archive_path writes the form "." id "-" version suffix that the interrupted-download
 * checks take apart, so the two sides must change together.
 */
#include "libkelvo_core/model/staging_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "kelvo/utf8.h"

namespace libkelvo_core::model {
namespace {

constexpr std::string_view kPartSuffix = ".tar.zst.part";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string clear_lock_id(std::string_view name) {
  if (starts_with(name, ".")) name.remove_prefix(1);
  // Markers are tried in list order, not by position: ".m.swap.download" matches ".download" first
  // and gives "m.swap".
  for (std::string_view marker : {".download", ".extract", ".swap", ".backup"}) {
    size_t at = name.find(marker);
    if (at != std::string_view::npos) return std::string(name.substr(0, at));
  }
  return std::string(name);
}

bool is_interrupted_download_name(std::string_view file_name) {
  // The suffix itself begins with a dot, so without the strict size test a bare ".tar.zst.part"
  // would pass.
  return file_name.size() > kPartSuffix.size() && starts_with(file_name, ".") &&
         file_name.ends_with(kPartSuffix);
}

bool interrupted_download_name_belongs_to(std::string_view file_name, std::string_view id) {
  if (!is_interrupted_download_name(file_name) || !kelvo::is_valid_utf8(file_name)) return false;
  std::string_view stem = file_name.substr(1, file_name.size() - 1 - kPartSuffix.size());
  if (!starts_with(stem, id) || stem.size() <= id.size() || stem[id.size()] != '-') return false;
  std::string_view version = stem.substr(id.size() + 1);
  // A hyphen in the version is refused so that one id cannot claim another's file: for
  // ".model-4bit-1.2.tar.zst.part", id "model" would leave "4bit-1.2", while "model-4bit" leaves
  // "1.2".
  return version.find('-') == std::string_view::npos;
}

bool is_interrupted_download_part(const std::filesystem::path& path, std::string_view id) {
  if (!interrupted_download_name_belongs_to(path.filename().native(), id)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string interrupted_download_lock_id(const std::filesystem::path& path) {
  for (std::string_view id : {std::string_view("model-4bit"), std::string_view("model-6bit")}) {
    if (is_interrupted_download_part(path, id)) return std::string(id);
  }
  return kelvo::utf8_lossy(path.filename().native());
}

bool is_stale_staging_name(std::string_view name, std::string_view id) {
  std::string base = "." + std::string(id);
  if (name == base + ".download" || name == base + ".extract") return true;
  for (std::string_view kind : {".download.", ".extract.", ".swap.", ".backup."}) {
    if (starts_with(name, base + std::string(kind))) return true;
  }
  return false;
}

std::string unique_staging_suffix() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch would give a negative count and a second hyphen in the suffix.
  if (nanos < 0) nanos = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

std::filesystem::path model_lock_path(const std::filesystem::path& models_dir, std::string_view id) {
  return models_dir / ("." + std::string(id) + ".lock");
}

std::filesystem::path partial_archive_path(const std::filesystem::path& models_dir,
                                           std::string_view id, std::string_view version) {
  return models_dir / ("." + std::string(id) + "-" + std::string(version) + std::string(kPartSuffix));
}

}  // namespace libkelvo_core::model
