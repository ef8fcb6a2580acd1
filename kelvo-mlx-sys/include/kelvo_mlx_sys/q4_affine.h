// 4-bit affine matrix products on the CPU: y[m][r] = sum_c x[m][c] * (q(r,c) * s(r,g) + b(r,g)).
//
// Weight layout (MLX's "affine" mode): row r is in_dim / 2 bytes starting at byte
// r * (in_dim / 2); byte j holds column 2j in its low nibble and column 2j + 1 in its high
// nibble. Scales and biases: ceil(in_dim / group_size) values per row, float32, float16 or
// bfloat16, row r starting at element r * ceil(in_dim / group_size); g = c / group_size.
//
// Every kernel computes, per output element and per group, qacc = sum x * q and
// xsum = sum x over the group's columns and folds in qacc * s + xsum * b (the identity
// sum x * (q * s + b) = s * sum x * q + b * sum x), so weights are never dequantised one by one.
// An output element is always computed by one thread in a fixed order: results do not depend on
// the thread count, nor on how many input rows are multiplied at once.
//
// The library "mlx_kelvo_q4_affine_matvec" holds the kernel "mlx_kelvo_q4_affine_matvec_f32_kernel"
// (float32 activations and outputs, 1 to kQ4MaxRows input rows per pass), chosen from the CPU's
// features: AVX-512, AVX2+FMA+F16C, or portable code; and "mlx_kelvo_q4_affine_matvec_i16_kernel",
// the product with int16 activations (int16_affine.h), which the products take when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_sys/kernel_registry.h"

namespace kelvo_mlx_sys {

enum class ScaleType : uint8_t { F32, F16, BF16 };

struct Q4AffineWeights {
  const uint8_t* w = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  ScaleType scale_type = ScaleType::F32;
  int64_t out_dim = 0;
  int64_t in_dim = 0;
  int32_t group_size = 0;
};

// Input rows a kernel takes in one pass; larger inputs are cut into passes. Large enough for an
// encoder window in one pass: a batched kernel decodes each weight once per pass.
inline constexpr int32_t kQ4MaxRows = 256;

// One implementation of the product. `prepare` lays out up to kQ4MaxRows input rows (row m at
// x + m * ldx) in the kernel's own order into `prepared` (prepared_floats(...) floats); `compute`
// writes out[m * ldo + r] for every input row m and every output row r in [row_begin, row_end).
// `compute` may run on several threads at once over disjoint row ranges. The layout is row by
// row: prepared_floats(n, ...) - prepared_floats(0, ...) is n times one row's floats, and
// preparing rows m0.. into prepared + m0 * (one row's floats) gives the same bytes as one call
// for all rows (so rows may be prepared on several threads).
struct Q4AffineKernel {
  const char* isa;
  // Whether this implementation handles the group size (others go to the portable one).
  bool (*supports)(int32_t group_size);
  size_t (*prepared_floats)(int32_t n_rows, int64_t in_dim, int32_t group_size);
  void (*prepare)(const float* x, int64_t ldx, int32_t n_rows, int64_t in_dim,
                  int32_t group_size, float* prepared);
  void (*compute)(const Q4AffineWeights& w, const float* prepared, int32_t n_rows, float* out,
                  int64_t ldo, int64_t row_begin, int64_t row_end);
};

inline constexpr const char* kQ4AffineLibrary = "mlx_kelvo_q4_affine_matvec";
inline constexpr const char* kQ4AffineMatvecF32 = "mlx_kelvo_q4_affine_matvec_f32_kernel";
// The same product with int16 activations (int16_affine.h), float32 outputs.
inline constexpr const char* kQ4AffineMatvecI16 = "mlx_kelvo_q4_affine_matvec_i16_kernel";

void build_q4_affine_library(const CpuFeatures& features, KernelLibrary& library);

// The implementations this build carries, best first, with whether the CPU can run them (tests
// compare every runnable one against the reference).
struct Q4AffineVariant {
  const Q4AffineKernel* kernel;
  bool runnable;
};
std::vector<Q4AffineVariant> q4_affine_variants(const CpuFeatures& features);

// The plain scalar definition of the product (any group size that divides in_dim).
const Q4AffineKernel& q4_affine_reference_kernel();

// Checks the layout fits (positive sizes, group size divides in_dim, in_dim even) and runs the
// product of `n_rows` input rows on `n_threads` threads of the device's pool (0: the device's
// default, fewer for a small product). `kernel` null means the device's library kernel: the int16
// one under KELVO_MLX_INT16_ACTIVATIONS=1 for group sizes it handles, else the float32 one. Errors:
// "q4_affine_matmul params".
kelvo::Status q4_affine_matmul(const Q4AffineWeights& w, const float* x, int64_t ldx,
                               int64_t n_rows, float* out, int64_t ldo, int n_threads = 0,
                               const Q4AffineKernel* kernel = nullptr);

// One matrix of q4_affine_matmul_parts and where its output goes (out[m * ldo + r]).
struct Q4AffinePart {
  Q4AffineWeights w;
  float* out = nullptr;
  int64_t ldo = 0;
};

// q4_affine_matmul of one input for 1 to 4 matrices of the same input width and group size (the
// q/k/v or gate/up projections of a layer): the input is laid out once and the matrices' output
// rows go to the pool as one job. Each output is what q4_affine_matmul gives, bit for bit.
// Errors: "q4_affine_matmul params".
//
// With `rows_done` the parts (then all of one output width) are cut together: a task computes
// output rows [r0, r1) of every part for input rows [m0, m0 + n) and then, on the same thread,
// calls rows_done(r0, r1, m0, n) (gate/up followed by their SwiGLU in one job). It must not use
// the pool, and calls for different input rows may run at the same time.
using Q4RowsDone = std::function<void(int64_t r0, int64_t r1, int64_t m0, int32_t n)>;
kelvo::Status q4_affine_matmul_parts(const Q4AffinePart* parts, int n_parts, const float* x,
                                     int64_t ldx, int64_t n_rows, int n_threads = 0,
                                     const Q4AffineKernel* kernel = nullptr,
                                     const Q4RowsDone* rows_done = nullptr);

}  // namespace kelvo_mlx_sys
