// The portable definition of the 6-bit affine product (built without ISA flags). Both paths
// compute every output as one chain over the columns in order, so they give the same bits.
#include "q6_affine_internal.h"

namespace kelvo_mlx_sys::q6_internal {

namespace {

using q4_internal::load_param;

bool ref_supports(int32_t group_size) { return group_size >= 1; }

inline float weight_at(const Q6AffineWeights& w, int64_t r, int64_t c) {
  const int64_t groups = w.in_dim / w.group_size;
  const int64_t g = r * groups + c / w.group_size;
  const float s = load_param(w.scales, w.scale_type, g);
  const float b = load_param(w.biases, w.scale_type, g);
  return static_cast<float>(unpack6(w.w + r * row_bytes(w.in_dim), c)) * s + b;
}

void ref_matvec(const Q6AffineWeights& w, const float* x, int64_t ldx, int32_t n_rows,
                float* out, int64_t ldo, int64_t row_begin, int64_t row_end) {
  for (int64_t r = row_begin; r < row_end; ++r) {
    for (int32_t m = 0; m < n_rows; ++m) {
      float acc = 0.0f;
      for (int64_t c = 0; c < w.in_dim; ++c) acc += x[m * ldx + c] * weight_at(w, r, c);
      out[m * ldo + r] = acc;
    }
  }
}

void ref_decode_panel(const void* weights, int64_t row0, int32_t n, int64_t col0, int64_t kc,
                      float* panel) {
  const auto& w = *static_cast<const Q6AffineWeights*>(weights);
  for (int64_t k = 0; k < kc; ++k) {
    for (int j = 0; j < panel_internal::kPanelWidth; ++j) {
      panel[k * panel_internal::kPanelWidth + j] = j < n ? weight_at(w, row0 + j, col0 + k) : 0.0f;
    }
  }
}

}  // namespace

const Q6AffineKernel kQ6AffineReference = {"portable", ref_supports, ref_matvec, ref_decode_panel,
                                           &panel_internal::kPanelGemmReference};

}  // namespace kelvo_mlx_sys::q6_internal
