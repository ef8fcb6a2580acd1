#include <mlx/stream.h>

#include "kelvo_mlx/array.h"
#include "mlx_call.h"

namespace kelvo_mlx {

namespace mx = mlx::core;

MlxResult<Stream> Stream::default_for_available_device() {
  // No Metal on this platform: the answer is always the CPU stream.
  return default_cpu();
}

Stream Stream::default_cpu() {
  // One usable-anywhere stream per asking thread, made on first request (see the header).
  thread_local const mx::Stream stream = mx::new_thread_unsafe_stream(mx::Device::cpu);
  return Stream(stream);
}

Stream Stream::new_cpu() { return Stream(mx::new_thread_unsafe_stream(mx::Device::cpu)); }

MlxStatus Stream::synchronize() const {
  return detail::mlx_status_call("mlx_synchronize", [&] { mx::synchronize(stream_); });
}

}  // namespace kelvo_mlx
