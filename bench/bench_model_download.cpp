// The model store's transfer and unpacking paths at real sizes, each beside a floor measured
// in the same run:
//   download: a 1 GiB archive over loopback TLS from the test mirror, through the product's
//     libcurl client into the partial archive (written, hashed, synced, verified, renamed).
//     Counters: MiB/s, peak extra resident memory, and the floor: the same bytes copied file
//     to file with SHA-256 and fsync. Targets: >= 300 MiB/s, <= 32 MiB extra.
//   extract: a .tar.zst of 2 GiB in 8 files (6 bits of entropy per byte, like quantized
//     weights) unpacked by the store's reader (written and synced). Counters: MiB/s of
//     unpacked bytes, peak extra memory, and the floor: 2 GiB written and synced. Target:
//     >= 500 MiB/s.
// The data is generated at run time in a temporary folder (KELVO_BENCH_DIR, else the system's
// temporary folder) and removed afterwards; a benchmark is skipped with a message when the
// disk is short. Peak memory is read from /proc/self/status after resetting VmHWM.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelvo/sha256.h"
#include "libkelvo_core/model/archive.h"
#include "libkelvo_core/model/download.h"
#include "libkelvo_core/model/testing/https_mirror.h"
#include "libkelvo_core/model/testing/mirror_folder.h"

namespace {

namespace fs = std::filesystem;
namespace model = libkelvo_core::model;
namespace mt = libkelvo_core::model::testing;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kDownloadBytes = kGiB;
constexpr uint64_t kExtractBytes = 2 * kGiB;
constexpr int kExtractFiles = 8;

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("KELVO_BENCH_DIR");
    std::string pattern = ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "kelvo-bench-model-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

uint64_t free_bytes(const fs::path& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// False (and the benchmark skipped) when `dir` cannot hold `need` bytes.
bool have_room(benchmark::State& state, const fs::path& dir, uint64_t need) {
  if (dir.empty()) {
    state.SkipWithError("skipped: no temporary folder could be made");
    return false;
  }
  uint64_t have = free_bytes(dir);
  if (have < need) {
    std::string why = "skipped: " + std::to_string(have / kMiB) + " MiB free in " + dir.string() + ", " +
                      std::to_string(need / kMiB) + " MiB needed";
    state.SkipWithError(why.c_str());
    return false;
  }
  return true;
}

uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return 0;
}

// Peak resident memory above the level at construction.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM := VmRSS
    base_kib_ = status_kib("VmRSS:");
  }
  double extra_mib() const {
    uint64_t peak = status_kib("VmHWM:");
    return peak > base_kib_ ? static_cast<double>(peak - base_kib_) / 1024.0 : 0.0;
  }

 private:
  uint64_t base_kib_ = 0;
};

// xorshift64*: fast deterministic bytes.
struct Noise {
  uint64_t s;
  explicit Noise(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  }
  // Whole 8-byte words; `mask` limits the entropy of each byte.
  void fill(char* out, size_t n, uint64_t mask) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = next() & mask;
      std::memcpy(out + i, &v, 8);
    }
    for (size_t i = n & ~size_t{7}; i < n; ++i) out[i] = static_cast<char>(next() & mask);
  }
};

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes `size` random bytes to `path`; returns their SHA-256.
std::string write_random_file(const fs::path& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> block(4 * kMiB);
  Noise noise(1);
  kelvo::Sha256 hash;
  for (uint64_t at = 0; at < size; at += block.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
    noise.fill(block.data(), n, ~0ull);
    hash.update(block.data(), n);
    write_all(fd, block.data(), n);
  }
  ::close(fd);
  return hash.finish_hex();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor of the download: read, hash, write and sync the same bytes without the network.
double copy_hash_sync_mib_per_s(const fs::path& from, const fs::path& to) {
  auto start = std::chrono::steady_clock::now();
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> block(256 * 1024);
  kelvo::Sha256 hash;
  uint64_t total = 0;
  for (ssize_t n; (n = ::read(in, block.data(), block.size())) > 0;) {
    hash.update(block.data(), static_cast<size_t>(n));
    write_all(out, block.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
  benchmark::DoNotOptimize(hash.finish_hex());
  return static_cast<double>(total) / kMiB / seconds_since(start);
}

void BM_DownloadOverLoopbackTls(benchmark::State& state) {
  BenchDir dir;
  if (!have_room(state, dir.path(), 3 * kDownloadBytes + kGiB)) return;
  fs::path archive = dir.path() / "mirror" / "archive.tar.zst";
  fs::create_directories(archive.parent_path());
  model::ModelMirrorEntry entry{"model-6bit", "v1", "archive.tar.zst", write_random_file(archive, kDownloadBytes),
                                kDownloadBytes, "model-6bit"};
  mt::HttpsMirror mirror(dir.path());
  mt::HttpsRoute route;
  route.file = archive;
  mirror.set_route("/archive.tar.zst", route);
  ::setenv("SSL_CERT_FILE", mirror.ca_file().c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);

  fs::path m = dir.path() / "models";
  fs::path partial = m / ".model-6bit-v1.tar.zst.part";
  fs::path verified = m / ".model-6bit.download.1-1" / "model-6bit-v1.tar.zst";
  fs::create_directories(verified.parent_path());
  auto quiet = [](std::string_view) { return kelvo::ok_status(); };
  double extra_mib = 0, seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(partial);
    fs::remove(verified);
    auto client = model::make_curl_https_client();
    model::DownloadProgress progress(false, entry.id, quiet, [] { return std::chrono::steady_clock::now(); });
    PeakMemory peak;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    kelvo::Status status =
        model::download_archive_with_retry(*client, mirror.base_url(), entry, verified, partial, progress, quiet);
    seconds += seconds_since(start);
    state.PauseTiming();
    extra_mib = std::max(extra_mib, peak.extra_mib());
    state.ResumeTiming();
    if (!status.ok()) {
      state.SkipWithError(status.error().to_string().c_str());
      return;
    }
  }
  fs::remove(verified);
  double floor = copy_hash_sync_mib_per_s(archive, dir.path() / "floor.bin");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadBytes));
  state.counters["MiB_per_s"] = static_cast<double>(state.iterations() * kDownloadBytes) / kMiB / seconds;
  state.counters["extra_rss_MiB"] = extra_mib;
  state.counters["floor_MiB_per_s"] = floor;
}

