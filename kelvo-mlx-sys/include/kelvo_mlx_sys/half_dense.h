// Dense products with float16 or bfloat16 weights read in place: y[m][r] = sum_c x[m][c] * W[r][c]
// (x times the transposed [out, in] matrix), for the refined model's dense layers. MLX refuses
// float16 matmul on Linux and would otherwise need a float32 copy of every weight.
//
// Weight layout: row r of W is in_dim 16-bit values starting at element r * in_dim (IEEE half or
// bfloat16, as stored in the weight file). Any in_dim.
//
// Activations and outputs are float32; every weight converts exactly to float32. Paths, threading
// and arithmetic as for the 6-bit family (q6_affine.h): at most kRefinedMatvecMaxRows input rows
// take the matrix-vector path, more the blocked path over float32 panels; the bits do not depend
// on the thread count, the number of input rows or the instruction set.
//
// The library "mlx_kelvo_half_dense_matmul" holds the kernel
// "mlx_kelvo_half_dense_matmul_f32_kernel", chosen from the CPU's features: AVX-512,
// AVX2+FMA+F16C, or portable code.
#pragma once

#include <cstdint>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_sys/kernel_registry.h"
#include "kelvo_mlx_sys/q6_affine.h"

namespace kelvo_mlx_sys {

enum class HalfType : uint8_t { F16, BF16 };

struct HalfDenseWeights {
  const uint16_t* w = nullptr;
  HalfType type = HalfType::F16;
  int64_t out_dim = 0;
  int64_t in_dim = 0;
};

// One implementation of the product; the members as in Q6AffineKernel.
struct HalfDenseKernel {
  const char* isa;
  void (*matvec)(const HalfDenseWeights& w, const float* x, int64_t ldx, int32_t n_rows, float* out,
                 int64_t ldo, int64_t row_begin, int64_t row_end);
  void (*decode_panel)(const void* weights, int64_t row0, int32_t n, float* panel, int64_t ldp);
  const PanelGemmKernel& (*gemm)();
};

inline constexpr const char* kHalfDenseLibrary = "mlx_kelvo_half_dense_matmul";
inline constexpr const char* kHalfDenseMatmulF32 = "mlx_kelvo_half_dense_matmul_f32_kernel";

void build_half_dense_library(const CpuFeatures& features, KernelLibrary& library);

struct HalfDenseVariant {
  const HalfDenseKernel* kernel;
  bool runnable;
};
std::vector<HalfDenseVariant> half_dense_variants(const CpuFeatures& features);

// The plain scalar definition of the product.
const HalfDenseKernel& half_dense_reference_kernel();

// Checks the layout (positive in_dim, strides that fit) and runs the product of `n_rows` input
// rows on `n_threads` threads of the device's pool (0: the device's default, fewer for a product
// too small to share). `kernel` null means the device's library kernel. Errors:
// "half_dense_matmul params".
kelvo::Status half_dense_matmul(const HalfDenseWeights& w, const float* x, int64_t ldx, int64_t n_rows,
                                float* out, int64_t ldo, int n_threads = 0,
                                const HalfDenseKernel* kernel = nullptr);

}  // namespace kelvo_mlx_sys
