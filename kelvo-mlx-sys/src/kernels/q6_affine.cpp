// Choice and threading of the 6-bit affine product (built without ISA flags).
#include <algorithm>
#include <climits>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "q6_affine_internal.h"
#include "refined_product.h"

namespace kelvo_mlx_sys {

using q6_internal::kQ6AffineAvx2;
using q6_internal::kQ6AffineAvx512;
using q6_internal::kQ6AffineReference;

// Ordered by preference: the library builder takes the first runnable entry. The reference closes
// the list and is always runnable, so a choice is always found.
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
      // Stops after one kernel, since every variant would be registered under the same name.
      return;
    }
  }
}

namespace {

// The product with int16 activations: the rows are laid out (quantized) once, then tasks of
// output rows by slabs of input rows, in jobs that give way to the draft model like the float32
// paths'. Each output element is computed by one task: the same bits for any split.
void run_i16_product(const Q4AffineKernel& kernel, const Q4AffineWeights& w, const float* x, int64_t ldx,
                     int64_t n_rows, float* out, int64_t ldo, int n_threads) {
  const int64_t k = w.in_dim;
  // The difference between one row and none leaves out any fixed part of the size, giving the step
  // from one prepared row to the next.
  const int64_t row_floats = static_cast<int64_t>(kernel.prepared_floats(1, k, w.group_size) -
                                                  kernel.prepared_floats(0, k, w.group_size));
  thread_local std::vector<float> prepared;
  const size_t floats = kernel.prepared_floats(static_cast<int32_t>(std::min<int64_t>(n_rows, INT32_MAX)), k,
                                               w.group_size);
  // The buffer only grows, so a smaller product after a large one does not reallocate. The pointer
  // is taken after this for the workers to share.
  if (prepared.size() < floats) prepared.resize(floats);
  float* const p = prepared.data();
  constexpr int64_t kPrepareRows = 32;
  const int64_t prepare_tasks = (n_rows + kPrepareRows - 1) / kPrepareRows;
  const auto prepare = [&](int64_t t) {
    const int64_t m0 = t * kPrepareRows;
    const int32_t rows = static_cast<int32_t>(std::min(kPrepareRows, n_rows - m0));
    kernel.prepare(x + m0 * ldx, ldx, rows, k, w.group_size, p + m0 * row_floats);
  };
  // Input rows per task, and output rows per task for about kMultiplyAddsPerTask (multiples of 8).
  constexpr int64_t kSlabRows = 64;
  const int64_t slab = std::min(kSlabRows, n_rows);
  // Dividing by 8 and multiplying back rounds down to a multiple of 8, and the clamp keeps it
  // within 8 to 256. A quotient of 100 gives 96; a quotient of 5 gives 0 and is lifted to 8.
  const int64_t out_rows = std::clamp<int64_t>(
      refined_internal::kMultiplyAddsPerTask / std::max<int64_t>(slab * k, 1) / 8 * 8, 8, 256);
  const int64_t out_tasks = (w.out_dim + out_rows - 1) / out_rows;
  const int64_t slabs = (n_rows + slab - 1) / slab;
  const auto compute = [&](int64_t t) {
    // Tasks run through all output chunks of one slab before the next slab: with 3 output chunks,
    // task 7 is slab 2, chunk 1.
    const int64_t s = t / out_tasks, o = t % out_tasks;
    const int64_t m0 = s * slab;
    const int32_t rows = static_cast<int32_t>(std::min(slab, n_rows - m0));
    const int64_t r0 = o * out_rows;
    kernel.compute(w, p + m0 * row_floats, rows, out + m0 * ldo, ldo, r0, std::min(w.out_dim, r0 + out_rows));
  };
  if (n_rows <= kRefinedMatvecMaxRows) {
    // With few rows the layout is done on the calling thread, leaving a single pool job.
    for (int64_t t = 0; t < prepare_tasks; ++t) prepare(t);
    device().pool().parallel_for_background(slabs * out_tasks, n_threads, compute);
    return;
  }
  // Two separate jobs in this order: a compute task reads the layout of its whole slab, which can
  // span two prepare tasks of 32 rows.
  refined_internal::run_tasks_giving_way(prepare_tasks, n_threads, prepare);
  refined_internal::run_tasks_giving_way(slabs * out_tasks, n_threads, compute);
}

}  // namespace

kelvo::Status q6_affine_matmul(const Q6AffineWeights& w, const float* x, int64_t ldx, int64_t n_rows,
                               float* out, int64_t ldo, int n_threads, const Q6AffineKernel* kernel) {
  // in_dim must be a multiple of 4 because four 6-bit columns fill exactly 3 bytes. Zero rows or
  // outputs pass these checks and succeed just below without work.
  if (w.w == nullptr || w.scales == nullptr || w.biases == nullptr || x == nullptr || out == nullptr ||
      w.out_dim < 0 || w.in_dim <= 0 || w.group_size < 1 || w.in_dim % w.group_size != 0 ||
      w.in_dim % 4 != 0 || n_rows < 0 || ldx < w.in_dim || ldo < w.out_dim) {
    return kelvo::Error::msg("q6_affine_matmul params");
  }
  if (n_rows == 0 || w.out_dim == 0) return kelvo::ok_status();
  Device& dev = device();
  if (kernel == nullptr) {
    // The int16 path is considered only when the caller named no kernel. A null result means
    // falling through to the float32 kernel from the library.
    if (const Q4AffineKernel* i16 = q6_affine_i16_product_kernel(w.group_size)) {
      if (n_threads <= 0) n_threads = refined_internal::default_threads_for(w.out_dim, w.in_dim, n_rows);
      run_i16_product(*i16, as_kernel_weights(w), x, ldx, n_rows, out, ldo, n_threads);
      return kelvo::ok_status();
    }
    const KernelLibrary& library = dev.get_library(kQ6AffineLibrary, build_q6_affine_library);
    KELVO_ASSIGN_OR_RETURN(kernel, library.get<Q6AffineKernel>(kQ6AffineMatmulF32));
  }
  // Applies to a kernel the caller passed as well: the AVX2 one takes only multiples of 16, so a
  // group size of 8 runs on the reference instead.
  if (!kernel->supports(w.group_size)) kernel = &kQ6AffineReference;
  if (n_threads <= 0) {
    n_threads = refined_internal::default_threads_for(w.out_dim, w.in_dim, n_rows);
  }
  refined_internal::run_product(w, *kernel, w.out_dim, w.in_dim, x, ldx, n_rows, out, ldo, n_threads);
  return kelvo::ok_status();
}

}  // namespace kelvo_mlx_sys
