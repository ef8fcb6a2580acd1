/*
 * Times a loop of pure vector multiply-adds on the kernels' thread pool and turns the fastest pass
 * into GFLOP/s. measure_fma_peaks calls measure_fma_peak once per thread count. That function
 * checks the CPU first, then hands the pool tasks that each run fma_loop and store its result.
 */
#include "fma_peak.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "kelvo_mlx_sys/cpu_features.h"
#include "kelvo_mlx_sys/device.h"

namespace kelvo_bench {

namespace {

constexpr int64_t kItersPerTask = 200000;
constexpr int kChains = 12;

// Built with AVX2 and FMA (and called only when the CPU has them): kChains independent chains
// hide the FMA latency; nothing is loaded or stored inside the loop.
[[gnu::target("avx2,fma")]] float fma_loop(float seed) {
  typedef float v8 __attribute__((vector_size(32)));
  v8 a[kChains];
  for (int i = 0; i < kChains; ++i) a[i] = v8{} + seed * float(i + 1);
  const v8 m = v8{} + 0.999999f;
  const v8 c = v8{} + 1e-7f;
  for (int64_t k = 0; k < kItersPerTask; ++k) {
#pragma GCC unroll 12
    for (int i = 0; i < kChains; ++i) {
      a[i] = __builtin_ia32_vfmaddps256(a[i], m, c);
    }
  }
  v8 s = a[0];
  // Adding up the chains makes each one count in the result, so none can be optimised away.
  for (int i = 1; i < kChains; ++i) s += a[i];
  return s[0] + s[7];
}

}  // namespace

double measure_fma_peak(int threads) {
  using Clock = std::chrono::steady_clock;
  if (!kelvo_mlx_sys::detect_cpu_features().has_avx2_fma_f16c()) return 0.0;
  auto& pool = kelvo_mlx_sys::device().pool();
  const int64_t tasks = int64_t(64) * threads;
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    std::vector<float> sums(tasks);
    const auto t0 = Clock::now();
    pool.parallel_for(tasks, threads, [&](int64_t t) { sums[t] = fma_loop(float(t) * 1e-3f); });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(sums.data());
    // Eight lanes times two operations give the 16. With 4 threads, 256 tasks make 9.83e9
    // operations; in 0.05 s that is 197 GFLOP/s.
    best = std::max(best, double(tasks) * kItersPerTask * kChains * 16 / secs / 1e9);
  }
  return best;
}

std::map<int, double> measure_fma_peaks(const std::vector<int>& thread_counts) {
  std::map<int, double> peak;
  for (int t : thread_counts) {
    peak[t] = measure_fma_peak(t);
    std::printf("FMA peak, %d thread(s): %.1f GFLOP/s\n", t, peak[t]);
  }
  return peak;
}

}  // namespace kelvo_bench
