// 4-bit and 6-bit affine products with int16 activations.
//
// Each input row is quantized on its own, in groups of kI16Group columns: the group's scale is
// sx = max|x| / 32767 and each value becomes xq = round(x * (32767 / max|x|)) (nearest, ties to
// even; 0 for an all-zero group). The group's column sum xs is taken from the float values (in a
// fixed order). Per output element, input row and group the products (q - c) * xq of the centred
// codes (c = 8 for 4 bits, 32 for 6) are summed exactly in int32 (S), and the group is folded into
// a float32 sum in group order:
//   acc = acc + ((sw * sx) * S + (bw + c * sw) * xs)
// with sw, bw the scale and bias of the weights' group that holds the columns: the bias term from
// the float activations. Centring halves the error quantized activations leave. The integer sums
// are exact, so every implementation, thread count and number of input rows multiplied at once
// gives the same bits, and a row's output does not depend on the other rows.
//
// Why int16: the weights meet the activations 16 products per instruction (vpmaddwd) instead of
// being converted to float one by one. The error against the float32 product is about 5e-5 of
// the largest output with outlier columns, well below that of storing the activations as float16.
// The products take them with KELVO_MLX_INT16_ACTIVATIONS=1; by default they keep float32
// activations (the oracle), which this machine still ran as fast or faster (bench_q4_matmul's
// vs_f32).
//
// The kernels have the Q4AffineKernel interface (for the 6-bit ones `compute` reads the
// Q4AffineWeights fields as the Q6AffineWeights of the same names) and handle group sizes that
// are multiples of kI16Group.
#pragma once

#include <cstdint>
#include <vector>

#include "kelvo_mlx_sys/q4_affine.h"
#include "kelvo_mlx_sys/q6_affine.h"

namespace kelvo_mlx_sys {

inline constexpr int32_t kI16Group = 32;

// Whether the products take float32 activations (the default) rather than int16 ones
// (KELVO_MLX_INT16_ACTIVATIONS=1 or true, read once per process).
bool float_activations();
// Sets it for the products that start afterwards (the tests and benchmarks that run both in one
// process); a model run across the change mixes the two.
void set_float_activations(bool on);

// Sets it for its lifetime, then puts back what was set before.
class ActivationsScope {
 public:
  explicit ActivationsScope(bool float32) : was_(float_activations()) { set_float_activations(float32); }
  ~ActivationsScope() { set_float_activations(was_); }
  ActivationsScope(const ActivationsScope&) = delete;
  ActivationsScope& operator=(const ActivationsScope&) = delete;

 private:
  bool was_;
};

bool i16_supports(int32_t group_size);

std::vector<Q4AffineVariant> q4_affine_i16_variants(const CpuFeatures& features);
const Q4AffineKernel& q4_affine_i16_reference_kernel();
std::vector<Q4AffineVariant> q6_affine_i16_variants(const CpuFeatures& features);
const Q4AffineKernel& q6_affine_i16_reference_kernel();

// The kernel every 4-bit product uses for this group size: the best runnable int16 one when int16
// activations are on and handle the group size, else the best float32 one.
const Q4AffineKernel& q4_affine_product_kernel(int32_t group_size);

// The 6-bit int16 kernel the refined products use, or null when they take float32 (the default,
// or a group size int16 does not handle).
const Q4AffineKernel* q6_affine_i16_product_kernel(int32_t group_size);

// The 6-bit weights as the 6-bit int16 kernels read them.
inline Q4AffineWeights as_kernel_weights(const Q6AffineWeights& w) {
  Q4AffineWeights k;
  k.w = w.w;
  k.scales = w.scales;
  k.biases = w.biases;
  k.scale_type = w.scale_type;
  k.out_dim = w.out_dim;
  k.in_dim = w.in_dim;
  k.group_size = w.group_size;
  return k;
}

}  // namespace kelvo_mlx_sys
