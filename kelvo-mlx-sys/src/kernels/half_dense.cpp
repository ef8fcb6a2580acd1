// Choice and threading of the F16/BF16 dense product (built without ISA flags).
#include <vector>

#include "half_dense_internal.h"
#include "kelvo_mlx_sys/device.h"
#include "refined_product.h"

namespace kelvo_mlx_sys {

using half_dense_internal::kHalfDenseAvx2;
using half_dense_internal::kHalfDenseAvx512;
using half_dense_internal::kHalfDenseReference;

// Ordered from the widest instruction set down, because build_half_dense_library takes the first
// entry marked runnable. The portable kernel is last and runnable on any CPU, so that search
// always ends with a kernel.
std::vector<HalfDenseVariant> half_dense_variants(const CpuFeatures& features) {
  return {{&kHalfDenseAvx512, features.has_avx512()},
          {&kHalfDenseAvx2, features.has_avx2_fma_f16c()},
          {&kHalfDenseReference, true}};
}

const HalfDenseKernel& half_dense_reference_kernel() { return kHalfDenseReference; }

// Registers a single kernel under the one name half_dense_matmul looks up. With AVX2 but no
// AVX-512, the first entry is skipped, the second is added and the portable one is not reached.
void build_half_dense_library(const CpuFeatures& features, KernelLibrary& library) {
  for (const HalfDenseVariant& v : half_dense_variants(features)) {
    if (v.runnable) {
      library.add(kHalfDenseMatmulF32, v.kernel);
      return;
    }
  }
}

kelvo::Status half_dense_matmul(const HalfDenseWeights& w, const float* x, int64_t ldx, int64_t n_rows,
                                float* out, int64_t ldo, int n_threads, const HalfDenseKernel* kernel) {
  // Strides count floats and must cover a full row, so consecutive rows do not overlap. Zero
  // output columns or input rows are valid, but null pointers are rejected even then.
  if (w.w == nullptr || x == nullptr || out == nullptr || w.out_dim < 0 || w.in_dim <= 0 || n_rows < 0 ||
      ldx < w.in_dim || ldo < w.out_dim) {
    return kelvo::Error::msg("half_dense_matmul params");
  }
  if (n_rows == 0 || w.out_dim == 0) return kelvo::ok_status();
  Device& dev = device();
  // A kernel given by the caller bypasses the library, whatever the CPU supports.
  if (kernel == nullptr) {
    const KernelLibrary& library = dev.get_library(kHalfDenseLibrary, build_half_dense_library);
    KELVO_ASSIGN_OR_RETURN(kernel, library.get<HalfDenseKernel>(kHalfDenseMatmulF32));
  }
  if (n_threads <= 0) {
    n_threads = refined_internal::default_threads_for(w.out_dim, w.in_dim, n_rows);
  }
  refined_internal::run_product(w, *kernel, w.out_dim, w.in_dim, x, ldx, n_rows, out, ldo, n_threads);
  return kelvo::ok_status();
}

}  // namespace kelvo_mlx_sys
