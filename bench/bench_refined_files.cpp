// Validation of the refined model's aligned weight copy, which every model load pays: a 1 GiB
// source and its copy, compared byte for byte after the catalog and identity checks, beside the
// floor of reading both files once in the same run (1 MiB pieces, the same page cache state).
// Counters: validate_s, read_both_s and their ratio; target ratio <= 1.5.
// The files are generated at run time in KELVO_BENCH_DIR (else the system's temporary folder)
// and removed afterwards; the benchmark is skipped with a message when the disk is short.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_mlx_cohere/sidecar.h"

namespace {

namespace fs = std::filesystem;
namespace sidecar = kelvo_mlx_cohere::sidecar;

constexpr uint64_t kPayload = 1ull << 30;
constexpr int kTensors = 64;

fs::path bench_dir() {
  const char* env = std::getenv("KELVO_BENCH_DIR");
  return fs::path(env != nullptr ? env : fs::temp_directory_path().c_str()) /
         ("bench-refined-files-" + std::to_string(::getpid()));
}

// A source of kTensors U32 tensors filling 1 GiB, its data start not on a 4096 boundary.
bool write_source(const fs::path& path) {
  std::string header = "{";
  const uint64_t each = kPayload / kTensors;
  for (int i = 0; i < kTensors; ++i) {
    header += (i ? "," : "") + std::string("\"t") + std::to_string(i) + "\":{\"dtype\":\"U32\",\"shape\":[" +
              std::to_string(each / 4) + "],\"data_offsets\":[" + std::to_string(i * each) + "," +
              std::to_string((i + 1) * each) + "]}";
  }
  header += "}";
  while ((8 + header.size()) % 8 != 0 || (8 + header.size()) % 4096 == 0) header += ' ';
  std::ofstream out(path, std::ios::binary);
  const uint64_t n = header.size();
  out.write(reinterpret_cast<const char*>(&n), 8);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::vector<uint64_t> piece((16 << 20) / 8);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint64_t written = 0; written < kPayload; written += piece.size() * 8) {
    for (uint64_t& w : piece) w = (state = state * 6364136223846793005ull + 1442695040888963407ull);
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size() * 8));
  }
  return static_cast<bool>(out);
}

void read_whole(const fs::path& path, std::vector<char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t offset = 0;
  for (ssize_t n; (n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset))) > 0;) {
    offset += static_cast<uint64_t>(n);
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
}

void BM_ValidateAlignedCopy(benchmark::State& state) {
  const fs::path dir = bench_dir();
  fs::create_directories(dir);
  const auto space = fs::space(dir);
  if (space.available < 3 * kPayload) {
    state.SkipWithError("less than 3 GiB free in the benchmark folder (set KELVO_BENCH_DIR)");
    fs::remove_all(dir);
    return;
  }
  const fs::path source = dir / "model.safetensors";
  if (!write_source(source)) {
    state.SkipWithError("cannot write the source");
    fs::remove_all(dir);
    return;
  }
  auto aligned = sidecar::ensure_aligned(source);
  if (!aligned.ok() || !aligned->generated) {
    state.SkipWithError(aligned.ok() ? "no copy was written" : aligned.error().to_string().c_str());
    fs::remove_all(dir);
    return;
  }
  std::vector<char> buf(sidecar::kCompareChunk);
  read_whole(source, buf);  // both files in the page cache for both measurements
  read_whole(aligned->path, buf);

  double validate_s = 0;
  double read_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    read_whole(source, buf);
    read_whole(aligned->path, buf);
    auto t1 = std::chrono::steady_clock::now();
    const kelvo::Status st = sidecar::validate_sidecar(source, aligned->path);
    auto t2 = std::chrono::steady_clock::now();
    if (!st.ok()) {
      state.SkipWithError(st.error().to_string().c_str());
      break;
    }
    read_s += std::chrono::duration<double>(t1 - t0).count();
    validate_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["validate_s"] = validate_s / n;
  state.counters["read_both_s"] = read_s / n;
  state.counters["ratio"] = validate_s / read_s;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kPayload));
  fs::remove_all(dir);
}
BENCHMARK(BM_ValidateAlignedCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
