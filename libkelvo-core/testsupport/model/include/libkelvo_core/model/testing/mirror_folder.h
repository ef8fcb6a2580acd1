// Test support: model archives and mirror folders on disk.
//
// TarZstWriter streams a .tar.zst (ustar headers, GNU long names, base-256 sizes past 8 GiB)
// straight to a file while hashing it, so archives of any size are made in constant memory.
// build_mirror_folder packs model directories and writes the manifest a mirror serves:
//   {mirror}/manifest.json
//   {mirror}/archives/{id}-{version}.tar.zst
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kelvo/result.h"
#include "kelvo/sha256.h"
#include "libkelvo_core/model/mirror.h"

namespace libkelvo_core::model::testing {

struct PackedArchive {
  uint64_t size_bytes = 0;
  std::string sha256_hex;
};

class TarZstWriter {
 public:
  // Fills `out` with up to `out_size` bytes of the entry starting at `offset`; false on error.
  using Reader = std::function<bool(uint64_t offset, char* out, size_t out_size)>;

  TarZstWriter() = default;
  ~TarZstWriter();
  TarZstWriter(const TarZstWriter&) = delete;
  TarZstWriter& operator=(const TarZstWriter&) = delete;

  // Creates (truncating) `path`. `level` is the zstd level; `workers` > 0 compresses on that
  // many threads.
  kelvo::Status open(const std::filesystem::path& path, int level = 3, int workers = 0);
  kelvo::Status add_directory(const std::string& name, unsigned mode = 0755, int64_t mtime = 0);
  kelvo::Status add_file(const std::string& name, uint64_t size, const Reader& read,
                         unsigned mode = 0644, int64_t mtime = 0);
  kelvo::Status add_file(const std::string& name, const std::string& body, unsigned mode = 0644);
  // Writes the end blocks, ends the zstd frame, syncs and closes the file.
  kelvo::Result<PackedArchive> finish();

 private:
  kelvo::Status header(const std::string& name, char type, uint64_t size, unsigned mode, int64_t mtime);
  kelvo::Status put(const char* data, size_t size);
  kelvo::Status compress(const char* data, size_t size, bool end);
  kelvo::Status write_out(const char* data, size_t size);

  int fd_ = -1;
  void* cctx_ = nullptr;  // ZSTD_CCtx*
  std::vector<char> out_;
  kelvo::Sha256 hash_;
  uint64_t written_ = 0;
  std::filesystem::path path_;
};

// Packs every directory and regular file below `dir` (sorted, modes and times kept) under the
// top-level name `root`. Links and other special files are refused.
kelvo::Result<PackedArchive> pack_model_directory(const std::filesystem::path& dir,
                                                  const std::string& root,
                                                  const std::filesystem::path& archive);

struct MirrorModel {
  std::string id;  // also the archive root
  std::filesystem::path dir;
  std::string version = "v1";
};

// Packs each model into {mirror}/archives/ and writes {mirror}/manifest.json listing them
// (archive_path relative, sizes and SHA-256s). Returns the manifest entries.
kelvo::Result<std::vector<ModelMirrorEntry>> build_mirror_folder(const std::filesystem::path& mirror,
                                                                 const std::vector<MirrorModel>& models);

// The manifest document for these entries.
std::string manifest_json(const std::vector<ModelMirrorEntry>& entries);

}  // namespace libkelvo_core::model::testing
