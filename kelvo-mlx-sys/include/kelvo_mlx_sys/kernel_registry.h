// Kernel libraries: named sets of kernels, built once per process on first request.
//
// In place of kernel libraries compiled from source, a library here is built by a builder
// function that picks, for each kernel name, the best implementation for the CPU's features.
// Every place that needs a library passes its name and its builder (a plain function without
// state); the first request builds it, later requests get the cached library. A kernel is any
// object type (usually a struct of function pointers); it is registered and looked up with its
// C++ type, so a lookup with the wrong type fails instead of misreading the object.
//
// Adding a family: write `void build_my_library(const CpuFeatures&, KernelLibrary&)` that calls
// add<MyKernel>("mlx_kelvo_my_kernel_f32_kernel", &kSomeStaticKernel) per kernel, and obtain it
// with device().get_library("mlx_kelvo_my_library", build_my_library) then
// library.get<MyKernel>("..."). Kernel objects must have static storage duration.
//
// Thread safety: get_library may be called from any thread; a built library never changes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "kelvo/result.h"
#include "kelvo_mlx_sys/cpu_features.h"

namespace kelvo_mlx_sys {

class KernelLibrary {
 public:
  explicit KernelLibrary(std::string name) : name_(std::move(name)) {}

  template <typename K>
  void add(std::string kernel_name, const K* kernel) {
    kernels_.insert_or_assign(std::move(kernel_name), Entry{kernel, std::type_index(typeid(K))});
  }

  // The kernel of that name; "Unable to load kernel {name}" when the library has none of that
  // name and type.
  template <typename K>
  kelvo::Result<const K*> get(std::string_view kernel_name) const {
    auto it = kernels_.find(std::string(kernel_name));
    if (it == kernels_.end() || it->second.type != std::type_index(typeid(K))) {
      return kelvo::Error::msg("Unable to load kernel " + std::string(kernel_name) +
                               " from library " + name_);
    }
    return static_cast<const K*>(it->second.kernel);
  }

  const std::string& name() const { return name_; }
  size_t size() const { return kernels_.size(); }

 private:
  struct Entry {
    const void* kernel;
    std::type_index type;
  };
  std::string name_;
  std::map<std::string, Entry> kernels_;
};

using LibraryBuilder = void (*)(const CpuFeatures& features, KernelLibrary& library);

class KernelRegistry {
 public:
  explicit KernelRegistry(const CpuFeatures& features) : features_(features) {}

  // The library of that name, built with `builder` on the first request for the name.
  const KernelLibrary& get_library(const std::string& name, LibraryBuilder builder);

 private:
  const CpuFeatures features_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<KernelLibrary>> libraries_;  // guarded by mu_
};

}  // namespace kelvo_mlx_sys
