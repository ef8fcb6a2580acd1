// The portable definition of the panel product and the choice of implementation (built without
// ISA flags).
#include "panel_gemm.h"

#include <cmath>

namespace kelvo_mlx_sys {

namespace panel_internal {
// A const object at namespace scope has internal linkage by default, so extern is what lets this
// name refer to the table defined in the AVX2 source.
extern const PanelGemmKernel kPanelGemmAvx2;
}  // namespace panel_internal

namespace {

void ref_accumulate(const float* x, int64_t ldx, int64_t n_rows, const float* panel, int64_t ldp,
                    int64_t n_cols, int64_t depth, float* acc) {
  for (int64_t i = 0; i < n_rows; ++i) {
    for (int64_t j = 0; j < n_cols; ++j) {
      float* a = acc + (i * n_cols + j) * kPanelAccFloats;
      for (int64_t c = 0; c < depth; ++c) {
        // Column 13 goes to float 13 (O, lane 5) and column 21 to float 5 (E, lane 5). c restarts
        // at 0 on each call, so only depths that are multiples of 16 keep the alternation intact
        // across calls.
        float& lane = a[((c / 8) & 1) * 8 + c % 8];
        // One rounding per step, as in the vector FMA; a separate multiply and add could change
        // the bits.
        lane = std::fma(panel[j * ldp + c], x[i * ldx + c], lane);
      }
    }
  }
}

void ref_accumulate_scaled(const float* x, int64_t ldx, int64_t n_rows, const float* panel,
                           int64_t ldp, int64_t n_cols, int64_t depth, int64_t segment,
                           const float* scales, int64_t lds, float* acc) {
  for (int64_t i = 0; i < n_rows; ++i) {
    for (int64_t j = 0; j < n_cols; ++j) {
      float* r = acc + (i * n_cols + j) * kPanelScaledAccFloats;
      for (int64_t s0 = 0; s0 < depth; s0 += segment) {
        // Must be fresh for each segment, because ref_accumulate adds to whatever state it is
        // given.
        float e[16] = {};
        ref_accumulate(x + i * ldx + s0, ldx, 1, panel + j * ldp + s0, ldp, 1, segment, e);
        // With 64-column segments, s0 = 128 selects floats 16 to 23 of the panel row's scales.
        const float* sv = scales + j * lds + 8 * (s0 / segment);
        for (int l = 0; l < 8; ++l) r[l] = std::fma(e[l] + e[8 + l], sv[l], r[l]);
      }
    }
  }
}

void ref_finish(const float* acc, int64_t n, float* out) {
  for (int64_t j = 0; j < n; ++j) out[j] = panel_gemm_finish(acc + j * kPanelAccFloats);
}

void ref_accumulate_finish(const float* x, int64_t ldx, int64_t n_rows, const float* panel,
                           int64_t ldp, int64_t n_cols, int64_t depth, const float* acc,
                           float* out, int64_t ldo) {
  // Each element works on a copy, which leaves the caller's acc unchanged.
  std::vector<float> state(kPanelAccFloats);
  for (int64_t i = 0; i < n_rows; ++i) {
    for (int64_t j = 0; j < n_cols; ++j) {
      const float* a = acc == nullptr ? nullptr : acc + (i * n_cols + j) * kPanelAccFloats;
      for (int64_t l = 0; l < kPanelAccFloats; ++l) state[l] = a == nullptr ? 0.0f : a[l];
      ref_accumulate(x + i * ldx, ldx, 1, panel + j * ldp, ldp, 1, depth, state.data());
      out[i * ldo + j] = panel_gemm_finish(state.data());
    }
  }
}

const PanelGemmKernel kPanelGemmReference = {"portable", ref_accumulate, ref_accumulate_scaled,
                                             ref_finish, ref_accumulate_finish};

}  // namespace

const PanelGemmKernel& panel_gemm_reference() { return kPanelGemmReference; }

std::vector<PanelGemmVariant> panel_gemm_variants(const CpuFeatures& features) {
  // Order matters: panel_gemm_kernel takes the first runnable entry, so the portable one, runnable
  // everywhere, comes last.
  return {{&panel_internal::kPanelGemmAvx2, features.has_avx2_fma_f16c()},
          {&kPanelGemmReference, true}};
}

const PanelGemmKernel& panel_gemm_kernel() {
  // Initialised once, even when several threads make the first call together.
  static const PanelGemmKernel* const best = [] {
    for (const PanelGemmVariant& v : panel_gemm_variants(cpu_features())) {
      if (v.runnable) return v.kernel;
    }
    return &kPanelGemmReference;
  }();
  return *best;
}

}  // namespace kelvo_mlx_sys
