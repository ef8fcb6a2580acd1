// The machine's streaming read bandwidth, measured in the benchmark's own run so that a kernel's
// weight bytes per second can be reported as a share of what the memory delivers right now.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

namespace kelvo_bench {

// GB/s: the best of five passes summing the 64-bit words of a buffer of `buffer_bytes` (make it
// far larger than the caches), split in 512 chunks over the native kernels' pool with `threads`
// threads, as the kernels split their rows. The buffer is allocated on the first call and kept.
double measure_read_bandwidth(int threads, size_t buffer_bytes);

// measure_read_bandwidth for each thread count, printing
// "read bandwidth, N thread(s): X GB/s" per count; keyed by thread count.
std::map<int, double> measure_read_bandwidths(const std::vector<int>& thread_counts,
                                              size_t buffer_bytes);

}  // namespace kelvo_bench
