// Choice, input layout and threading of the 4-bit affine product (built without ISA flags).
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/int16_affine.h"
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
      break;
    }
  }
  for (const Q4AffineVariant& v : q4_affine_i16_variants(features)) {
    if (v.runnable) {
      library.add(kQ4AffineMatvecI16, v.kernel);
      return;
    }
  }
}

namespace {

// Work that every task of a pool job needs done first, cut into blocks. A task calls wait():
// it runs blocks nobody has claimed yet, then waits for those others are running. Every block
// is run by a thread that is inside the job, so the wait ends whatever the thread count.
class PrepareInJob {
 public:
  PrepareInJob(int64_t blocks, std::function<void(int64_t)> run) : blocks_(blocks), run_(std::move(run)) {}

  void wait() {
    if (done_.load(std::memory_order_acquire) == blocks_) return;
    for (int64_t b = next_.fetch_add(1, std::memory_order_relaxed); b < blocks_;
         b = next_.fetch_add(1, std::memory_order_relaxed)) {
      run_(b);
      done_.fetch_add(1, std::memory_order_release);
    }
    for (int spins = 0; done_.load(std::memory_order_acquire) != blocks_; ++spins) {
      if (spins >= kSpins) std::this_thread::yield();
    }
  }

 private:
  // Then the waiting thread yields its core (the block's thread may need it on a busy machine).
  static constexpr int kSpins = 4096;
  const int64_t blocks_;
  const std::function<void(int64_t)> run_;
  std::atomic<int64_t> next_{0};
  std::atomic<int64_t> done_{0};
};

}  // namespace

kelvo::Status q4_affine_matmul(const Q4AffineWeights& w, const float* x, int64_t ldx,
                               int64_t n_rows, float* out, int64_t ldo, int n_threads,
                               const Q4AffineKernel* kernel) {
  const Q4AffinePart part{w, out, ldo};
  return q4_affine_matmul_parts(&part, 1, x, ldx, n_rows, n_threads, kernel);
}

