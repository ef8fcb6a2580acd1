// The windowed attention: the portable build, the choice, and the split over query heads and
// blocks of their rows (built without ISA flags).
#include "kelvo_mlx_sys/cpu_features.h"
#include "kelvo_mlx_sys/device.h"
#include "windowed_attention_impl.h"

namespace kelvo_mlx_sys {

void windowed_attention_ref(const WindowedAttentionArgs& a) {
  for (int32_t h = 0; h < a.n_heads; ++h) windowed_internal::attend_head(a, h);
}

void windowed_attention(const WindowedAttentionArgs& a, int n_threads) {
  static const windowed_internal::RowsKernel kernel = cpu_features().has_avx2_fma_f16c()
                                                          ? windowed_internal::windowed_attention_rows_avx2()
                                                          : windowed_internal::attend_rows;
  Device& dev = device();
  if (n_threads <= 0) n_threads = dev.default_threads();
  const int32_t block = windowed_internal::kQueryBlock;
  const int64_t blocks = (a.n_q + block - 1) / block;
  dev.pool().parallel_for(a.n_heads * blocks, n_threads, [&](int64_t i) {
    const auto b = static_cast<int32_t>(i % blocks);
    kernel(a, static_cast<int32_t>(i / blocks), b * block, std::min(a.n_q, (b + 1) * block));
  });
}

}  // namespace kelvo_mlx_sys
