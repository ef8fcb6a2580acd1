// 6-bit affine matrix products on the CPU: y[m][r] = sum_c x[m][c] * (q(r,c) * s(r,g) + b(r,g)),
// g = c / group_size, for the refined model's quantized layers.
//
// Weight layout (MLX's "affine" mode with 6 bits): row r is in_dim * 3 / 4 bytes starting at
// byte r * in_dim * 3 / 4; every 3 bytes hold 4 consecutive columns as one little-endian 24-bit
// word, column 4i + j in bits 6j..6j+5 of word i. Scales and biases: in_dim / group_size values
// per row, float32, float16 or bfloat16 (ScaleType), row r starting at element
// r * in_dim / group_size.
//
// Each weight is expanded to float32 as fma(q, s, b), then multiplied with x in the fixed lane
// order of the panel product (kernels/panel_gemm.h: two 8-lane accumulators over alternate
// blocks of 8 columns, one fixed reduction). A few input rows (at most kRefinedMatvecMaxRows)
// take a matrix-vector path that reads each packed weight once for all of them; more rows take a
// blocked path that decodes a panel of the matrix to float32 once and runs the panel product's
// register-blocked FMA micro-kernel over all rows. Both paths and every variant keep that
// arithmetic, so results are the same bits for any thread count, any number of input rows and
// any instruction set.
//
// The library "mlx_kelvo_q6_affine_matmul" holds the kernel
// "mlx_kelvo_q6_affine_matmul_f32_kernel" (float32 activations and outputs), chosen from the
// CPU's features: AVX-512, AVX2+FMA+F16C, or portable code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_sys/kernel_registry.h"
#include "kelvo_mlx_sys/q4_affine.h"

namespace kelvo_mlx_sys {

struct PanelGemmKernel;

// Input rows up to which the matrix-vector path is taken (the decoder's steps and batches);
// above it the blocked path (the encoder's hundreds of frames). Both give the same bits; on one
// core with a 1024 x 1024 matrix in cache the matrix-vector path was as fast for 6-bit weights
// up to 16 rows and faster for float16 ones (60 against 80 ms for 1600 row products), the
// blocked one faster for 6-bit weights from 24 rows.
inline constexpr int64_t kRefinedMatvecMaxRows = 16;
// Input rows one matrix-vector pass takes; more rows go in passes over the same output rows.
inline constexpr int32_t kRefinedMatvecPassRows = 4;

struct Q6AffineWeights {
  const uint8_t* w = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  ScaleType scale_type = ScaleType::F32;
  int64_t out_dim = 0;
  int64_t in_dim = 0;
  int32_t group_size = 0;
};

// One implementation of the product.
struct Q6AffineKernel {
  const char* isa;
  // Whether this implementation handles the group size (others go to the portable one).
  bool (*supports)(int32_t group_size);
  // Matrix-vector path: out[m * ldo + r] for m < n_rows (<= kRefinedMatvecPassRows, row m at
  // x + m * ldx) and r in [row_begin, row_end). May run on several threads at once over disjoint
  // row ranges.
  void (*matvec)(const Q6AffineWeights& w, const float* x, int64_t ldx, int32_t n_rows, float* out,
                 int64_t ldo, int64_t row_begin, int64_t row_end);
  // Blocked path: matrix rows [row0, row0 + n) as float32, row j at panel + j * ldp, columns
  // 0 .. in_dim rounded up to 16 (zero past in_dim); and the panel product that multiplies it.
  void (*decode_panel)(const void* weights, int64_t row0, int32_t n, float* panel, int64_t ldp);
  const PanelGemmKernel& (*gemm)();
};

inline constexpr const char* kQ6AffineLibrary = "mlx_kelvo_q6_affine_matmul";
inline constexpr const char* kQ6AffineMatmulF32 = "mlx_kelvo_q6_affine_matmul_f32_kernel";

void build_q6_affine_library(const CpuFeatures& features, KernelLibrary& library);

// The implementations this build carries, best first, with whether the CPU can run them.
struct Q6AffineVariant {
  const Q6AffineKernel* kernel;
  bool runnable;
};
std::vector<Q6AffineVariant> q6_affine_variants(const CpuFeatures& features);

// The plain scalar definition of the product (any group size that divides in_dim).
const Q6AffineKernel& q6_affine_reference_kernel();

// Checks the layout fits (positive sizes, in_dim a multiple of 4 and of the group size) and runs
// the product of `n_rows` input rows on `n_threads` threads of the device's pool (0: the
// device's default, fewer for a product too small to share). `kernel` null means the device's
// library kernel. Errors: "q6_affine_matmul params".
kelvo::Status q6_affine_matmul(const Q6AffineWeights& w, const float* x, int64_t ldx, int64_t n_rows,
                               float* out, int64_t ldo, int n_threads = 0,
                               const Q6AffineKernel* kernel = nullptr);

}  // namespace kelvo_mlx_sys
