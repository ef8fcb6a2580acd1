// A model archive (.tar.zst) unpacked into a fresh folder. The first byte chooses how the rest
// is read: odd, as the .tar.zst itself (the decoder's paths); even, as a tar stream that is
// compressed here first, so mutations reach the tar reader instead of dying in zstd's checks.
// Whatever the input, nothing may appear outside the extraction folder, and inside it only
// directories and regular files without setuid, setgid or sticky bits.
#include <sys/stat.h>
#include <zstd.h>

#include <vector>

#include "fuzz_support.h"
#include "libkelvo_core/model/archive.h"

namespace fs = std::filesystem;

namespace {

void check_only_child(const fs::path& dir, const fs::path& child) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    kelvo_fuzz::check(entry.path() == child, "nothing is written outside the extraction folder");
  }
}

void check_extracted(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    kelvo_fuzz::check(::lstat(entry.path().c_str(), &st) == 0, "lstat extracted entry");
    kelvo_fuzz::check(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode),
                      "only directories and regular files are extracted");
    kelvo_fuzz::check((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0, "no special mode bits");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  const bool raw = (data[0] & 1) != 0;
  std::vector<uint8_t> archive;
  if (raw) {
    archive.assign(data + 1, data + size);
  } else {
    archive.resize(ZSTD_compressBound(size - 1));
    size_t n = ZSTD_compress(archive.data(), archive.size(), data + 1, size - 1, 1);
    kelvo_fuzz::check(!ZSTD_isError(n), "compress the tar stream");
    archive.resize(n);
  }
  kelvo_fuzz::MemFile file(archive.data(), archive.size(), "model.tar.zst");

  // sandbox/outer/E: an entry that climbed out of E would land in outer or in the sandbox.
  kelvo_fuzz::TempDir sandbox;
  const fs::path outer = sandbox.path() / "outer";
  const fs::path extract_dir = outer / "E";
  fs::create_directories(extract_dir);

  libkelvo_core::model::ExtractOptions options;
  // A small disk, so that inputs declaring huge files end quickly at the disk check.
  options.free_space = [](const fs::path&) -> std::optional<uint64_t> { return 8u << 20; };
  auto status = libkelvo_core::model::extract_model_archive_fd(file.fd(), "model.tar.zst",
                                                               extract_dir, options);
  (void)status;

  check_only_child(sandbox.path(), outer);
  check_only_child(outer, extract_dir);
  check_extracted(extract_dir);
  return 0;
}
