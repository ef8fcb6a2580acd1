/*
 * Builds each named kernel library on first request and returns that same one afterwards. The lock
 * is held during the build, so a builder must not call get_library on this registry.
 */
#include "kelvo_mlx_sys/kernel_registry.h"

namespace kelvo_mlx_sys {

const KernelLibrary& KernelRegistry::get_library(const std::string& name,
                                                 LibraryBuilder builder) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = libraries_.find(name);
  if (it != libraries_.end()) return *it->second;
  auto library = std::make_unique<KernelLibrary>(name);
  // If the builder throws, nothing is stored and the next request builds again.
  builder(features_, *library);
  return *libraries_.emplace(name, std::move(library)).first->second;
}

}  // namespace kelvo_mlx_sys
