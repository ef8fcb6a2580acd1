// A safetensors weight file: the header catalog with all its checks, the 4-bit and MXFP8 matrix
// lookups the model loaders make, then the memory-mapped arrays over the same file.
#include <string>

#include "fuzz_support.h"
#include "kelvo/model_limits.h"
#include "kelvo_mlx/safetensors.h"
#include "kelvo_mlx/safetensors_mmap.h"

namespace {

constexpr std::string_view kWeightSuffix = ".weight";

// Gives the part of the name before the suffix: "fc.weight" becomes "fc". A name without the
// suffix, or the bare ".weight", gives an empty string, which the callers skip.
std::string matrix_name(const std::string& tensor) {
  // The length test must come first: for a name under seven characters the unsigned subtraction
  // would wrap.
  if (tensor.size() < kWeightSuffix.size() ||
      tensor.compare(tensor.size() - kWeightSuffix.size(), kWeightSuffix.size(), kWeightSuffix) != 0) {
    return {};
  }
  return tensor.substr(0, tensor.size() - kWeightSuffix.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Declared first so that it is destroyed last; its path works only while the descriptor is open.
  kelvo_fuzz::MemFile file(data, size, "model.safetensors");
  auto catalog = kelvo_mlx::SafetensorsCatalog::load(file.path());
  // A refused file is a normal result; only a failed check aborts.
  if (!catalog.ok()) return 0;
  kelvo_fuzz::check(catalog->tensors.size() <= kelvo::kMaxModelTensors, "no more tensors than a model may name");
  for (const auto& info : catalog->tensors) {
    kelvo_fuzz::check(info.absolute_end <= catalog->file_len, "a tensor lies inside the file");
    kelvo_fuzz::check(info.start <= info.end, "a tensor's range is ordered");
    (void)info.dtype_mlx();
    (void)info.shape_i32();
    // Compares addresses, so the loop must bind by reference, and two entries sharing a name would
    // fail.
    kelvo_fuzz::check(catalog->find(info.name) == &info, "the index finds every tensor");
    if (std::string name = matrix_name(info.name); !name.empty()) {
      (void)catalog->q4_tensor(name, 64, 4);
      (void)catalog->q4_tensor(name, 32, 4);
      (void)catalog->mxfp8_tensor(name, 32, 8);
    }
  }

  // Loads again from the path, and may refuse what the catalog accepted.
  auto mapped = kelvo_mlx::MmapSafetensors::load(file.path());
  if (!mapped.ok()) return 0;
  for (const auto& info : mapped->catalog().tensors) {
    (void)mapped->array(info.name);
    if (std::string name = matrix_name(info.name); !name.empty()) {
      (void)mapped->q4_affine_matrix(name, 64, 4);
      (void)mapped->mxfp8_matrix(name, 32, 8);
    }
  }
  return 0;
}
