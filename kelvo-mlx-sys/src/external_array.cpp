#include "kelvo_mlx_sys/external_array.h"

#include <mlx/allocator.h>

namespace kelvo_mlx_sys {

namespace mx = mlx::core;

namespace {
constexpr size_t kAllocatorHeaderBytes = sizeof(size_t);
}  // namespace

mx::array external_array(void* data, const mx::Shape& shape, mx::Dtype dtype,
                         std::function<void(void*)> deleter) {
  if (!deleter) deleter = [](void*) {};
  // MLX's CPU allocator keeps an 8-byte size header in front of each block and hands out the
  // bytes after it; a buffer whose header pointer lies 8 bytes before `data` therefore reads
  // `data` in place. MLX's public raw-pointer constructor copies on the CPU, so the header form is
  // used whenever this layout is confirmed, and the copy otherwise.
  mx::allocator::Buffer probe(static_cast<char*>(data) - kAllocatorHeaderBytes);
  if (probe.raw_ptr() == data) {
    mx::allocator::Data owned(probe, [deleter](mx::allocator::Buffer b) {
      deleter(static_cast<char*>(b.ptr()) + kAllocatorHeaderBytes);
    });
    return mx::array(std::move(owned), shape, dtype);
  }
  return mx::array(data, shape, dtype, deleter);
}

}  // namespace kelvo_mlx_sys
