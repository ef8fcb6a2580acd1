// The native CPU device: the CPU's features, the process-wide thread pool and the kernel
// registry. Made once per process on first use; never destroyed (the process ends with _exit).
//
// Pool size: one worker per online CPU minus one (the caller joins every job), at least 0;
// KELVO_MLX_THREADS=N in the environment at first use caps the threads a job may use at N.
#pragma once

#include "kelvo_mlx_sys/cpu_features.h"
#include "kelvo_mlx_sys/kernel_registry.h"
#include "kelvo_mlx_sys/thread_pool.h"

namespace kelvo_mlx_sys {

class Device {
 public:
  const CpuFeatures& features() const { return features_; }
  ThreadPool& pool() { return pool_; }
  KernelRegistry& registry() { return registry_; }

  const KernelLibrary& get_library(const std::string& name, LibraryBuilder builder) {
    return registry_.get_library(name, builder);
  }

  // The thread count a kernel uses when the caller does not choose one.
  int default_threads() const { return default_threads_; }

  Device();

 private:
  const CpuFeatures features_;
  ThreadPool pool_;
  KernelRegistry registry_;
  int default_threads_;
};

Device& device();

}  // namespace kelvo_mlx_sys