// A .tar.zst holding kExtractFiles files of kExtractBytes in all.
kelvo::Status make_extract_archive(const fs::path& path) {
  mt::TarZstWriter tar;
  KELVO_TRY(tar.open(path, 1, 3));
  KELVO_TRY(tar.add_directory("model-6bit"));
  uint64_t per_file = kExtractBytes / kExtractFiles;
  for (int f = 0; f < kExtractFiles; ++f) {
    auto read = [f](uint64_t offset, char* out, size_t n) {
      Noise noise(offset * 131 + static_cast<uint64_t>(f) + 7);
      noise.fill(out, n, 0x3f3f3f3f3f3f3f3full);  // 6 bits per byte
      return true;
    };
    KELVO_TRY(tar.add_file("model-6bit/weights-" + std::to_string(f) + ".bin", per_file, read));
  }
  KELVO_ASSIGN_OR_RETURN(mt::PackedArchive packed, tar.finish());
  (void)packed;
  return kelvo::ok_status();
}

// The floor of the extraction: the same number of bytes written to kExtractFiles files and synced.
double write_sync_mib_per_s(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<char> block(4 * kMiB);
  Noise(5).fill(block.data(), block.size(), 0x3f3f3f3f3f3f3f3full);
  auto start = std::chrono::steady_clock::now();
  uint64_t per_file = kExtractBytes / kExtractFiles;
  for (int f = 0; f < kExtractFiles; ++f) {
    int fd = ::open((dir / std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (uint64_t at = 0; at < per_file; at += block.size()) write_all(fd, block.data(), block.size());
    ::fsync(fd);
    ::close(fd);
  }
  double rate = static_cast<double>(kExtractBytes) / kMiB / seconds_since(start);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rate;
}

void BM_ExtractArchive(benchmark::State& state) {
  BenchDir dir;
  if (!have_room(state, dir.path(), 3 * kExtractBytes + kGiB)) return;
  fs::path archive = dir.path() / "model.tar.zst";
  kelvo::Status made = make_extract_archive(archive);
  if (!made.ok()) {
    state.SkipWithError(made.error().to_string().c_str());
    return;
  }
  fs::path e = dir.path() / "models" / ".model-6bit.extract.1-1";
  double extra_mib = 0, seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(e, ec);
    fs::create_directories(e);
    PeakMemory peak;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    kelvo::Status status = model::extract_model_archive(archive, e);
    seconds += seconds_since(start);
    state.PauseTiming();
    extra_mib = std::max(extra_mib, peak.extra_mib());
    state.ResumeTiming();
    if (!status.ok()) {
      state.SkipWithError(status.error().to_string().c_str());
      return;
    }
  }
  std::error_code ec;
  fs::remove_all(e, ec);
  double floor = write_sync_mib_per_s(dir.path() / "floor");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kExtractBytes));
  state.counters["MiB_per_s"] = static_cast<double>(state.iterations() * kExtractBytes) / kMiB / seconds;
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(archive)) / kMiB;
  state.counters["extra_rss_MiB"] = extra_mib;
  state.counters["floor_MiB_per_s"] = floor;
}

BENCHMARK(BM_DownloadOverLoopbackTls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractArchive)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
