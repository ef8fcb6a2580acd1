// Choice and threading of the 6-bit affine product (built without ISA flags).
#include <algorithm>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "q6_affine_internal.h"
#include "refined_product.h"

namespace kelvo_mlx_sys {

using q6_internal::kQ6AffineAvx2;
using q6_internal::kQ6AffineAvx512;
using q6_internal::kQ6AffineReference;

std::vector<Q6AffineVariant> q6_affine_variants(const CpuFeatures& features) {
  return {{&kQ6AffineAvx512, features.has_avx512()},
          {&kQ6AffineAvx2, features.has_avx2_fma_f16c()},
          {&kQ6AffineReference, true}};
}

const Q6AffineKernel& q6_affine_reference_kernel() { return kQ6AffineReference; }

void build_q6_affine_library(const CpuFeatures& features, KernelLibrary& library) {
  for (const Q6AffineVariant& v : q6_affine_variants(features)) {
    if (v.runnable) {
      library.add(kQ6AffineMatmulF32, v.kernel);
      return;
    }
  }
}

kelvo::Status q6_affine_matmul(const Q6AffineWeights& w, const float* x, int64_t ldx, int64_t n_rows,
                               float* out, int64_t ldo, int n_threads, const Q6AffineKernel* kernel) {
  if (w.w == nullptr || w.scales == nullptr || w.biases == nullptr || x == nullptr || out == nullptr ||
      w.out_dim < 0 || w.in_dim <= 0 || w.group_size < 1 || w.in_dim % w.group_size != 0 ||
      w.in_dim % 4 != 0 || n_rows < 0 || ldx < w.in_dim || ldo < w.out_dim) {
    return kelvo::Error::msg("q6_affine_matmul params");
  }
  if (n_rows == 0 || w.out_dim == 0) return kelvo::ok_status();
  Device& dev = device();
  if (kernel == nullptr) {
    const KernelLibrary& library = dev.get_library(kQ6AffineLibrary, build_q6_affine_library);
    KELVO_ASSIGN_OR_RETURN(kernel, library.get<Q6AffineKernel>(kQ6AffineMatmulF32));
  }
  if (!kernel->supports(w.group_size)) kernel = &kQ6AffineReference;
  if (n_threads <= 0) {
    n_threads = refined_internal::default_threads_for(w.out_dim, w.in_dim, n_rows);
  }
  refined_internal::run_product(w, *kernel, w.out_dim, w.in_dim, x, ldx, n_rows, out, ldo, n_threads);
  return kelvo::ok_status();
}

}  // namespace kelvo_mlx_sys
