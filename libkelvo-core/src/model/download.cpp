/*
 * Downloads a model archive into a partial file that outlives a failed run, and renames it to its
 * verified path once verify_archive_parts accepts its length and hash. An attempt first hashes the
 * bytes already on disk, then asks the server for the rest, and ArchiveSink writes and hashes what
 * arrives, so one running hash covers the whole file. The retry wrapper makes a second attempt
 * only when a partial file existed before the first. The manifest comes through the same client,
 * but into a size-capped string that is then parsed.
 */
#include "libkelvo_core/model/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <algorithm>
#include <cstdio>

#include "kelvo/utf8.h"
#include "libkelvo_core/model/tree.h"
#include "model/fault_point.h"

namespace libkelvo_core::model {
namespace {

std::string lossy(const std::filesystem::path& path) { return kelvo::utf8_lossy(path.native()); }

// lstat does not follow links, so a symlink counts as 0 like a missing file: nothing to resume.
// That agrees with the O_NOFOLLOW opens in ArchiveSink.
uint64_t regular_file_size(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool is_regular_file_followed(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// write may take only part of the data, so the loop advances by what was taken. An interrupted
// call took nothing and is repeated; a zero return becomes an error because it would otherwise
// loop forever.
kelvo::Status write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kelvo::Error::os_only(errno);
    if (n == 0) return kelvo::Error::msg("write returned zero bytes");
    data += n;
    size -= static_cast<size_t>(n);
  }
  return kelvo::ok_status();
}

// "bytes {first}-{last}/{total}" must start at the resume offset and fit the archive.
bool content_range_matches(const std::optional<std::string>& value, uint64_t offset, uint64_t size) {
  if (!value) return false;
  uint64_t first = 0, last = 0;
  char total[32] = {0};
  int consumed = 0;
  // %n stores the characters consumed without adding to the result of 3, and comparing it with the
  // length rejects trailing text. The width 31 leaves room for the terminator in total.
  if (std::sscanf(value->c_str(), "bytes %" SCNu64 "-%" SCNu64 "/%31[0-9*]%n", &first, &last, total,
                  &consumed) != 3 ||
      static_cast<size_t>(consumed) != value->size()) {
    return false;
  }
  if (first != offset || last < first || last >= size) return false;
  return std::string(total) == "*" || std::string(total) == std::to_string(size);
}

// Serves a single request. It holds references to the entry, path, hash and progress, which must
// outlive it, and expects the hash to cover the first resume_from bytes of the partial file
// already.
class ArchiveSink final : public HttpBodySink {
 public:
  ArchiveSink(const ModelMirrorEntry& entry, const std::filesystem::path& partial,
              uint64_t resume_from, kelvo::Sha256& hash, DownloadProgress& progress)
      : entry_(entry), partial_(partial), resume_from_(resume_from), hash_(hash), progress_(progress) {}
  ~ArchiveSink() override { close_file(); }

  kelvo::Status on_head(const HttpResponseHead& head) override {
    head_seen_ = true;
    return fail_if(choose_writer(head));
  }

  kelvo::Status on_body(const char* data, size_t size) override {
    // Bytes past the archive size are never written: what fits is kept (a later run can
    // verify it), the rest fails the attempt.
    uint64_t room = entry_.archive_size_bytes - offset_;
    // offset_ never exceeds the archive size, so room cannot wrap. With 10 bytes of room and a
    // 16-byte piece, 10 are written and hashed before the attempt fails.
    size_t fits = static_cast<size_t>(std::min<uint64_t>(room, size));
    // The hash and offset_ advance only after a complete write. A piece that was partly written is
    // picked up by the next attempt, which hashes the file from disk again.
    kelvo::Status written = write_all(fd_, data, fits);
    if (!written.ok()) return fail_if(std::move(written).error().context("failed writing " + lossy(partial_)));
    hash_.update(data, fits);
    offset_ += fits;
    if (fits > 0) KELVO_MODEL_FAULT_POINT("download.partial_grew");
    if (fits < size) {
      return fail_if(kelvo::Error::msg("model archive response is longer than the expected " +
                                       std::to_string(entry_.archive_size_bytes) + " bytes"));
    }
    // A failed progress report counts as a failure of the sink and so ends the transfer.
    return fail_if(progress_.report(offset_, entry_.archive_size_bytes, false));
  }

  // Flushes and closes the file; errors as a failed write.
  kelvo::Status finish() {
    // With no file open, because the head was refused or never came, there is nothing to sync and
    // the result is success. After a failed fsync the destructor closes the descriptor.
    if (fd_ >= 0 && ::fsync(fd_) != 0) {
      return kelvo::Error::os(errno, "failed writing " + lossy(partial_));
    }
    close_file();
    return kelvo::ok_status();
  }

  bool head_seen() const { return head_seen_; }
  bool resumed() const { return resumed_; }
  bool resume_refused() const { return resume_refused_; }
  bool failed() const { return failed_; }
  uint64_t offset() const { return offset_; }

