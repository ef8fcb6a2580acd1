#include "kelvo_mlx_sys/device.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace kelvo_mlx_sys {

namespace {

int online_cpus() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int thread_cap(int cpus) {
  const char* v = std::getenv("KELVO_MLX_THREADS");
  if (v == nullptr) return cpus;
  const int n = std::atoi(v);
  return n >= 1 ? std::min(n, cpus) : cpus;
}

}  // namespace

Device::Device()
    : features_(cpu_features()),
      pool_(online_cpus() - 1),
      registry_(features_),
      default_threads_(thread_cap(online_cpus())) {}

Device& device() {
  static Device* const instance = new Device();  // never destroyed: workers outlive statics
  return *instance;
}

}  // namespace kelvo_mlx_sys
