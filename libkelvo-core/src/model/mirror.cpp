/*
 * Handles the steps around a model download that need no network code of their own. The configured
 * base address and the JSON manifest are checked and parsed, an entry is picked by id and version,
 * and its archive root, URL and disk space are worked out. hash_file_into yields the byte count
 * and hash state that verify_archive_parts compares with the entry. DownloadProgress alone keeps
 * state between calls: the last count and time reported, which limit how often a line is written.
 */
#include "libkelvo_core/model/mirror.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "kelvo/json.h"
#include "kelvo/utf8.h"

namespace libkelvo_core::model {
namespace {

// The result points into the caller's text and must not outlive it.
std::string_view trim_view(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// serde-style names of a JSON value's kind, for type errors.
std::string describe(const kelvo::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  // The unsigned case comes before the signed one, so 9223372036854775808, which is too large for
  // int64_t, keeps its digits.
  if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
  if (v.is_number_integer()) return "integer `" + std::to_string(v.get<int64_t>()) + "`";
  if (v.is_number_float()) return "floating point `" + kelvo::format_json_f64(v.get<double>()) + "`";
  if (v.is_string()) {
    std::string quoted;
    kelvo::append_json_string(quoted, v.get<std::string>());
    return "string " + quoted;
  }
  if (v.is_array()) return "sequence";
  return "map";
}

kelvo::Error invalid_type(const kelvo::Json& v, std::string_view expected) {
  return kelvo::Error::msg("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Fields are checked in a fixed order, so the first missing or mistyped one decides the message.
// Keys not looked up here are ignored.
kelvo::Result<ModelMirrorEntry> parse_entry(const kelvo::Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct ModelMirrorEntry");
  ModelMirrorEntry entry;
  struct StringField {
    const char* key;
    std::string* target;
  };
  // Each key is paired with a pointer into the local entry, so one loop can check and fill all the
  // string fields.
  const StringField strings[] = {{"id", &entry.id},
                                 {"version", &entry.version},
                                 {"archive_path", &entry.archive_path},
                                 {"archive_sha256", &entry.archive_sha256},
                                 {"archive_root", &entry.archive_root}};
  for (const StringField& field : strings) {
    auto it = v.find(field.key);
    if (it == v.end()) return kelvo::Error::msg(std::string("missing field `") + field.key + "`");
    if (!it->is_string()) return invalid_type(*it, "a string");
    *field.target = it->get<std::string>();
  }
  auto size = v.find("archive_size_bytes");
  if (size == v.end()) return kelvo::Error::msg("missing field `archive_size_bytes`");
  // A non-negative integer may be stored as unsigned or signed, so both forms are accepted; -1 and
  // 5.0 end in the type error.
  if (size->is_number_unsigned()) {
    entry.archive_size_bytes = size->get<uint64_t>();
  } else if (size->is_number_integer() && size->get<int64_t>() >= 0) {
    entry.archive_size_bytes = static_cast<uint64_t>(size->get<int64_t>());
  } else {
    return invalid_type(*size, "u64");
  }
  return entry;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

// 404 gives "404 Not Found"; a code without a known phrase, such as 418, gives just the number.
std::string http_status_text(long status) {
  std::string text = std::to_string(status);
  std::string_view reason = reason_phrase(status);
  if (!reason.empty()) text += " " + std::string(reason);
  return text;
}

// One bad entry fails the whole manifest, so callers never get a partial list. An empty "models"
// array is valid and gives no entries.
kelvo::Result<ModelMirrorManifest> parse_model_mirror_manifest(std::string_view text) {
  KELVO_ASSIGN_OR_RETURN(kelvo::Json doc, kelvo::read_json_strict(text));
  if (!doc.is_object()) return invalid_type(doc, "struct ModelMirrorManifest");
  auto models = doc.find("models");
  if (models == doc.end()) return kelvo::Error::msg("missing field `models`");
  if (!models->is_array()) return invalid_type(*models, "a sequence");
  ModelMirrorManifest manifest;
  for (const kelvo::Json& item : *models) {
    KELVO_ASSIGN_OR_RETURN(ModelMirrorEntry entry, parse_entry(item));
    manifest.models.push_back(std::move(entry));
  }
  return manifest;
}

// Blanks around the setting and slashes at its end are dropped. An unset value, a blank one and
// one made of slashes alone give the same "not configured" error.
kelvo::Result<std::string> model_mirror_base(const std::optional<std::string>& setting) {
  std::string_view base = setting ? trim_view(*setting) : std::string_view();
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) {
    return kelvo::Error::msg(
        "no model mirror configured: set KELVO_MODEL_MIRROR_URL to the https:// address of a "
        "model mirror");
  }
  std::string lower;
  for (char c : base.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "https://") {
    return kelvo::Error::msg("KELVO_MODEL_MIRROR_URL must be an https:// address, got " +
                             redact_url(base));
  }
  return std::string(base);
}

std::string redact_url(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// The list is taken by value so that the match can be moved out. With duplicates the first one
// wins.
std::optional<ModelMirrorEntry> selected_mirror_model_entry(std::vector<ModelMirrorEntry> entries,
                                                            std::string_view id,
                                                            std::string_view version) {
  for (ModelMirrorEntry& entry : entries) {
    if (entry.id == id && entry.version == version) return std::move(entry);
  }
  return std::nullopt;
}

// The root must equal the id exactly, blanks included. The other tests are still needed, since the
// id comes from the same manifest: with both set to "..", equality alone would let the root name
// the parent directory.
kelvo::Status check_archive_root(const ModelMirrorEntry& entry) {
  std::string_view root = trim_view(entry.archive_root);
  bool bad = root.empty() || root == "." || root == ".." ||
             root.find_first_of("/\\") != std::string_view::npos || entry.archive_root != entry.id;
  if (bad) {
    return kelvo::Error::msg("model manifest has invalid archive root for " + entry.id + ": " +
                             entry.archive_root);
  }
  return kelvo::ok_status();
}

// Leaves one slash at the joint: "b//" and "/m.tar" give "b/m.tar".
std::string archive_url(std::string_view base, std::string_view archive_path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!archive_path.empty() && archive_path.front() == '/') archive_path.remove_prefix(1);
  return std::string(base) + "/" + std::string(archive_path);
}

// Three times the archive size, but at least 6 GiB: a 1 GiB archive needs 6 GiB, a 3 GiB one needs
// 9. The division tests for overflow before multiplying, and a huge size gives the largest value
// rather than a small wrapped one.
uint64_t needed_free_bytes(uint64_t archive_size_bytes) {
  constexpr uint64_t kMin = 6442450944ull;  // 6 GiB
  uint64_t triple = archive_size_bytes > std::numeric_limits<uint64_t>::max() / 3
                        ? std::numeric_limits<uint64_t>::max()
                        : archive_size_bytes * 3;
  return std::max(triple, kMin);
}

kelvo::Status ensure_free_space(const std::filesystem::path& models_dir, uint64_t need,
                                const FreeSpaceProbe& probe) {
  std::optional<uint64_t> available = probe(models_dir);
  // If the probe can't tell the free space, the download goes ahead.
  if (!available || *available >= need) return kelvo::ok_status();
  char avail_gb[64];
  std::snprintf(avail_gb, sizeof avail_gb, "%.2f", static_cast<double>(*available) / 1073741824.0);
  return kelvo::Error::msg("insufficient disk space in " + kelvo::utf8_lossy(models_dir.native()) +
                           " (need ~" + std::to_string(need >> 30) + " GB, available ~" + avail_gb +
                           " GB)");
}

// The size is compared first, so a truncated archive is reported as such and not as a checksum
// mismatch. The hash is finished only when the size matches.
kelvo::Status verify_archive_parts(uint64_t byte_count, kelvo::Sha256& hash,
                                   const ModelMirrorEntry& entry) {
  if (byte_count != entry.archive_size_bytes) {
    return kelvo::Error::msg("model archive size mismatch (expected " +
                             std::to_string(entry.archive_size_bytes) + ", got " +
                             std::to_string(byte_count) + ")");
  }
  std::string digest = hash.finish_hex();
  std::string_view expected = trim_view(entry.archive_sha256);
  bool same = expected.size() == digest.size();
  for (size_t i = 0; same && i < digest.size(); ++i) {
    // Only the manifest's digest is folded to lower case, so this relies on finish_hex giving
    // lower-case digits.
    same = std::tolower(static_cast<unsigned char>(expected[i])) == digest[i];
  }
  if (!same) {
    return kelvo::Error::msg("model archive checksum mismatch (expected " + entry.archive_sha256 +
                             ", got " + digest + ")");
  }
  return kelvo::ok_status();
}

// Feeds the file into the caller's hash without finishing it, so more bytes can be added
// afterwards. After a read error the hash already contains the bytes read so far and can't be
// reused for another attempt.
kelvo::Result<uint64_t> hash_file_into(const std::filesystem::path& path, kelvo::Sha256& hash) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return kelvo::Error::os(errno, "failed opening " + kelvo::utf8_lossy(path.native()));
  std::vector<char> buffer(262144);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return kelvo::Error::os(err, "failed reading " + kelvo::utf8_lossy(path.native()));
    }
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return total;
}

// " 1 " turns progress on; "true", "0" and an unset value don't.
bool progress_enabled_from(const std::optional<std::string>& value) {
  return value && kelvo::is_valid_utf8(*value) && trim_view(*value) == "1";
}

DownloadProgress::DownloadProgress(bool enabled, std::string model, OutputWriter writer, Now now)
    : enabled_(enabled), model_(std::move(model)), writer_(std::move(writer)), now_(std::move(now)) {
  // The first interval is measured from construction, not from the first report.
  last_time_ = now_();
}

// Writes a line when the count has changed and either 4 MiB were added, 500 ms have passed or the
// download is done. One more MiB after 100 ms is silent, after 600 ms it is written. An unchanged
// count writes nothing, even with done set.
kelvo::Status DownloadProgress::report(uint64_t bytes, uint64_t total, bool done) {
  if (!enabled_ || bytes == last_bytes_) return kelvo::ok_status();
  auto now = now_();
  if (!done) {
    // A count below the last one, as after a restart, gives 0 here; plain subtraction would wrap
    // to a huge value.
    uint64_t delta = bytes > last_bytes_ ? bytes - last_bytes_ : 0;
    if (delta < 4194304 && (now < last_time_ || now - last_time_ < std::chrono::milliseconds(500))) {
      return kelvo::ok_status();
    }
  }
  std::string line = "{\"type\":\"download_progress\",\"model\":";
  kelvo::append_json_string(line, model_);
  line += ",\"bytes\":" + std::to_string(bytes) + ",\"total\":" + std::to_string(total) + "}\n";
  KELVO_TRY(writer_(line));
  // Updated only after a successful write, so a line that failed doesn't count as reported.
  last_bytes_ = bytes;
  last_time_ = now;
  return kelvo::ok_status();
}

}  // namespace libkelvo_core::model
