// The machine's float32 multiply-add peak, measured in the benchmark's own run: batched
// products are reported as a share of what the same threads reach on a loop that touches no
// memory at all.
#pragma once

#include <map>
#include <vector>

namespace kelvo_bench {

// GFLOP/s (an FMA counts two): the best of five passes of a register-only loop of 8-lane
// multiply-adds in twelve independent chains, split in 64 tasks per thread over the native
// kernels' pool with `threads` threads. 0 when the CPU lacks AVX2 and FMA.
double measure_fma_peak(int threads);

// measure_fma_peak for each thread count, printing "FMA peak, N thread(s): X GFLOP/s" per count;
// keyed by thread count.
std::map<int, double> measure_fma_peaks(const std::vector<int>& thread_counts);

}  // namespace kelvo_bench
