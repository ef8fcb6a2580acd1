// The portable definition of the 6-bit affine product (built without ISA flags): the unpacking,
// the expansion fma(q, s, b) and the panel product's lane order, which every variant keeps.
#include <cmath>

#include "q6_affine_internal.h"

namespace kelvo_mlx_sys::q6_internal {

namespace {

using q4_internal::load_param;

// Zero must be refused here because weight_at divides by the group size.
bool ref_supports(int32_t group_size) { return group_size >= 1; }

// Rounds up to whole 16-column blocks: 20 gives 32, 32 stays 32.
inline int64_t padded(int64_t in_dim) { return (in_dim + 15) / 16 * 16; }

inline float weight_at(const Q6AffineWeights& w, int64_t r, int64_t c) {
  // Padding columns must return before the unpacking, which would read beyond the row's packed
  // bytes.
  if (c >= w.in_dim) return 0.0f;
  const int64_t groups = w.in_dim / w.group_size;
  // Parameters lie row by row: with 128 columns in groups of 64, row 3, column 70 uses entry 3 * 2
  // + 1 = 7.
  const int64_t g = r * groups + c / w.group_size;
  const float s = load_param(w.scales, w.scale_type, g);
  const float b = load_param(w.biases, w.scale_type, g);
  return std::fma(static_cast<float>(unpack6(w.w + r * row_bytes(w.in_dim), c)), s, b);
}

void ref_matvec(const Q6AffineWeights& w, const float* x, int64_t ldx, int32_t n_rows, float* out,
                int64_t ldo, int64_t row_begin, int64_t row_end) {
  for (int64_t r = row_begin; r < row_end; ++r) {
    for (int32_t m = 0; m < n_rows; ++m) {
      float acc[kPanelAccFloats] = {};
      for (int64_t c = 0; c < padded(w.in_dim); ++c) {
        const float xv = c < w.in_dim ? x[m * ldx + c] : 0.0f;
        // Equals c % 16, as two 8-lane halves: column 21 goes to lane 5, column 29 to lane 13.
        float& lane = acc[((c / 8) & 1) * 8 + c % 8];
        lane = std::fma(weight_at(w, r, c), xv, lane);
      }
      // Indexed by the absolute row, so callers with disjoint row ranges can share one out.
      out[m * ldo + r] = panel_gemm_finish(acc);
    }
  }
}

void ref_decode_panel(const void* weights, int64_t row0, int32_t n, float* panel, int64_t ldp) {
  const auto& w = *static_cast<const Q6AffineWeights*>(weights);
  for (int32_t j = 0; j < n; ++j) {
    // Writes the zero padding too, so ldp must be at least padded(in_dim) or the next row's start
    // overlaps it.
    for (int64_t c = 0; c < padded(w.in_dim); ++c) panel[j * ldp + c] = weight_at(w, row0 + j, c);
  }
}

}  // namespace

const Q6AffineKernel kQ6AffineReference = {"portable", ref_supports, ref_matvec, ref_decode_panel,
                                           panel_gemm_reference};

}  // namespace kelvo_mlx_sys::q6_internal
