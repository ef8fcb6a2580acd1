// The blocked path of the refined-model products (built without ISA flags).
#include "refined_product.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

namespace kelvo_mlx_sys {

namespace panel_internal {
extern const PanelGemmKernel kPanelGemmAvx2;
}  // namespace panel_internal

namespace refined_internal {

namespace {

// Matrix rows per task: one decoded panel (16 rows of 1280 columns: 80 KiB, in L2).
constexpr int64_t kPanelRows = 16;
// Input rows per panel-product call: their slice of a depth block (48 x 1280 floats, 240 KiB)
// stays in L2 while the tiles go over the panel.
constexpr int64_t kRowBlock = 48;
// Input rows per task, at least: the panel tile's row loop and the accumulators' fill are paid
// per task.
constexpr int64_t kMinRowsPerTask = 24;
// Row parts start on multiples of the panel product's row tile.
constexpr int64_t kRowPartMultiple = 3;
// Columns per panel-product call: a tile runs over all of them with its accumulators in
// registers; the row block's slice (240 KiB), the panel's (80 KiB) and the accumulators fit in
// L2. One Zen core, 438 x 1280 -> 5120: 62 GFLOP/s at 256 columns, 68 at 1280.
constexpr int64_t kDepthBlock = 1280;
// One cache line between rows (see blocked_product).
constexpr int64_t kRowSkew = 16;
// Input rows copied per task of the copy.
constexpr int64_t kCopyRowsPerTask = 32;

int64_t padded_depth(int64_t in_dim) {
  return (in_dim + kPanelDepthMultiple - 1) / kPanelDepthMultiple * kPanelDepthMultiple;
}

}  // namespace

const PanelGemmKernel& avx2_panel_gemm() { return panel_internal::kPanelGemmAvx2; }

void blocked_product(const void* weights, DecodePanelFn decode, const PanelGemmKernel& gemm, int64_t out_dim,
                     int64_t in_dim, const float* x, int64_t ldx, int64_t n_rows, float* out, int64_t ldo,
                     int n_threads) {
  const int64_t depth = padded_depth(in_dim);
  // Rows of the activations and of the panel sit kRowSkew floats apart from a multiple of 4 KiB:
  // at 1280 or 5120 columns their slices would otherwise share a few L1 sets and evict each
  // other. The copy also zeroes a ragged width up to whole blocks of 16 columns (as the panel's).
  // Rows start on cache lines, as the panel's do.
  const int64_t ld = depth + kRowSkew;
  thread_local std::vector<float> buffer;
  float* skewed = aligned_floats(buffer, static_cast<size_t>(n_rows * ld));
  ThreadPool& pool = device().pool();
  // On the pool too: a 438-row input is 2 MiB (a twentieth of the product on eight threads).
  pool.parallel_for((n_rows + kCopyRowsPerTask - 1) / kCopyRowsPerTask, n_threads, [&](int64_t t) {
    const int64_t m1 = std::min(n_rows, (t + 1) * kCopyRowsPerTask);
    for (int64_t m = t * kCopyRowsPerTask; m < m1; ++m) {
      std::memcpy(skewed + m * ld, x + m * ldx, in_dim * sizeof(float));
      std::fill(skewed + m * ld + in_dim, skewed + m * ld + depth, 0.0f);
    }
  });
  x = skewed;
  ldx = ld;
  const int64_t n_panels = (out_dim + kPanelRows - 1) / kPanelRows;
  const int64_t threads = std::max(n_threads, 1);
  // Row parts of about kMultiplyAddsPerTask, evenly sized (a 438-row product in parts of 144
  // rows left a last part of 6, a task that decoded a whole panel for almost nothing).
  const int64_t rows_wanted = std::max(kMinRowsPerTask, kMultiplyAddsPerTask / (kPanelRows * depth));
  const int64_t row_parts = std::clamp<int64_t>((n_rows + rows_wanted - 1) / rows_wanted, 1,
                                                (n_rows + kRowPartMultiple - 1) / kRowPartMultiple);
  auto part_start = [&](int64_t part) {
    const int64_t even = n_rows * part / row_parts;
    return std::min(n_rows, (even + kRowPartMultiple - 1) / kRowPartMultiple * kRowPartMultiple);
  };
  const int64_t n_tasks = n_panels * row_parts;
  // Tasks are panel-major: a pool thread runs a contiguous stretch of a job's tasks, mostly row
  // parts of the same panel, and decodes a panel once for all its parts in the stretch. The
  // call's number tells a thread's decoded panel of an earlier product from this one's.
  static std::atomic<uint64_t> calls{0};
  const uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  auto run = [&](int64_t task) {
    // Per thread, grown to the largest product seen.
    thread_local std::vector<float> panel_buffer, acc_buffer;
    thread_local uint64_t panel_call = 0;
    thread_local int64_t panel_row0 = -1;
    const int64_t row0 = task / row_parts * kPanelRows;
    const int64_t part_begin = part_start(task % row_parts);
    const int64_t part_end = part_start(task % row_parts + 1);
    if (part_begin == part_end) return;
    const int32_t n = static_cast<int32_t>(std::min(kPanelRows, out_dim - row0));
    float* panel = aligned_floats(panel_buffer, static_cast<size_t>(kPanelRows * ld));
    const int64_t part_rows = part_end - part_begin;
    float* acc = aligned_floats(acc_buffer, static_cast<size_t>(part_rows * kPanelRows * kPanelAccFloats));
    if (panel_call != call || panel_row0 != row0) {
      decode(weights, row0, n, panel, ld);
      panel_call = call;
      panel_row0 = row0;
    }
    // Depth blocks outermost, the task's row blocks inside: a deep panel's block (16 rows of
    // 1280 columns) stays in L2 while every row block goes over it. The states go through
    // memory only between depth blocks; the last block finishes them in registers.
    const int64_t last = (depth - 1) / kDepthBlock * kDepthBlock;
    if (last > 0) std::fill(acc, acc + part_rows * n * kPanelAccFloats, 0.0f);
    for (int64_t c0 = 0; c0 <= last; c0 += kDepthBlock) {
      for (int64_t m0 = part_begin; m0 < part_end; m0 += kRowBlock) {
        const int64_t rows = std::min(kRowBlock, part_end - m0);
        float* block_acc = acc + (m0 - part_begin) * n * kPanelAccFloats;
        if (c0 < last) {
          gemm.accumulate(x + m0 * ldx + c0, ldx, rows, panel + c0, ld, n, kDepthBlock, block_acc);
        } else {
          gemm.accumulate_finish(x + m0 * ldx + c0, ldx, rows, panel + c0, ld, n, depth - c0,
                                 last > 0 ? block_acc : nullptr, out + m0 * ldo + row0, ldo);
        }
      }
    }
  };
  // One job for the whole product, its tasks giving way to the draft model: once a caller waits
  // for the pool (and this round has run a task per thread, so the product always advances), a
  // task is put off instead of run, the job drains within a task's time, the waiting caller has
  // the pool, and a next job runs the tasks put off. A waiting caller loses at most one task's
  // time (a fraction of a millisecond), and the product pays no barrier between short jobs (a
  // tenth of its time in helpers idling at job ends with jobs of about 2^27 multiply-adds).
  thread_local std::vector<int64_t> task_lists;
  task_lists.resize(static_cast<size_t>(2 * n_tasks));
  // The caller's lists (the tasks run on other threads, with their own thread_local copies).
  int64_t* const pending = task_lists.data();
  int64_t* const put_off = pending + n_tasks;
  for (int64_t i = 0; i < n_tasks; ++i) pending[i] = i;
  std::atomic<int64_t> n_put_off{0}, n_run{0};
  const std::function<void(int64_t)> run_or_put_off = [&](int64_t i) {
    const int64_t task = pending[i];
    if (n_run.load(std::memory_order_relaxed) >= threads && pool.waiting_callers() > 0) {
      put_off[n_put_off.fetch_add(1, std::memory_order_relaxed)] = task;
      return;
    }
    run(task);
    n_run.fetch_add(1, std::memory_order_relaxed);
  };
  for (int64_t n_pending = n_tasks; n_pending > 0;) {
    n_put_off.store(0, std::memory_order_relaxed);
    n_run.store(0, std::memory_order_relaxed);
    pool.parallel_for(n_pending, n_threads, run_or_put_off);
    n_pending = n_put_off.load(std::memory_order_relaxed);
    std::copy(put_off, put_off + n_pending, pending);
    if (n_pending > 0) pool.let_waiting_callers_in();
  }
}

}  // namespace refined_internal

}  // namespace kelvo_mlx_sys
