// The windowed attention: the portable build, the choice, and the split over query heads
// (built without ISA flags).
#include "kelvo_mlx_sys/cpu_features.h"
#include "kelvo_mlx_sys/device.h"
#include "windowed_attention_impl.h"

namespace kelvo_mlx_sys {

void windowed_attention_ref(const WindowedAttentionArgs& a) {
  for (int32_t h = 0; h < a.n_heads; ++h) windowed_internal::attend_head(a, h);
}

void windowed_attention(const WindowedAttentionArgs& a, int n_threads) {
  static const windowed_internal::HeadKernel kernel = cpu_features().has_avx2_fma_f16c()
                                                          ? windowed_internal::windowed_attention_head_avx2()
                                                          : windowed_internal::attend_head;
  Device& dev = device();
  if (n_threads <= 0) n_threads = dev.default_threads();
  dev.pool().parallel_for(a.n_heads, n_threads, [&](int64_t h) { kernel(a, static_cast<int32_t>(h)); });
}

}  // namespace kelvo_mlx_sys
