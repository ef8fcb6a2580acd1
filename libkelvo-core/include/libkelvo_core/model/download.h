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
// Content-Range; a 200 restarts from zero; nothing is written past archive_size_bytes.
kelvo::Status download_archive_attempt(HttpsClient& client, const std::string& url,
                                       const ModelMirrorEntry& entry,
                                       const std::filesystem::path& verified_path,
                                       const std::filesystem::path& partial_path,
                                       DownloadProgress& progress);

// Writes "downloading {id} {version} from {url}" to `err`, then one attempt; when it fails and
// a partial archive existed before it, the partial archive is deleted and exactly one more
// attempt from zero decides.
kelvo::Status download_archive_with_retry(HttpsClient& client, const std::string& base,
                                          const ModelMirrorEntry& entry,
                                          const std::filesystem::path& verified_path,
                                          const std::filesystem::path& partial_path,
                                          DownloadProgress& progress, const OutputWriter& err);

// GET {base}/manifest.json (at most kMaxManifestBytes) and parse it.
kelvo::Result<ModelMirrorManifest> fetch_model_manifest(HttpsClient& client, const std::string& base);

}  // namespace libkelvo_core::model
