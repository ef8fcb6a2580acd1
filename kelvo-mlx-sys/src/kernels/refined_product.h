// The threading both refined-model product families share (built without ISA flags): the
// matrix-vector path in fixed chunks of output rows, or the blocked path of panel_gemm.h.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/q6_affine.h"
#include "panel_gemm.h"

namespace kelvo_mlx_sys::refined_internal {

// Output rows per matrix-vector task: enough tasks to balance eight threads on a 1024-row
// projection, few enough that the task counter is not contended. Any split gives the same bits.
inline constexpr int64_t kMatvecRowsPerTask = 16;

template <typename Weights, typename Kernel>
void run_product(const Weights& w, const Kernel& kernel, int64_t out_dim, int64_t in_dim,
                 const float* x, int64_t ldx, int64_t n_rows, float* out, int64_t ldo,
                 int n_threads) {
  if (n_rows > kRefinedMatvecMaxRows) {
    panel_internal::blocked_product(&w, kernel.decode_panel, *kernel.gemm, out_dim, in_dim, x,
                                    ldx, n_rows, out, ldo, n_threads);
    return;
  }
  const int64_t n_tasks = (out_dim + kMatvecRowsPerTask - 1) / kMatvecRowsPerTask;
  device().pool().parallel_for(n_tasks, n_threads, [&](int64_t task) {
    const int64_t r0 = task * kMatvecRowsPerTask;
    const int64_t r1 = std::min(out_dim, r0 + kMatvecRowsPerTask);
    // Later passes find the task's rows of the matrix in cache.
    for (int64_t m0 = 0; m0 < n_rows; m0 += kRefinedMatvecPassRows) {
      const int32_t rows =
          static_cast<int32_t>(std::min<int64_t>(kRefinedMatvecPassRows, n_rows - m0));
      kernel.matvec(w, x + m0 * ldx, ldx, rows, out + m0 * ldo, ldo, r0, r1);
    }
  });
}

}  // namespace kelvo_mlx_sys::refined_internal
