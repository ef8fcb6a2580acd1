// Choice, input layout and threading of the 4-bit affine product (built without ISA flags).
#include <algorithm>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "q4_affine_internal.h"

namespace kelvo_mlx_sys {

using q4_internal::kQ4AffineAvx2;
using q4_internal::kQ4AffineAvx512;
using q4_internal::kQ4AffineReference;

std::vector<Q4AffineVariant> q4_affine_variants(const CpuFeatures& features) {
  return {{&kQ4AffineAvx512, features.has_avx512()},
          {&kQ4AffineAvx2, features.has_avx2_fma_f16c()},
          {&kQ4AffineReference, true}};
}

const Q4AffineKernel& q4_affine_reference_kernel() { return kQ4AffineReference; }

void build_q4_affine_library(const CpuFeatures& features, KernelLibrary& library) {
  for (const Q4AffineVariant& v : q4_affine_variants(features)) {
    if (v.runnable) {
      library.add(kQ4AffineMatvecF32, v.kernel);
      return;
    }
  }
}

kelvo::Status q4_affine_matmul(const Q4AffineWeights& w, const float* x, int64_t ldx,
                               int64_t n_rows, float* out, int64_t ldo, int n_threads,
                               const Q4AffineKernel* kernel) {
  if (w.w == nullptr || w.scales == nullptr || w.biases == nullptr || x == nullptr ||
      out == nullptr || w.out_dim < 0 || w.in_dim <= 0 || w.group_size < 1 ||
      w.in_dim % w.group_size != 0 || w.in_dim % 2 != 0 || n_rows < 0 || ldx < w.in_dim ||
      ldo < w.out_dim) {
    return kelvo::Error::msg("q4_affine_matmul params");
  }
  if (n_rows == 0 || w.out_dim == 0) return kelvo::ok_status();
  Device& dev = device();
  if (kernel == nullptr) {
    const KernelLibrary& library = dev.get_library(kQ4AffineLibrary, build_q4_affine_library);
    KELVO_ASSIGN_OR_RETURN(kernel, library.get<Q4AffineKernel>(kQ4AffineMatvecF32));
  }
  if (!kernel->supports(w.group_size)) kernel = &kQ4AffineReference;
  if (n_threads <= 0) {
    // A helper's hand-off costs microseconds: by default small products (the tiny test models')
    // take only as many threads as have at least this much work each. The split into tasks is
    // fixed, so the result is the same; a count the caller gives is kept.
    constexpr int64_t kMinMacsPerThread = int64_t{1} << 18;
    const int64_t macs = std::min<int64_t>(n_rows, kQ4MaxRows) * w.out_dim * w.in_dim;
    n_threads = static_cast<int>(std::clamp<int64_t>(macs / kMinMacsPerThread, 1, dev.default_threads()));
  }

  // Output rows per task: small enough to balance eight threads on a 1024-row projection, large
  // enough that the task counter is not contended. Any split gives the same result.
  constexpr int64_t kRowsPerTask = 16;
  const int64_t n_tasks = (w.out_dim + kRowsPerTask - 1) / kRowsPerTask;
  thread_local std::vector<float> prepared;
  for (int64_t m0 = 0; m0 < n_rows; m0 += kQ4MaxRows) {
    const int32_t rows = static_cast<int32_t>(std::min<int64_t>(kQ4MaxRows, n_rows - m0));
    prepared.resize(kernel->prepared_floats(rows, w.in_dim, w.group_size));
    // The input rows are laid out on the pool too, in blocks (a 240-row window of 1280 columns
    // takes a third of a millisecond on one thread, a tenth of the product on eight).
    const int64_t row_floats = static_cast<int64_t>(
        kernel->prepared_floats(1, w.in_dim, w.group_size) -
        kernel->prepared_floats(0, w.in_dim, w.group_size));
    constexpr int32_t kPrepareRowsPerTask = 8;
    // A few rows are laid out faster on the calling thread than handed over.
    constexpr int32_t kPoolPrepareMinRows = 64;
    const int prepare_threads = rows >= kPoolPrepareMinRows ? n_threads : 1;
    float* const dst = prepared.data();
    const float* const src = x + m0 * ldx;
    dev.pool().parallel_for((rows + kPrepareRowsPerTask - 1) / kPrepareRowsPerTask, prepare_threads,
                            [&](int64_t t) {
                              const int32_t r0 = static_cast<int32_t>(t) * kPrepareRowsPerTask;
                              const int32_t n = std::min(kPrepareRowsPerTask, rows - r0);
                              kernel->prepare(src + r0 * ldx, ldx, n, w.in_dim, w.group_size,
                                              dst + r0 * row_floats);
                            });
    const float* p = prepared.data();
    float* o = out + m0 * ldo;
    dev.pool().parallel_for(n_tasks, n_threads, [&](int64_t task) {
      const int64_t r0 = task * kRowsPerTask;
      const int64_t r1 = std::min(w.out_dim, r0 + kRowsPerTask);
      kernel->compute(w, p, rows, o, ldo, r0, r1);
    });
  }
  return kelvo::ok_status();
}

}  // namespace kelvo_mlx_sys
