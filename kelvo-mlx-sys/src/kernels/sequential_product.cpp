// The sequential-order product: the portable build, the choice and the split over the pool.
#include "kelvo_mlx_sys/sequential_product.h"

#include <algorithm>

#include "kelvo_mlx_sys/cpu_features.h"
#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/thread_pool.h"
#include "sequential_product_internal.h"

namespace kelvo_mlx_sys {

namespace {

using Rows = void (*)(const SequentialProductArgs&, int64_t, int64_t);

void rows_portable(const SequentialProductArgs& p, int64_t begin, int64_t end) {
  sequential_internal::rows_scalar(p, begin, end, 0, p.n);
}

Rows best_rows() {
  static const Rows rows =
      cpu_features().has_avx2_fma_f16c() ? sequential_internal::sequential_rows_avx2 : rows_portable;
  return rows;
}

// Rows per task: a multiple of the AVX2 build's four-row tiles, so no task ends in a row at a
// time when the product has more (the bits do not depend on it).
constexpr int64_t kTaskRows = 32;
// Below this many multiply-adds the product runs on the calling thread.
constexpr int64_t kSerialWork = int64_t{1} << 18;

}  // namespace

void sequential_product_ref(const SequentialProductArgs& p) { rows_portable(p, 0, p.m); }

void sequential_product(const SequentialProductArgs& p, int n_threads) {
  if (p.m <= 0 || p.n <= 0) return;
  const Rows rows = best_rows();
  if (p.m * p.k * p.n <= kSerialWork) {
    rows(p, 0, p.m);
    return;
  }
  const int64_t tasks = (p.m + kTaskRows - 1) / kTaskRows;
  const int threads = n_threads > 0 ? n_threads : device().default_threads();
  device().pool().parallel_for(tasks, threads, [&](int64_t t) {
    const int64_t begin = t * kTaskRows;
    rows(p, begin, std::min(p.m, begin + kTaskRows));
  });
}

}  // namespace kelvo_mlx_sys
