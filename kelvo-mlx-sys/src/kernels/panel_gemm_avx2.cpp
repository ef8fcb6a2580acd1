// The panel micro-kernel with AVX2 and FMA (this file is built with those flags and is only
// called when the CPU has them): 6 input rows by 16 matrix rows in twelve accumulators, two
// panel loads and six broadcasts per column, so the FMA units rather than the loads set the pace.
#include <immintrin.h>

#include <cstring>

#include "panel_gemm.h"

namespace kelvo_mlx_sys::panel_internal {

namespace {

constexpr int kRowsPerTile = 6;

// MR input rows against the whole panel; c is an MR x 16 tile with row stride ldc.
template <int MR>
void tile(const float* x, int64_t ldx, const float* panel, int64_t kc, float* c, int64_t ldc,
          bool accumulate) {
  __m256 lo[MR], hi[MR];
  for (int m = 0; m < MR; ++m) {
    lo[m] = accumulate ? _mm256_loadu_ps(c + m * ldc) : _mm256_setzero_ps();
    hi[m] = accumulate ? _mm256_loadu_ps(c + m * ldc + 8) : _mm256_setzero_ps();
  }
  for (int64_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_load_ps(panel + k * kPanelWidth);
    const __m256 b1 = _mm256_load_ps(panel + k * kPanelWidth + 8);
    for (int m = 0; m < MR; ++m) {
      const __m256 a = _mm256_broadcast_ss(x + m * ldx + k);
      lo[m] = _mm256_fmadd_ps(a, b0, lo[m]);
      hi[m] = _mm256_fmadd_ps(a, b1, hi[m]);
    }
  }
  for (int m = 0; m < MR; ++m) {
    _mm256_storeu_ps(c + m * ldc, lo[m]);
    _mm256_storeu_ps(c + m * ldc + 8, hi[m]);
  }
}

template <int MR>
void tile_any_width(const float* x, int64_t ldx, const float* panel, int64_t kc, int32_t n_cols,
                    float* out, int64_t ldo, bool accumulate) {
  if (n_cols == kPanelWidth) return tile<MR>(x, ldx, panel, kc, out, ldo, accumulate);
  // A narrow last panel goes through a full-width copy (its padding columns are discarded).
  alignas(32) float c[MR][kPanelWidth] = {};
  if (accumulate) {
    for (int m = 0; m < MR; ++m) std::memcpy(c[m], out + m * ldo, n_cols * sizeof(float));
  }
  tile<MR>(x, ldx, panel, kc, &c[0][0], kPanelWidth, accumulate);
  for (int m = 0; m < MR; ++m) std::memcpy(out + m * ldo, c[m], n_cols * sizeof(float));
}

void avx2_run(const float* x, int64_t ldx, int64_t n_rows, const float* panel, int64_t kc,
              int32_t n_cols, float* out, int64_t ldo, bool accumulate) {
  int64_t m = 0;
  for (; m + kRowsPerTile <= n_rows; m += kRowsPerTile) {
    tile_any_width<kRowsPerTile>(x + m * ldx, ldx, panel, kc, n_cols, out + m * ldo, ldo,
                                 accumulate);
  }
  const float* xt = x + m * ldx;
  float* ot = out + m * ldo;
  switch (n_rows - m) {
    case 5: return tile_any_width<5>(xt, ldx, panel, kc, n_cols, ot, ldo, accumulate);
    case 4: return tile_any_width<4>(xt, ldx, panel, kc, n_cols, ot, ldo, accumulate);
    case 3: return tile_any_width<3>(xt, ldx, panel, kc, n_cols, ot, ldo, accumulate);
    case 2: return tile_any_width<2>(xt, ldx, panel, kc, n_cols, ot, ldo, accumulate);
    case 1: return tile_any_width<1>(xt, ldx, panel, kc, n_cols, ot, ldo, accumulate);
    default: return;
  }
}

}  // namespace

const PanelGemmKernel kPanelGemmAvx2 = {"avx2", avx2_run};

}  // namespace kelvo_mlx_sys::panel_internal