 private:
  // Chooses how the partial file is opened: a matching 206 to a resume appends, another 2xx status
  // starts an empty file, and the rest is an error that leaves the file on disk untouched.
  kelvo::Status choose_writer(const HttpResponseHead& head) {
    bool success = head.status >= 200 && head.status <= 299;
    if (!success) {
      // 416 says that the requested start lies outside the server's file, so asking again from the
      // same offset would not help.
      if (resume_from_ > 0 && head.status == 416) resume_refused_ = true;
      return kelvo::Error::msg("model archive download failed: HTTP " + http_status_text(head.status));
    }
    if (resume_from_ > 0 && head.status == 206) {
      if (!content_range_matches(head.content_range, resume_from_, entry_.archive_size_bytes)) {
        resume_refused_ = true;  // another length or another start: not the bytes we hold
        return kelvo::Error::msg(
            "model archive resume answered with Content-Range " +
            head.content_range.value_or("(none)") + ", expected bytes " +
            std::to_string(resume_from_) + "-" + std::to_string(entry_.archive_size_bytes - 1) +
            "/" + std::to_string(entry_.archive_size_bytes));
      }
      // Appending goes on at resume_from_, the length just hashed by the attempt. Without O_CREAT
      // a file that has vanished is an error instead of an archive lacking its start.
      fd_ = ::open(partial_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ < 0) return kelvo::Error::os(errno, "failed opening " + lossy(partial_));
      offset_ = resume_from_;
      resumed_ = true;
      return kelvo::ok_status();
    }
    if (resume_from_ > 0) {
      // The server ignored the range: start over from the first byte.
      ::unlink(partial_.c_str());
      // The hash still holds the old prefix. It is the caller's object, so the reset also reaches
      // the verification after the transfer.
      hash_ = kelvo::Sha256();
    }
    offset_ = 0;
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) return kelvo::Error::os(errno, "failed creating " + lossy(partial_));
    return kelvo::ok_status();
  }

  // Marks failures raised by the sink itself, so that the attempt can tell them from transport
  // errors and return them without further context.
  kelvo::Status fail_if(kelvo::Status status) {
    if (!status.ok()) failed_ = true;
    return status;
  }

  void close_file() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  const ModelMirrorEntry& entry_;
  const std::filesystem::path& partial_;
  uint64_t resume_from_;
  kelvo::Sha256& hash_;
  DownloadProgress& progress_;
  int fd_ = -1;
  uint64_t offset_ = 0;
  bool head_seen_ = false;
  bool failed_ = false;
  bool resumed_ = false;
  bool resume_refused_ = false;
};

// Matches the first words of the two messages that the curl client composes for its time limits;
// other timeouts, such as one while connecting, are not recognised.
bool is_time_limit_error(const kelvo::Error& error) {
  return error.message().starts_with("no complete answer within") ||
         error.message().starts_with("the mirror stalled");
}

// rename replaces the target in one step, so the verified path never shows a half-written archive.
kelvo::Status finalize(const std::filesystem::path& partial, const std::filesystem::path& verified) {
  KELVO_MODEL_FAULT_POINT("download.verified");
  if (::rename(partial.c_str(), verified.c_str()) != 0) {
    return kelvo::Error::os(errno, "failed finalizing model archive");
  }
  KELVO_MODEL_FAULT_POINT("download.finalized");
  return kelvo::ok_status();
}

class ManifestSink final : public HttpBodySink {
 public:
  kelvo::Status on_head(const HttpResponseHead& head) override {
    head_seen = true;
    if (head.status < 200 || head.status > 299) {
      failed = true;
      return kelvo::Error::msg("model manifest fetch failed: HTTP " + http_status_text(head.status));
    }
    return kelvo::ok_status();
  }
  kelvo::Status on_body(const char* data, size_t size) override {
    // Tested before appending, so body never grows past the cap and still holds the earlier pieces
    // when a later one is refused.
    if (body.size() + size > kMaxManifestBytes) {
      failed = true;
      return kelvo::Error::msg("model manifest is larger than " + std::to_string(kMaxManifestBytes) +
                               " bytes");
    }
    body.append(data, size);
    return kelvo::ok_status();
  }
  std::string body;
  bool head_seen = false;
  bool failed = false;
};

}  // namespace

// Words the error by how far the request came: time limits and failures before the head say
// "fetching", failures after it say "parsing". A bad HTTP status is returned as it is, since
// on_head refuses it while the body is still empty.
kelvo::Result<ModelMirrorManifest> fetch_model_manifest(HttpsClient& client, const std::string& base,
                                                        const HttpLimits& limits) {
  std::string url = base + "/manifest.json";
  ManifestSink sink;
  kelvo::Status status = client.get(url, std::nullopt, sink, limits);
  if (!status.ok()) {
    if (is_time_limit_error(status.error())) {
      return std::move(status).error().context("failed fetching model manifest from " + redact_url(url));
    }
    if (sink.failed) {
      // A body over the size cap is a parse failure of the manifest; a bad status stands alone.
      if (!sink.body.empty() || status.error().message().starts_with("model manifest is larger")) {
        return std::move(status).error().context("failed parsing model manifest from " + redact_url(url));
      }
      return std::move(status).error();
    }
    if (sink.head_seen) {
      return std::move(status).error().context("failed parsing model manifest from " + redact_url(url));
    }
    return std::move(status).error().context("failed fetching model manifest from " + redact_url(url));
  }
  auto manifest = parse_model_mirror_manifest(sink.body);
  if (!manifest.ok()) {
    return std::move(manifest).error().context("failed parsing model manifest from " + redact_url(url));
  }
  return manifest;
}

