// The portable panel micro-kernel and the blocked driver (built without ISA flags).
#include "panel_gemm.h"

#include <algorithm>

#include "kelvo_mlx_sys/device.h"

namespace kelvo_mlx_sys::panel_internal {

namespace {

void ref_run(const float* x, int64_t ldx, int64_t n_rows, const float* panel, int64_t kc,
             int32_t n_cols, float* out, int64_t ldo, bool accumulate) {
  for (int64_t m = 0; m < n_rows; ++m) {
    const float* xr = x + m * ldx;
    for (int32_t j = 0; j < n_cols; ++j) {
      float acc = accumulate ? out[m * ldo + j] : 0.0f;
      for (int64_t k = 0; k < kc; ++k) acc += xr[k] * panel[k * kPanelWidth + j];
      out[m * ldo + j] = acc;
    }
  }
}

}  // namespace

const PanelGemmKernel kPanelGemmReference = {"portable", ref_run};

void blocked_product(const void* weights, DecodePanelFn decode, const PanelGemmKernel& gemm,
                     int64_t out_dim, int64_t in_dim, const float* x, int64_t ldx,
                     int64_t n_rows, float* out, int64_t ldo, int n_threads) {
  const int64_t n_panels = (out_dim + kPanelWidth - 1) / kPanelWidth;
  device().pool().parallel_for(n_panels, n_threads, [&](int64_t p) {
    // One aligned chunk per thread (16 KiB).
    alignas(64) thread_local float panel[kPanelColumns * kPanelWidth];
    const int64_t row0 = p * kPanelWidth;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kPanelWidth, out_dim - row0));
    for (int64_t col0 = 0; col0 < in_dim; col0 += kPanelColumns) {
      const int64_t kc = std::min(kPanelColumns, in_dim - col0);
      decode(weights, row0, n, col0, kc, panel);
      gemm.run(x + col0, ldx, n_rows, panel, kc, n, out + row0, ldo, col0 > 0);
    }
  });
}

}  // namespace kelvo_mlx_sys::panel_internal
