// The register-blocked float32 product under every batched weight product: a weight format
// decodes a panel of its output rows to float32 once (its own panel decoder), then this kernel
// multiplies that panel by many float32 activation rows at once.
//
// Arithmetic (the same in every implementation, bit for bit): each output element (x row i,
// panel row j) owns two 8-lane accumulators, E and O (kPanelAccFloats floats: E's lanes 0-7 then
// O's). Column c of the depth goes to lane c % 8 of E when (c / 8) is even and of O when odd:
//   acc[lane] = fma(panel[j][c], x[i][c], acc[lane])
// in increasing c. panel_gemm_finish reduces E + O lane-wise, then the eight lanes as
// ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)). A row's depth may be fed in several calls
// (blocks of kPanelDepthMultiple columns keep the even/odd alternation global), with any
// number of rows and columns per call: an element's bits depend only on its own row, panel row
// and columns. So the result is the same for any blocking and any thread count, and a format's
// one-row kernel that keeps the same lane order gives the same bits as the batched product.
//
// The scaled form serves formats whose weights are a small integer times a per-group scale
// (the affine families): the panel holds the integers as float32 and every `segment` columns
// (a group, or a block of groups) the element's E and O start from zero, and at the segment's
// end fold into its running 8-lane sum R (kPanelScaledAccFloats floats):
//   R[lane] = fma(E[lane] + O[lane], scale[lane], R[lane])
// with the panel row's 8-lane scale vector of that segment; panel_gemm_finish_scaled reduces R's
// lanes in the same fixed order. A format's one-row kernel folding its groups the same way gives
// the same bits.
//
// A format feeds it by writing each output row's decoded weights (columns in the order its
// activations are laid out) as one row of the panel; columns past the end of the depth are
// zero in both the panel and the activations.
#pragma once

#include <cstdint>
#include <vector>

#include "kelvo_mlx_sys/cpu_features.h"

namespace kelvo_mlx_sys {

// Floats of accumulator state per output element: plain (E, O) and scaled (R) forms.
inline constexpr int64_t kPanelAccFloats = 16;
inline constexpr int64_t kPanelScaledAccFloats = 8;
// The depth of one call is a multiple of this.
inline constexpr int64_t kPanelDepthMultiple = 16;

struct PanelGemmKernel {
  const char* isa;
  // acc[(i * n_cols + j) * kPanelAccFloats ...] += the products of x row i (x + i * ldx) and
  // panel row j (panel + j * ldp) over `depth` columns (a multiple of kPanelDepthMultiple).
  // No alignment needed; fastest when rows start on 32-byte boundaries.
  void (*accumulate)(const float* x, int64_t ldx, int64_t n_rows, const float* panel,
                     int64_t ldp, int64_t n_cols, int64_t depth, float* acc);
  // The scaled form: acc[(i * n_cols + j) * kPanelScaledAccFloats ...] is R. `segment` (a
  // multiple of kPanelDepthMultiple) divides `depth`; segment s of panel row j scales by the 8
  // floats at scales + j * lds + 8 * s.
  void (*accumulate_scaled)(const float* x, int64_t ldx, int64_t n_rows, const float* panel,
                            int64_t ldp, int64_t n_cols, int64_t depth, int64_t segment,
                            const float* scales, int64_t lds, float* acc);
  // out[j] = panel_gemm_finish(acc + j * kPanelAccFloats) for j < n (the same bits, several
  // elements at once).
  void (*finish)(const float* acc, int64_t n, float* out);
  // The last depth block of the plain form: accumulate as above from the state at acc (laid out
  // as for accumulate; null: every state zero, as at the first column), then
  // out[i * ldo + j] = panel_gemm_finish(that state). acc is left unchanged.
  void (*accumulate_finish)(const float* x, int64_t ldx, int64_t n_rows, const float* panel,
                            int64_t ldp, int64_t n_cols, int64_t depth, const float* acc,
                            float* out, int64_t ldo);
};

// The plain scalar definition.
const PanelGemmKernel& panel_gemm_reference();
// The best implementation for this CPU (portable under KELVO_MLX_FORCE_REFERENCE=1), chosen
// once.
const PanelGemmKernel& panel_gemm_kernel();

// The implementations this build carries, best first, with whether the CPU can run them.
struct PanelGemmVariant {
  const PanelGemmKernel* kernel;
  bool runnable;
};
std::vector<PanelGemmVariant> panel_gemm_variants(const CpuFeatures& features);

// The eight lanes of a sum in the fixed order.
inline float panel_gemm_reduce8(const float* s) {
  return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

// One element's value from its accumulator state.
inline float panel_gemm_finish(const float* acc) {
  float s[8];
  for (int l = 0; l < 8; ++l) s[l] = acc[l] + acc[8 + l];
  return panel_gemm_reduce8(s);
}

// One element's value from its scaled state R.
inline float panel_gemm_finish_scaled(const float* acc) { return panel_gemm_reduce8(acc); }

// `n` floats of `buffer` starting at a 64-byte boundary (the buffer grows as needed): panels and
// states on whole cache lines, none of their vectors split over two.
inline float* aligned_floats(std::vector<float>& buffer, size_t n) {
  buffer.resize(n + 16);
  const uintptr_t p = reinterpret_cast<uintptr_t>(buffer.data());
  return reinterpret_cast<float*>((p + 63) & ~uintptr_t{63});
}

}  // namespace kelvo_mlx_sys