kelvo::Status q4_affine_matmul_parts(const Q4AffinePart* parts, int n_parts, const float* x,
                                     int64_t ldx, int64_t n_rows, int n_threads,
                                     const Q4AffineKernel* kernel, const Q4RowsDone* rows_done) {
  if (parts == nullptr || n_parts < 1 || x == nullptr || n_rows < 0) {
    return kelvo::Error::msg("q4_affine_matmul params");
  }
  for (int i = 0; i < n_parts; ++i) {
    const Q4AffineWeights& w = parts[i].w;
    if (w.w == nullptr || w.scales == nullptr || w.biases == nullptr || parts[i].out == nullptr ||
        w.out_dim < 0 || w.in_dim <= 0 || w.group_size < 1 || w.in_dim % w.group_size != 0 ||
        w.in_dim % 2 != 0 || ldx < w.in_dim || parts[i].ldo < w.out_dim ||
        w.in_dim != parts[0].w.in_dim || w.group_size != parts[0].w.group_size ||
        (rows_done != nullptr && w.out_dim != parts[0].w.out_dim)) {
      return kelvo::Error::msg("q4_affine_matmul params");
    }
  }
  const int64_t in_dim = parts[0].w.in_dim;
  const int32_t group_size = parts[0].w.group_size;
  int64_t out_total = 0;
  for (int i = 0; i < n_parts; ++i) out_total += parts[i].w.out_dim;
  if (n_rows == 0 || out_total == 0) return kelvo::ok_status();
  Device& dev = device();
  if (kernel == nullptr) {
    // int16 activations when asked (the same choice as every 4-bit product).
    const KernelLibrary& library = dev.get_library(kQ4AffineLibrary, build_q4_affine_library);
    const bool i16 = !float_activations() && i16_supports(group_size);
    KELVO_ASSIGN_OR_RETURN(kernel, library.get<Q4AffineKernel>(i16 ? kQ4AffineMatvecI16 : kQ4AffineMatvecF32));
  }
  if (!kernel->supports(group_size)) kernel = &kQ4AffineReference;
  if (n_threads <= 0) {
    // A helper's hand-off costs microseconds: by default small products (the tiny test models')
    // take only as many threads as have at least this much work each. The split into tasks is
    // fixed, so the result is the same; a count the caller gives is kept.
    constexpr int64_t kMinMacsPerThread = int64_t{1} << 18;
    const int64_t macs = std::min<int64_t>(n_rows, kQ4MaxRows) * out_total * in_dim;
    n_threads = static_cast<int>(std::clamp<int64_t>(macs / kMinMacsPerThread, 1, dev.default_threads()));
  }

  // Output rows per task: small enough to balance eight threads on a 1024-row projection, large
  // enough that the task counter is not contended. Any split gives the same result. The parts'
  // tasks follow one another in one job: matrices that read the same input (q/k/v, gate/up)
  // share its layout and one hand-off to the pool.
  constexpr int64_t kRowsPerTask = 16;
  constexpr int kMaxParts = 4;
  if (n_parts > kMaxParts) return kelvo::Error::msg("q4_affine_matmul params");
  int64_t first_task[kMaxParts + 1];
  first_task[0] = 0;
  for (int i = 0; i < n_parts; ++i) {
    const bool own_tasks = rows_done == nullptr || i == 0;
    first_task[i + 1] =
        first_task[i] + (own_tasks ? (parts[i].w.out_dim + kRowsPerTask - 1) / kRowsPerTask : 0);
  }
  const int64_t n_tasks = first_task[n_parts];
  thread_local std::vector<float> prepared;
  const int64_t row_floats = static_cast<int64_t>(kernel->prepared_floats(1, in_dim, group_size) -
                                                  kernel->prepared_floats(0, in_dim, group_size));
  // Many rows of a narrow product (a long streaming chunk of a small model): several slabs of
  // kQ4MaxRows rows in one job, their layouts side by side, so the pool is handed a job per
  // group of slabs instead of one per slab of a few microseconds. A job's layout memory and its
  // work stay bounded (a wide product keeps a job per slab, so other callers still get the pool
  // between them); each slab's rows are computed exactly as alone.
  constexpr size_t kGroupLayoutFloats = size_t{1} << 21;
  constexpr int64_t kGroupMacs = int64_t{1} << 26;
  const size_t slab_floats = kernel->prepared_floats(kQ4MaxRows, in_dim, group_size);
  const int64_t slab_macs = int64_t{kQ4MaxRows} * out_total * in_dim;
  const int64_t slabs = (n_rows + kQ4MaxRows - 1) / kQ4MaxRows;
  const int64_t slabs_per_job = std::clamp<int64_t>(
      std::min(static_cast<int64_t>(kGroupLayoutFloats / std::max<size_t>(slab_floats, 1)),
               kGroupMacs / std::max<int64_t>(slab_macs, 1)),
      1, slabs);
  if (slabs_per_job > 1) {
    for (int64_t s0 = 0; s0 < slabs; s0 += slabs_per_job) {
      const int64_t group = std::min(slabs_per_job, slabs - s0);
      if (prepared.size() < slab_floats * group) prepared.resize(slab_floats * group);
      float* const base = prepared.data();
      const auto slab_rows = [&](int64_t s) {
        return static_cast<int32_t>(std::min<int64_t>(kQ4MaxRows, n_rows - (s0 + s) * kQ4MaxRows));
      };
      // Blocks of eight rows, laid out by whichever threads arrive first. A slab's last row never
      // forms a block alone: a row prepared alone gets the one-row path's raw copy, which only a
      // one-row slab reads.
      constexpr int64_t kBlockRows = 8;
      const int64_t blocks_per_slab = kQ4MaxRows / kBlockRows;
      PrepareInJob layout{group * blocks_per_slab, [&](int64_t b) {
                            const int64_t s = b / blocks_per_slab;
                            const int32_t rows = slab_rows(s);
                            const int32_t r0 = static_cast<int32_t>((b % blocks_per_slab) * kBlockRows);
                            if (r0 >= rows || (rows > 1 && r0 == rows - 1)) return;
                            int32_t r1 = std::min<int32_t>(rows, r0 + kBlockRows);
                            if (rows - r1 == 1) r1 = rows;
                            const float* src = x + ((s0 + s) * kQ4MaxRows + r0) * ldx;
                            kernel->prepare(src, ldx, r1 - r0, in_dim, group_size,
                                            base + s * slab_floats + r0 * row_floats);
                          }};
      dev.pool().parallel_for(group * n_tasks, n_threads, [&](int64_t t) {
        layout.wait();
        const int64_t s = t / n_tasks, task = t % n_tasks;
        const int64_t m0 = (s0 + s) * kQ4MaxRows;
        if (rows_done != nullptr) {
          // Each slab's rows are disjoint, so the callbacks of different slabs may run at once.
          const int64_t r0 = task * kRowsPerTask;
          const int64_t r1 = std::min(parts[0].w.out_dim, r0 + kRowsPerTask);
          for (int i = 0; i < n_parts; ++i) {
            kernel->compute(parts[i].w, base + s * slab_floats, slab_rows(s), parts[i].out + m0 * parts[i].ldo,
                            parts[i].ldo, r0, r1);
          }
          (*rows_done)(r0, r1, m0, slab_rows(s));
          return;
        }
        int i = n_parts - 1;
        while (task < first_task[i]) --i;
        const Q4AffineWeights& w = parts[i].w;
        const int64_t r0 = (task - first_task[i]) * kRowsPerTask;
        const int64_t r1 = std::min(w.out_dim, r0 + kRowsPerTask);
        kernel->compute(w, base + s * slab_floats, slab_rows(s), parts[i].out + m0 * parts[i].ldo, parts[i].ldo, r0,
                        r1);
      });
    }
    return kelvo::ok_status();
  }
  for (int64_t m0 = 0; m0 < n_rows; m0 += kQ4MaxRows) {
    const int32_t rows = static_cast<int32_t>(std::min<int64_t>(kQ4MaxRows, n_rows - m0));
    // Grown only: resizing down and up again zero-filled the layout of every product (a 5120-
    // column product after a 1280-column one wrote half a megabyte before its job began).
    const size_t floats = kernel->prepared_floats(rows, in_dim, group_size);
    if (prepared.size() < floats) prepared.resize(floats);
    float* const dst = prepared.data();
    const float* const src = x + m0 * ldx;
    // The input rows are laid out inside the product's job, in blocks, by whichever threads
    // arrive first; every task waits for the whole layout before it reads it. Laid out by the
    // caller alone before the job (a chunk's 12 rows), the layout left the helpers idle for
    // about a twentieth of the encoder's time. Blocks of at least two rows (a row alone would
    // get the one-row path's raw copy), about one per thread, at most eight rows each.
    const int64_t blocks = std::max<int64_t>(
        1, std::min<int64_t>(rows / 2, std::max<int64_t>((rows + 7) / 8, n_threads)));
    PrepareInJob layout{blocks, [&](int64_t b) {
                          const int32_t r0 = static_cast<int32_t>(rows * b / blocks);
                          const int32_t r1 = static_cast<int32_t>(rows * (b + 1) / blocks);
                          kernel->prepare(src + r0 * ldx, ldx, r1 - r0, in_dim, group_size,
                                          dst + r0 * row_floats);
                        }};
    const float* p = prepared.data();
    if (rows_done != nullptr) {
      dev.pool().parallel_for(n_tasks, n_threads, [&](int64_t task) {
        layout.wait();
        const int64_t r0 = task * kRowsPerTask;
        const int64_t r1 = std::min(parts[0].w.out_dim, r0 + kRowsPerTask);
        for (int i = 0; i < n_parts; ++i) {
          kernel->compute(parts[i].w, p, rows, parts[i].out + m0 * parts[i].ldo, parts[i].ldo, r0, r1);
        }
        (*rows_done)(r0, r1, m0, rows);
      });
      continue;
    }
    dev.pool().parallel_for(n_tasks, n_threads, [&](int64_t task) {
      layout.wait();
      int i = n_parts - 1;
      while (task < first_task[i]) --i;
      const Q4AffineWeights& w = parts[i].w;
      const int64_t r0 = (task - first_task[i]) * kRowsPerTask;
      const int64_t r1 = std::min(w.out_dim, r0 + kRowsPerTask);
      kernel->compute(w, p, rows, parts[i].out + m0 * parts[i].ldo, parts[i].ldo, r0, r1);
    });
  }
  return kelvo::ok_status();
}

}  // namespace kelvo_mlx_sys