// On success the partial file has become verified_path; on failure it stays for a later resume.
// resume_refused may be null; otherwise it reports that going on from the present partial file is
// pointless.
kelvo::Status download_archive_attempt(HttpsClient& client, const std::string& url,
                                       const ModelMirrorEntry& entry,
                                       const std::filesystem::path& verified_path,
                                       const std::filesystem::path& partial_path,
                                       DownloadProgress& progress, const HttpLimits& limits,
                                       bool* resume_refused) {
  if (resume_refused) *resume_refused = false;
  std::filesystem::path parent = partial_path.parent_path();
  if (parent.empty()) return kelvo::Error::msg("model archive parent missing");
  kelvo::Status made = create_dir_all(parent);
  if (!made.ok()) return std::move(made).error().context("failed creating model archive parent");

  uint64_t have = regular_file_size(partial_path);
  // A full-length file from an earlier run is verified without any request. If it does not verify
  // it is kept, and the request below starts at its end; a 416 answer then marks the resume as
  // refused, and the retry deletes the file.
  if (have == entry.archive_size_bytes) {
    kelvo::Sha256 hash;
    auto hashed = hash_file_into(partial_path, hash);
    if (hashed.ok() && verify_archive_parts(*hashed, hash, entry).ok()) {
      KELVO_TRY(finalize(partial_path, verified_path));
      return progress.report(have, have, true);
    }
  }
  // A file longer than the archive cannot be a prefix of it. The size is read again afterwards, so
  // that the code goes on from what is really on disk.
  if (have > entry.archive_size_bytes) ::unlink(partial_path.c_str());
  have = regular_file_size(partial_path);

  kelvo::Sha256 hash;
  std::optional<std::string> range;
  if (have > 0) {
    KELVO_ASSIGN_OR_RETURN(uint64_t hashed, hash_file_into(partial_path, hash));
    // Uses the count of bytes hashed, so the request starts exactly where the hash ends. Offsets
    // count from zero: with 1000 bytes held, "bytes=1000-" asks for the first missing one.
    have = hashed;
    range = "bytes=" + std::to_string(have) + "-";
  }
  ArchiveSink sink(entry, partial_path, have, hash, progress);
  kelvo::Status sent = client.get(url, range, sink, limits);
  if (resume_refused) *resume_refused = sink.resume_refused();
  if (!sent.ok()) {
    (void)sink.finish();  // what arrived is kept, synced, for the next attempt to resume
    // The sink's errors already name their cause. Others are worded by whether an answer had
    // begun.
    if (sink.failed()) return sent;
    if (sink.head_seen()) return std::move(sent).error().context("failed reading model archive response");
    return std::move(sent).error().context("failed downloading model archive from " + redact_url(url));
  }
  KELVO_TRY(sink.finish());
  // The offset includes the resumed prefix, so the length and hash of the whole file are judged,
  // not only those of this transfer.
  kelvo::Status verified = verify_archive_parts(sink.offset(), hash, entry);
  if (!verified.ok()) {
    // A resumed whole that does not verify: the prefix on disk or the archive changed.
    if (resume_refused && sink.resumed()) *resume_refused = true;
    return verified;
  }
  KELVO_TRY(finalize(partial_path, verified_path));
  return progress.report(sink.offset(), entry.archive_size_bytes, true);
}

// Without an earlier partial file the first error is returned at once. With one, the old bytes may
// be the cause, so a second attempt follows, whatever the first error was.
kelvo::Status download_archive_with_retry(HttpsClient& client, const std::string& base,
                                          const ModelMirrorEntry& entry,
                                          const std::filesystem::path& verified_path,
                                          const std::filesystem::path& partial_path,
                                          DownloadProgress& progress, const OutputWriter& err,
                                          const HttpLimits& limits) {
  std::string url = archive_url(base, entry.archive_path);
  KELVO_TRY(err("downloading " + entry.id + " " + entry.version + " from " + redact_url(url) + "\n"));
  // Has to be read before the first attempt, which may itself create the file.
  bool had_partial = is_regular_file_followed(partial_path);
  bool resume_refused = false;
  kelvo::Status first = download_archive_attempt(client, url, entry, verified_path, partial_path, progress,
                                                 limits, &resume_refused);
  if (first.ok() || !had_partial) return first;
  // The bytes received are a prefix of the archive: the second attempt goes on from them,
  // unless the server showed that it cannot resume them.
  if (resume_refused) ::unlink(partial_path.c_str());
  // Passes null because no third attempt would use the answer.
  return download_archive_attempt(client, url, entry, verified_path, partial_path, progress, limits, nullptr);
}

}  // namespace libkelvo_core::model
