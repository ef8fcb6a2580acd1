// The portable definition of the F16/BF16 dense product (built without ISA flags): exact
// conversion and the panel product's lane order, which every variant keeps.
#include <cmath>

#include "half_dense_internal.h"

namespace kelvo_mlx_sys::half_dense_internal {

namespace {

// Rounds up to whole blocks of 16 columns: 16 stays 16 and 17 becomes 32.
inline int64_t padded(int64_t in_dim) { return (in_dim + 15) / 16 * 16; }

void ref_matvec(const HalfDenseWeights& w, const float* x, int64_t ldx, int32_t n_rows, float* out,
                int64_t ldo, int64_t row_begin, int64_t row_end) {
  for (int64_t r = row_begin; r < row_end; ++r) {
    const uint16_t* wr = w.w + r * w.in_dim;
    for (int32_t m = 0; m < n_rows; ++m) {
      float acc[kPanelAccFloats] = {};
      for (int64_t c = 0; c < padded(w.in_dim); ++c) {
        const bool inside = c < w.in_dim;
        // Even blocks of eight columns feed lanes 0 to 7 and odd ones lanes 8 to 15. Column 9 goes
        // to lane 9, and column 17 to lane 1.
        float& lane = acc[((c / 8) & 1) * 8 + c % 8];
        // The fused multiply-add rounds once, like the vector kernels' instruction; a separate
        // product and sum could differ in the last bit. Past in_dim both operands are zero and
        // neither array is read.
        lane = std::fma(inside ? weight_value(w.type, wr[c]) : 0.0f, inside ? x[m * ldx + c] : 0.0f, lane);
      }
      out[m * ldo + r] = panel_gemm_finish(acc);
    }
  }
}

// Writes the padding columns explicitly, so the panel's earlier contents do not matter.
void ref_decode_panel(const void* weights, int64_t row0, int32_t n, float* panel, int64_t ldp) {
  const auto& w = *static_cast<const HalfDenseWeights*>(weights);
  for (int32_t j = 0; j < n; ++j) {
    const uint16_t* wr = w.w + (row0 + j) * w.in_dim;
    for (int64_t c = 0; c < padded(w.in_dim); ++c) {
      panel[j * ldp + c] = c < w.in_dim ? weight_value(w.type, wr[c]) : 0.0f;
    }
  }
}

}  // namespace

const HalfDenseKernel kHalfDenseReference = {"portable", ref_matvec, ref_decode_panel, panel_gemm_reference};

}  // namespace kelvo_mlx_sys::half_dense_internal
