/*
 * Times the thread pool summing a large buffer and reports the fastest pass in decimal GB/s. The
 * buffer is static and shared by successive calls, so calls must not overlap;
 * measure_read_bandwidths makes them one after another.
 */
#include "read_bandwidth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "kelvo_mlx_sys/device.h"

namespace kelvo_bench {

double measure_read_bandwidth(int threads, size_t buffer_bytes) {
  using Clock = std::chrono::steady_clock;
  static std::vector<uint64_t> buffer;
  // Refilled only when the size changes. Writing each word also backs the pages with memory before
  // timing starts.
  if (buffer.size() != buffer_bytes / 8) buffer.assign(buffer_bytes / 8, 1);
  auto& pool = kelvo_mlx_sys::device().pool();
  constexpr int64_t kChunks = 512;
  // A multiple of 16384 bytes splits evenly into 512 chunks of whole four-word steps; 1 GiB gives
  // 262,144 words each.
  const int64_t per_chunk = int64_t(buffer.size()) / kChunks;
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    std::vector<uint64_t> sums(kChunks);
    const auto t0 = Clock::now();
    pool.parallel_for(kChunks, threads, [&](int64_t c) {
      const uint64_t* p = buffer.data() + c * per_chunk;
      // Four separate sums keep the additions from forming one long dependency chain.
      uint64_t a = 0, b = 0, d = 0, e = 0;
      for (int64_t i = 0; i < per_chunk; i += 4) {
        a += p[i];
        b += p[i + 1];
        d += p[i + 2];
        e += p[i + 3];
      }
      sums[c] = a + b + d + e;
    });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(sums.data());
    best = std::max(best, double(buffer.size() * 8) / secs / 1e9);
  }
  return best;
}

std::map<int, double> measure_read_bandwidths(const std::vector<int>& thread_counts,
                                              size_t buffer_bytes) {
  std::map<int, double> bandwidth;
  for (int t : thread_counts) {
    bandwidth[t] = measure_read_bandwidth(t, buffer_bytes);
    std::printf("read bandwidth, %d thread(s): %.1f GB/s\n", t, bandwidth[t]);
  }
  return bandwidth;
}

}  // namespace kelvo_bench
