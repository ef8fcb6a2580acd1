// The portable definition of the F16/BF16 dense product (built without ISA flags). Both paths
// compute every output as one chain over the columns in order, so they give the same bits.
#include "half_dense_internal.h"

namespace kelvo_mlx_sys::half_dense_internal {

namespace {

void ref_matvec(const HalfDenseWeights& w, const float* x, int64_t ldx, int32_t n_rows,
                float* out, int64_t ldo, int64_t row_begin, int64_t row_end) {
  for (int64_t r = row_begin; r < row_end; ++r) {
    const uint16_t* wr = w.w + r * w.in_dim;
    for (int32_t m = 0; m < n_rows; ++m) {
      float acc = 0.0f;
      for (int64_t c = 0; c < w.in_dim; ++c) acc += x[m * ldx + c] * weight_value(w.type, wr[c]);
      out[m * ldo + r] = acc;
    }
  }
}

void ref_decode_panel(const void* weights, int64_t row0, int32_t n, int64_t col0, int64_t kc,
                      float* panel) {
  const auto& w = *static_cast<const HalfDenseWeights*>(weights);
  for (int64_t k = 0; k < kc; ++k) {
    for (int j = 0; j < panel_internal::kPanelWidth; ++j) {
      panel[k * panel_internal::kPanelWidth + j] =
          j < n ? weight_value(w.type, w.w[(row0 + j) * w.in_dim + col0 + k]) : 0.0f;
    }
  }
}

}  // namespace

const HalfDenseKernel kHalfDenseReference = {"portable", ref_matvec, ref_decode_panel,
                                             &panel_internal::kPanelGemmReference};

}  // namespace kelvo_mlx_sys::half_dense_internal
