// The portable definition of the int16-activation affine products (built without ISA flags).
#include "int16_affine_internal.h"
#include "q4_affine_internal.h"

namespace kelvo_mlx_sys::i16_internal {

namespace {

using q4_internal::load_param;

// Fills the prepared rows that ref_compute reads back, so both must agree on the offsets 16G and
// 17G and on slot<Bits>. The unnamed argument is ignored: activations are always quantized in
// groups of 32, whatever the weights' group size.
template <int Bits>
void ref_prepare(const float* x, int64_t ldx, int32_t n_rows, int64_t in_dim, int32_t, float* prepared) {
  const int64_t groups = groups_of(in_dim);
  float* base = align32(prepared);
  for (int32_t m = 0; m < n_rows; ++m) {
    const float* xr = x + m * ldx;
    float* row = base + m * row_stride(in_dim);
    // Clears the padding after the 18G floats in use, so equal inputs give equal bytes. With
    // in_dim 64, G is 2: 36 floats are used, the stride is 40 and the last four stay zero.
    std::memset(row, 0, static_cast<size_t>(row_stride(in_dim)) * sizeof(float));
    auto* q = reinterpret_cast<int16_t*>(row);
    for (int64_t g = 0; g < groups; ++g) {
      const float* xg = xr + g * kI16Group;
      float amax = 0.0f;
      for (int c = 0; c < kI16Group; ++c) {
        const float a = std::fabs(xg[c]);
        amax = a > amax ? a : amax;
      }
      // A group of zeros gets inverse 0 instead of a division by zero; its values and its scale
      // are then all 0.
      const float inv = amax > 0.0f ? kI16Max / amax : 0.0f;
      for (int c = 0; c < kI16Group; ++c) q[g * kI16Group + slot<Bits>(c)] = quantize(xg[c], inv);
      row[16 * groups + g] = amax / kI16Max;
      row[17 * groups + g] = group_sum(xg);
    }
  }
}

inline int weight_at4(const uint8_t* row, int64_t c) {
  const uint8_t byte = row[c / 2];
  return (c % 2 == 0) ? (byte & 0x0f) : (byte >> 4);
}

// Four columns share three bytes, lowest bits first. Column 5 reads bytes 3 to 5 and shifts by 6,
// taking the top two bits of byte 3 and the low four of byte 4.
inline int weight_at6(const uint8_t* row, int64_t c) {
  const uint8_t* p = row + (c / 4) * 3;
  const uint32_t word = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  return static_cast<int>((word >> (6 * (c % 4))) & 63);
}

template <int Bits>
void ref_compute(const Q4AffineWeights& w, const float* prepared, int32_t n_rows, float* out, int64_t ldo,
                 int64_t row_begin, int64_t row_end) {
  const int64_t k = w.in_dim;
  const int64_t groups = groups_of(k);
  const int64_t wgroups = k / w.group_size;
  const int64_t row_bytes = k * Bits / 8;
  const float* base = align32(prepared);
  for (int64_t r = row_begin; r < row_end; ++r) {
    const uint8_t* wr = w.w + r * row_bytes;
    for (int32_t m = 0; m < n_rows; ++m) {
      const float* row = base + m * row_stride(k);
      const auto* q = reinterpret_cast<const int16_t*>(row);
      float acc = 0.0f;
      for (int64_t g = 0; g < groups; ++g) {
        // The sum is exact in int32: at 6 bits its magnitude is at most 32 * 32 * 32767 =
        // 33553408. Rounding starts only in fold.
        int32_t s = 0;
        for (int c = 0; c < kI16Group; ++c) {
          const int64_t col = g * kI16Group + c;
          const int wq = Bits == 4 ? weight_at4(wr, col) : weight_at6(wr, col);
          s += (wq - kCentre<Bits>) * q[g * kI16Group + slot<Bits>(c)];
        }
        // Several activation groups can share one weight group: with group_size 64, g = 3 gives 96
        // / 64 = 1, the row's second scale and bias.
        const int64_t wg = r * wgroups + g * kI16Group / w.group_size;
        const float sw = load_param(w.scales, w.scale_type, wg);
        const float bc = centred_bias<Bits>(sw, load_param(w.biases, w.scale_type, wg));
        acc = fold(acc, sw, bc, row[16 * groups + g], row[17 * groups + g], s);
      }
      out[m * ldo + r] = acc;
    }
  }
}

bool ref_supports(int32_t group_size) { return i16_supports(group_size); }

}  // namespace

const Q4AffineKernel kQ4I16Reference = {"portable", ref_supports, prepared_floats, ref_prepare<4>,
                                        ref_compute<4>};
const Q4AffineKernel kQ6I16Reference = {"portable", ref_supports, prepared_floats, ref_prepare<6>,
                                        ref_compute<6>};

}  // namespace kelvo_mlx_sys::i16_internal
