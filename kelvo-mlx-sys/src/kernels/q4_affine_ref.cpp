// The portable definition of the 4-bit affine product (built without ISA flags).
#include "q4_affine_internal.h"

namespace kelvo_mlx_sys::q4_internal {

namespace {

bool ref_supports(int32_t group_size) { return group_size >= 1; }

size_t ref_prepared_floats(int32_t n_rows, int64_t in_dim, int32_t) {
  return static_cast<size_t>(n_rows) * static_cast<size_t>(in_dim);
}

// Packs the rows end to end, dropping the ldx stride, because ref_compute looks for row m at m *
// in_dim.
void ref_prepare(const float* x, int64_t ldx, int32_t n_rows, int64_t in_dim, int32_t,
                 float* prepared) {
  for (int32_t m = 0; m < n_rows; ++m) {
    std::memcpy(prepared + m * in_dim, x + m * ldx, static_cast<size_t>(in_dim) * sizeof(float));
  }
}

// Weight row r yields column r of out, so a call writes only columns row_begin up to, but
// excluding, row_end.
void ref_compute(const Q4AffineWeights& w, const float* prepared, int32_t n_rows, float* out,
                 int64_t ldo, int64_t row_begin, int64_t row_end) {
  const int64_t k = w.in_dim;
  // Rounds up to count a short last group: k = 70 with group_size 32 gives 3 groups, the last
  // covering 6 columns.
  const int64_t groups = (k + w.group_size - 1) / w.group_size;
  // Rows start on whole bytes, so k = 5 takes 3 bytes and the last high nibble goes unread.
  const int64_t row_bytes = (k + 1) / 2;
  for (int64_t r = row_begin; r < row_end; ++r) {
    const uint8_t* wr = w.w + r * row_bytes;
    for (int32_t m = 0; m < n_rows; ++m) {
      const float* x = prepared + m * k;
      float acc = 0.0f;
      for (int64_t g = 0; g < groups; ++g) {
        const int64_t c0 = g * w.group_size;
        const int64_t c1 = c0 + w.group_size < k ? c0 + w.group_size : k;
        float qacc = 0.0f;
        float xsum = 0.0f;
        for (int64_t c = c0; c < c1; ++c) {
          const uint8_t byte = wr[c / 2];
          const int q = (c % 2 == 0) ? (byte & 0x0f) : (byte >> 4);
          qacc += x[c] * static_cast<float>(q);
          xsum += x[c];
        }
        const float s = load_param(w.scales, w.scale_type, r * groups + g);
        const float b = load_param(w.biases, w.scale_type, r * groups + g);
        // Each weight stands for q * s + b, so the group's sum of x * weight factors into these
        // two terms, needing one scale and bias per group.
        acc += qacc * s + xsum * b;
      }
      out[m * ldo + r] = acc;
    }
  }
}

}  // namespace

const Q4AffineKernel kQ4AffineReference = {"portable", ref_supports, ref_prepared_floats,
                                           ref_prepare, ref_compute};

}  // namespace kelvo_mlx_sys::q4_internal
