// Verified, resumable download of one model archive into M/".{id}-{version}.tar.zst.part",
// renamed to the verified archive path once its size and SHA-256 match the manifest.
#pragma once

#include <filesystem>
#include <string>

#include "kelvo/result.h"
#include "libkelvo_core/model/https_client.h"
#include "libkelvo_core/model/mirror.h"

namespace libkelvo_core::model {

// One attempt: resumes from the partial archive's size with a Range request when it has bytes.
// The HTTP status is known before a byte reaches the file; a 206 must carry the matching
// Content-Range; a 200 restarts from zero; nothing is written past archive_size_bytes; bytes
// received before a failure stay in the partial archive. `resume_refused`, when given, is set
// when the server showed it cannot resume the bytes held: a 206 of another range or length, a
// 416, or a resumed whole that failed verification.
kelvo::Status download_archive_attempt(HttpsClient& client, const std::string& url,
                                       const ModelMirrorEntry& entry,
                                       const std::filesystem::path& verified_path,
                                       const std::filesystem::path& partial_path,
                                       DownloadProgress& progress,
                                       const HttpLimits& limits = kArchiveLimits,
                                       bool* resume_refused = nullptr);

// Writes "downloading {id} {version} from {url}" to `err`, then one attempt; when it fails and
// a partial archive existed before it, exactly one more attempt decides: from the bytes held
// (a link that drops mid-body still makes progress), or from zero when the server refused to
// resume them (the partial archive is deleted first).
kelvo::Status download_archive_with_retry(HttpsClient& client, const std::string& base,
                                          const ModelMirrorEntry& entry,
                                          const std::filesystem::path& verified_path,
                                          const std::filesystem::path& partial_path,
                                          DownloadProgress& progress, const OutputWriter& err,
                                          const HttpLimits& limits = kArchiveLimits);

// GET {base}/manifest.json (at most kMaxManifestBytes, within `limits`) and parse it.
kelvo::Result<ModelMirrorManifest> fetch_model_manifest(HttpsClient& client, const std::string& base,
                                                        const HttpLimits& limits = kManifestLimits);

}  // namespace libkelvo_core::model
