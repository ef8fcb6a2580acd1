// The threading both refined-model product families share (built without ISA flags): the
// matrix-vector path in fixed chunks of output rows, or the blocked path over decoded panels.
//
// The matrix-vector paths' arithmetic per output element is the panel product's: column c (of
// in_dim rounded up to 16, zero past it) goes to lane ((c / 8) % 2) * 8 + c % 8 of a 16-float
// state, acc = fma(w, x, acc), and the value is panel_gemm_finish of the state. So both paths
// give the same bits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/q6_affine.h"
#include "kelvo_mlx_sys/refined_products.h"
#include "panel_gemm.h"

namespace kelvo_mlx_sys::refined_internal {

// Output rows per matrix-vector task: enough tasks to balance eight threads on a 1024-row
// projection, few enough that the task counter is not contended. Any split gives the same bits.
inline constexpr int64_t kMatvecRowsPerTask = 16;

using DecodePanelFn = void (*)(const void* weights, int64_t row0, int32_t n, float* panel, int64_t ldp);

// One matrix of blocked_products: out[m, r] = sum_k x[m, k] * W[r][k] for every input row
// m < n_rows and matrix row r < out_dim, then + bias[r] (when set) and silu (when asked), as
// rows_apply would apply them; x[m, k] and out[m, r] placed by refined_row_offset with
// (ldx, x_block_stride) and (ldo, out_block_stride).
using RowsDone = std::function<void(int64_t row_begin, int64_t row_end)>;
struct BlockedPart {
  const void* weights = nullptr;
  DecodePanelFn decode = nullptr;
  const PanelGemmKernel* gemm = nullptr;
  int64_t out_dim = 0;
  int64_t in_dim = 0;
  const float* x = nullptr;
  int64_t ldx = 0;
  int64_t n_rows = 0;
  float* out = nullptr;
  int64_t ldo = 0;
  int64_t x_block_stride = 0;
  int64_t out_block_stride = 0;
  const float* bias = nullptr;
  bool silu = false;
  // Called once per fixed range of input rows when every output of those rows is written.
  const RowsDone* rows_done = nullptr;
};

// The parts as one pool job: fixed tasks of matrix rows, each decoded once to float32 and
// multiplied by a fixed part of the input rows with the panel product. Parts reading the same
// input share one laid-out copy of it; an input already laid out (refined_input_layout) is read
// in place. Each part's output is the same bits as on its own, for any thread count and layout.
void blocked_products(const BlockedPart* parts, int n_parts, int n_threads);

// Runs task(i) for i < n_tasks in one pool job that gives way to the draft model: once a caller
// waits for the pool (and this round has run a task per thread, so the work always advances), a
// task is put off instead of run, the job drains within a task's time, the waiting caller has the
// pool, and a next job runs the tasks put off. A waiting caller loses at most one task's time, and
// the work pays no barrier between fixed short jobs (a tenth of a product's time in helpers
// idling at job ends with jobs of about 2^27 multiply-adds).
void run_tasks_giving_way(int64_t n_tasks, int threads, const std::function<void(int64_t)>& task);

// The row stride at which an input of `in_dim` columns (a multiple of 16) starting on a cache line
// is read in place by blocked_products instead of being copied first.
int64_t blocked_input_stride(int64_t in_dim);

// The AVX2 panel product, for the SIMD variants' blocked paths.
const PanelGemmKernel& avx2_panel_gemm();

// Multiply-adds below which another thread is not worth its hand-off (about 10 us of one core's
// work; waking a helper cost 20 to 200 us on a busy machine: a 64 x 64 product through the MLX
// primitive took 200 us on eight threads, 21 us on one).
inline constexpr int64_t kMinMultiplyAddsPerThread = int64_t{1} << 16;

// The refined model's share of the threads, fewer for a small product.
inline int default_threads_for(int64_t out_dim, int64_t in_dim, int64_t n_rows) {
  const int64_t work = out_dim * in_dim * n_rows;
  return static_cast<int>(
      std::clamp<int64_t>(work / kMinMultiplyAddsPerThread, 1, std::max(device().refined_threads(), 1)));
}

// Multiply-adds of one task of the blocked path, about (a tenth of a millisecond on one core):
// the pool runs one job at a time, and a draft product waiting for the pool waits for the running
// tasks of a long encoder product, which puts off the rest until it has had the pool.
inline constexpr int64_t kMultiplyAddsPerTask = int64_t{1} << 22;

template <typename Weights, typename Kernel>
void run_product(const Weights& w, const Kernel& kernel, int64_t out_dim, int64_t in_dim, const float* x,
                 int64_t ldx, int64_t n_rows, float* out, int64_t ldo, int n_threads) {
  if (n_rows > kRefinedMatvecMaxRows) {
    BlockedPart part;
    part.weights = &w;
    part.decode = kernel.decode_panel;
    part.gemm = &kernel.gemm();
    part.out_dim = out_dim;
    part.in_dim = in_dim;
    part.x = x;
    part.ldx = ldx;
    part.n_rows = n_rows;
    part.out = out;
    part.ldo = ldo;
    blocked_products(&part, 1, n_threads);
    return;
  }
  // The input rows go through a copy whose rows start on cache lines: several rows' loads that
  // straddle lines cost a third of the product (4 rows of 1024 columns, float16 weights).
  thread_local std::vector<float> buffer;
  const int64_t ld = (in_dim + 15) / 16 * 16;
  float* xa = aligned_floats(buffer, static_cast<size_t>(n_rows * ld));
  for (int64_t m = 0; m < n_rows; ++m) {
    std::memcpy(xa + m * ld, x + m * ldx, static_cast<size_t>(in_dim) * sizeof(float));
  }
  x = xa;
  ldx = ld;
  const int64_t n_tasks = (out_dim + kMatvecRowsPerTask - 1) / kMatvecRowsPerTask;
  device().pool().parallel_for_background(n_tasks, n_threads, [&](int64_t task) {
    const int64_t r0 = task * kMatvecRowsPerTask;
    const int64_t r1 = std::min(out_dim, r0 + kMatvecRowsPerTask);
    // Later passes find the task's rows of the matrix in cache.
    for (int64_t m0 = 0; m0 < n_rows; m0 += kRefinedMatvecPassRows) {
      const int32_t rows = static_cast<int32_t>(std::min<int64_t>(kRefinedMatvecPassRows, n_rows - m0));
      kernel.matvec(w, x + m0 * ldx, ldx, rows, out + m0 * ldo, ldo, r0, r1);
    }
  });
}

}  // namespace kelvo_mlx_sys::refined_internal
