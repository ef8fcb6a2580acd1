#include <mlx/allocator.h>
#include <mlx/stream.h>
#include <mlx/transforms.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "kelvo_mlx/array.h"
#include "mlx_call.h"

namespace kelvo_mlx {

namespace mx = mlx::core;

namespace {

// MLX never stops its stream threads, but its allocator is a static destroyed at exit: a task
// still winding down on a stream thread (freeing its buffers) would then touch a destroyed
// allocator. So every stream made here is drained at exit, before the allocator goes. Never
// destroyed: exit handlers use it.
struct StreamRegistry {
  std::mutex mu;
  std::vector<mx::Stream> streams;  // guarded by mu
};

StreamRegistry& registry() {
  static StreamRegistry* const r = [] {
    // The allocator first: exit handlers run in reverse order of registration, so the drain
    // registered next runs before the allocator's destructor.
    mx::allocator::allocator();
    auto* made = new StreamRegistry();
    std::atexit([] {
      StreamRegistry& reg = registry();
      std::lock_guard<std::mutex> lock(reg.mu);
      auto drain = [](auto&& sync) {
        try {
          sync();
        } catch (...) {
          // A stream that failed has nothing left to drain.
        }
      };
      for (const mx::Stream& s : reg.streams) drain([&] { mx::synchronize(s); });
    });
    return made;
  }();
  return *r;
}

mx::Stream registered(mx::Stream s) {
  StreamRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.streams.push_back(s);
  return s;
}

}  // namespace

MlxResult<Stream> Stream::default_for_available_device() {
  // No Metal on this platform: the answer is always the CPU stream.
  return default_cpu();
}

Stream Stream::default_cpu() {
  // One usable-anywhere stream per asking thread, made on first request (see the header).
  thread_local const mx::Stream stream = registered(mx::new_thread_unsafe_stream(mx::Device::cpu));
  return Stream(stream);
}

Stream Stream::new_cpu() { return Stream(registered(mx::new_thread_unsafe_stream(mx::Device::cpu))); }

MlxStatus Stream::synchronize() const {
  return detail::mlx_status_call("mlx_synchronize", [&] { mx::synchronize(stream_); });
}

}  // namespace kelvo_mlx
