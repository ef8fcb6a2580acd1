// The refined model's safetensors weight file, its catalog read from the bytes in memory.
#include "fuzz_support.h"
#include "kelvo_mlx_cohere/weights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace w = kelvo_mlx_cohere::weights;
  auto catalog = w::SafetensorsCatalog::from_bytes(kelvo_fuzz::as_text(data, size));
  if (!catalog.ok()) return 0;
  const w::TensorInfo* previous = nullptr;
  for (const auto& info : catalog->tensors()) {
    // Subtracting avoids a sum that could wrap: with size 100 and offset 90, byte_length may be at
    // most 10.
    kelvo_fuzz::check(info.offset <= size && info.byte_length <= size - info.offset, "a tensor lies inside the file");
    // Compares addresses, so the lookup must return this very element, not an equal copy.
    kelvo_fuzz::check(catalog->tensor(info.name) == &info, "the index finds every tensor");
    // Strict order also rules out duplicate names.
    kelvo_fuzz::check(previous == nullptr || previous->name < info.name, "tensors are sorted by name, once each");
    previous = &info;
  }
  return 0;
}
