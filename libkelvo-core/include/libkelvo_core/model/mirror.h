// The model mirror: its base address, its manifest, the entry of one fixed model, the checks an
// entry must pass, archive verification, the free-space rule and download progress lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/result.h"
#include "kelvo/sha256.h"
#include "libkelvo_core/model/output.h"

namespace libkelvo_core::model {

struct ModelMirrorEntry {
  std::string id;
  std::string version;
  std::string archive_path;
  std::string archive_sha256;
  uint64_t archive_size_bytes = 0;
  std::string archive_root;
  bool operator==(const ModelMirrorEntry&) const = default;
};

struct ModelMirrorManifest {
  std::vector<ModelMirrorEntry> models;
};

// The manifest fetch reads at most this much; a longer body is refused.
inline constexpr size_t kMaxManifestBytes = 4 << 20;

// Strict parse: every entry key required and typed, repeated keys refused, other keys ignored.
// Messages name the expected shapes "struct ModelMirrorManifest" and "struct ModelMirrorEntry".
kelvo::Result<ModelMirrorManifest> parse_model_mirror_manifest(std::string_view text);

// The mirror base from KELVO_MODEL_MIRROR_URL: trimmed, trailing "/" removed. No built-in
// mirror is known, so an unset or blank value is an error, and so is anything but https://.
kelvo::Result<std::string> model_mirror_base(const std::optional<std::string>& setting);

// "404 Not Found": the status and its standard reason phrase.
std::string http_status_text(long status);

// The URL with any user name and password removed, for messages.
std::string redact_url(std::string_view url);

// The first entry with this id and version (byte for byte).
std::optional<ModelMirrorEntry> selected_mirror_model_entry(std::vector<ModelMirrorEntry> entries,
                                                            std::string_view id,
                                                            std::string_view version);

// Only an archive_root equal to the id passes; error
// "model manifest has invalid archive root for {id}: {archive_root}".
kelvo::Status check_archive_root(const ModelMirrorEntry& entry);

// base without trailing "/", "/", archive_path without leading "/".
std::string archive_url(std::string_view base, std::string_view archive_path);

// max(3 × archive size, 6 GiB), saturating.
uint64_t needed_free_bytes(uint64_t archive_size_bytes);

// Fails with "insufficient disk space in {M} (need ~{n} GB, available ~{a} GB)" when the
// probe answers below `need`; an unknown answer passes.
using FreeSpaceProbe = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
kelvo::Status ensure_free_space(const std::filesystem::path& models_dir, uint64_t need,
                                const FreeSpaceProbe& probe);

// Size, then SHA-256 against archive_sha256 (trimmed, either case).
kelvo::Status verify_archive_parts(uint64_t byte_count, kelvo::Sha256& hash,
                                   const ModelMirrorEntry& entry);

// Feeds the file to `hash` in 256 KiB blocks; returns the bytes read.
kelvo::Result<uint64_t> hash_file_into(const std::filesystem::path& path, kelvo::Sha256& hash);

// True when KELVO_MODEL_PROGRESS is valid UTF-8 and equals "1" after trimming.
bool progress_enabled_from(const std::optional<std::string>& value);

// Progress lines {"type":"download_progress","model":...,"bytes":...,"total":...}: at most one
// per 4 MiB or per 500 ms, never twice for the same byte count.
class DownloadProgress {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  DownloadProgress(bool enabled, std::string model, OutputWriter writer, Now now);

  kelvo::Status report(uint64_t bytes, uint64_t total, bool done);

 private:
  bool enabled_;
  std::string model_;
  OutputWriter writer_;
  Now now_;
  std::chrono::steady_clock::time_point last_time_;
  uint64_t last_bytes_ = 0;
};

}  // namespace libkelvo_core::model
