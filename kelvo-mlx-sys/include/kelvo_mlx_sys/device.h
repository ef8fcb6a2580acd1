// The native CPU device: the CPU's features, the process-wide thread pool and the kernel
// registry. Made once per process on first use; never destroyed (the process ends with _exit).
//
// Pool size: one worker per CPU this process may use (usable_cpus: its affinity mask and cgroup
// CPU quota, not the online count) minus one (the caller joins every job), at least 0;
// KELVO_MLX_THREADS=N in the environment at first use caps the threads a job may use at N.
//
// The refined model's share: its products use at most refined_threads() threads, by default all
// but two of the default thread count (at least one), so the live draft model keeps two cores
// while a refined chunk runs; KELVO_COHERE_THREADS=N at first use sets the share (1 .. the
// default thread count).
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
  // The most threads a refined-model product uses.
  int refined_threads() const { return refined_threads_; }

  Device();

 private:
  explicit Device(int cpus);
  const CpuFeatures features_;
  ThreadPool pool_;
  KernelRegistry registry_;
  int default_threads_;
  int refined_threads_;
};

// KELVO_COHERE_THREADS (`setting`, may be null) against the default thread count: a number from 1
// up (capped at `default_threads`), else max(1, default_threads - 2).
int refined_share(const char* setting, int default_threads);

Device& device();

}  // namespace kelvo_mlx_sys
