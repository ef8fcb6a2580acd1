/*
 * Creates the process-wide device on first use, with its CPU features, worker pool, kernel
 * registry and two thread counts derived from the usable CPUs and environment settings.
 */
#include "kelvo_mlx_sys/device.h"

#include <algorithm>
#include <cstdlib>

#include "kelvo_mlx_sys/usable_cpus.h"

namespace kelvo_mlx_sys {

namespace {

// The setting can only lower the count: with 8 CPUs, "4" gives 4, while "16", "0" or text gives 8.
int thread_cap(int cpus) {
  const char* v = std::getenv("KELVO_MLX_THREADS");
  if (v == nullptr) return cpus;
  const int n = std::atoi(v);
  return n >= 1 ? std::min(n, cpus) : cpus;
}

}  // namespace

// Without a positive setting two threads are held back, so 8 gives 6 and 2 gives 1.
int refined_share(const char* setting, int default_threads) {
  const int n = setting != nullptr ? std::atoi(setting) : 0;
  if (n >= 1) return std::min(n, default_threads);
  return std::max(1, default_threads - 2);
}

Device::Device() : Device(usable_cpus()) {}

Device::Device(int cpus)
    : features_(cpu_features()),
      pool_(cpus - 1),
      registry_(features_),
      default_threads_(thread_cap(cpus)),
      refined_threads_(refined_share(std::getenv("KELVO_COHERE_THREADS"), default_threads_)) {}

Device& device() {
  static Device* const instance = new Device();  // never destroyed: workers outlive statics
  return *instance;
}

}  // namespace kelvo_mlx_sys
