// The blocked path of the refined-model products (built without ISA flags).
#include "refined_product.h"

#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/refined_layers.h"
#include "kelvo_mlx_sys/refined_products.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace kelvo_mlx_sys {

namespace panel_internal {
extern const PanelGemmKernel kPanelGemmAvx2;
}  // namespace panel_internal

namespace refined_internal {

namespace {

// Matrix rows per decoded panel (the panel product's width) and per task: two panels (16 rows of
// 1280 columns each: 80 KiB, in L2), so each slice of input rows is read from L3 once for both
// (one Zen core, 438 x 1280 -> 5120: 94 against 104 ms with one panel per task, best of three on
// a loaded machine).
constexpr int64_t kPanelRows = 16;
constexpr int64_t kTaskRows = 2 * kPanelRows;
// Input rows per panel-product call: their slice of a depth block (48 x 1280 floats, 240 KiB)
// stays in L2 while the tiles go over the panel.
constexpr int64_t kRowBlock = 48;
// Input rows per task, at least: the panel tile's row loop and the accumulators' fill are paid
// per task.
constexpr int64_t kMinRowsPerTask = 24;
// Row parts start on multiples of the panel product's row tile.
constexpr int64_t kRowPartMultiple = 3;
// Columns per panel-product call: a tile runs over all of them with its accumulators in
// registers; the row block's slice (240 KiB), the two panels' (160 KiB) and the accumulators fit
// in L2. One Zen core, 438 x 1280 -> 5120: 62 GFLOP/s at 256 columns, 68 at 1280.
constexpr int64_t kDepthBlock = kRefinedDepthBlock;
// A task's columns of the output lie in one block of a blocked output.
static_assert(kDepthBlock % kTaskRows == 0 && kDepthBlock % kPanelDepthMultiple == 0);
// One cache line between rows (see blocked_products).
constexpr int64_t kRowSkew = 16;
// Input rows copied per task of the copy.
constexpr int64_t kCopyRowsPerTask = 32;

int64_t padded_depth(int64_t in_dim) {
  return (in_dim + kPanelDepthMultiple - 1) / kPanelDepthMultiple * kPanelDepthMultiple;
}

}  // namespace

const PanelGemmKernel& avx2_panel_gemm() { return panel_internal::kPanelGemmAvx2; }

int64_t blocked_input_stride(int64_t in_dim) { return padded_depth(in_dim) + kRowSkew; }

void run_tasks_giving_way(int64_t n_tasks, int threads, const std::function<void(int64_t)>& task) {
  if (threads <= 1) {
    for (int64_t i = 0; i < n_tasks; ++i) task(i);
    return;
  }
  ThreadPool& pool = device().pool();
  // The caller's lists (the tasks run on other threads, with their own thread_local copies).
  thread_local std::vector<int64_t> task_lists;
  task_lists.resize(static_cast<size_t>(2 * n_tasks));
  int64_t* const pending = task_lists.data();
  int64_t* const put_off = pending + n_tasks;
  for (int64_t i = 0; i < n_tasks; ++i) pending[i] = i;
  std::atomic<int64_t> n_put_off{0}, n_run{0};
  const std::function<void(int64_t)> run_or_put_off = [&](int64_t i) {
    if (n_run.load(std::memory_order_relaxed) >= threads && pool.waiting_callers() > 0) {
      put_off[n_put_off.fetch_add(1, std::memory_order_relaxed)] = pending[i];
      return;
    }
    task(pending[i]);
    n_run.fetch_add(1, std::memory_order_relaxed);
  };
  for (int64_t n_pending = n_tasks; n_pending > 0;) {
    n_put_off.store(0, std::memory_order_relaxed);
    n_run.store(0, std::memory_order_relaxed);
    pool.parallel_for_background(n_pending, threads, run_or_put_off);
    n_pending = n_put_off.load(std::memory_order_relaxed);
    std::copy(put_off, put_off + n_pending, pending);
    if (n_pending > 0) pool.let_waiting_callers_in();
  }
}

void blocked_products(const BlockedPart* parts, int n_parts, int n_threads) {
  ThreadPool& pool = device().pool();
  // Each part's input as the panel product reads it (refined_input_layout): rows kRowSkew floats
  // apart from a multiple of 4 KiB (at 1280 or 5120 columns their slices would otherwise share a
  // few L1 sets and evict each other), on cache lines, a ragged width zeroed up to whole blocks of
  // 16 columns (as the panel's), in blocks of kDepthBlock columns when wider. One copy per
  // distinct input; none for an input already so laid out.
  struct Input {
    const float* x;
    int64_t ld;
    int64_t block_stride;
  };
  // The caller's thread_local lists, read by the tasks through these pointers (a pool thread's
  // thread_local is its own).
  thread_local std::vector<Input> input_list;
  thread_local std::vector<int> copy_list;  // per part: the part whose copy it reads, or -1
  input_list.assign(static_cast<size_t>(n_parts), Input{nullptr, 0, 0});
  copy_list.assign(static_cast<size_t>(n_parts), -1);
  Input* const inputs = input_list.data();
  int* const copy_of = copy_list.data();
  size_t copy_floats = 0;
  for (int p = 0; p < n_parts; ++p) {
    const BlockedPart& part = parts[p];
    const RefinedRowLayout want = refined_input_layout(padded_depth(part.in_dim), part.n_rows);
    const bool in_place = part.in_dim == padded_depth(part.in_dim) && part.ldx == want.ld &&
                          part.x_block_stride == want.block_stride &&
                          reinterpret_cast<uintptr_t>(part.x) % 64 == 0;
    if (in_place) {
      inputs[p] = Input{part.x, part.ldx, part.x_block_stride};
      continue;
    }
    int same = p;
    for (int q = 0; q < p && same == p; ++q) {
      if (parts[q].x == part.x && parts[q].ldx == part.ldx &&
          parts[q].x_block_stride == part.x_block_stride && parts[q].in_dim == part.in_dim &&
          parts[q].n_rows == part.n_rows) {
        same = q;
      }
    }
    if (same != p) {
      copy_of[p] = copy_of[same] >= 0 ? copy_of[same] : same;
      continue;
    }
    copy_of[p] = p;
    copy_floats += static_cast<size_t>(want.floats);
  }
  if (copy_floats > 0) {
    thread_local std::vector<float> buffer;
    float* next = aligned_floats(buffer, copy_floats);
    thread_local std::vector<int64_t> first_copy_list;
    first_copy_list.assign(static_cast<size_t>(n_parts) + 1, 0);
    int64_t* const first_copy_task = first_copy_list.data();
    for (int p = 0; p < n_parts; ++p) {
      int64_t tasks = 0;
      if (copy_of[p] == p) {
        const RefinedRowLayout want = refined_input_layout(padded_depth(parts[p].in_dim), parts[p].n_rows);
        inputs[p] = Input{next, want.ld, want.block_stride};
        next += want.floats;
        tasks = (parts[p].n_rows + kCopyRowsPerTask - 1) / kCopyRowsPerTask;
      }
      first_copy_task[p + 1] = first_copy_task[p] + tasks;
    }
    // On the pool too: a 438-row input is 2 MiB (a twentieth of the product on eight threads).
    pool.parallel_for_background(first_copy_task[n_parts], n_threads, [&](int64_t t) {
      int p = 0;
      while (t >= first_copy_task[p + 1]) ++p;
      const BlockedPart& part = parts[p];
      const Input& in = inputs[p];
      const int64_t depth = padded_depth(part.in_dim);
      const int64_t m0 = (t - first_copy_task[p]) * kCopyRowsPerTask;
      const int64_t m1 = std::min(part.n_rows, m0 + kCopyRowsPerTask);
      for (int64_t m = m0; m < m1; ++m) {
        // Block by block: both layouts hold a block's columns of a row contiguously.
        for (int64_t c0 = 0; c0 < depth; c0 += kDepthBlock) {
          float* row = const_cast<float*>(in.x) + refined_row_offset(m, c0, in.ld, in.block_stride);
          const int64_t width = std::min(kDepthBlock, depth - c0);
          const int64_t have = std::clamp<int64_t>(part.in_dim - c0, 0, width);
          std::memcpy(row, part.x + refined_row_offset(m, c0, part.ldx, part.x_block_stride),
                      static_cast<size_t>(have) * sizeof(float));
          std::fill(row + have, row + width, 0.0f);
        }
      }
    });
    for (int p = 0; p < n_parts; ++p) {
      if (copy_of[p] >= 0 && copy_of[p] != p) inputs[p] = inputs[copy_of[p]];
    }
  }

  // Per part: row parts of about kMultiplyAddsPerTask, evenly sized (a 438-row product in parts
  // of 144 rows left a last part of 6, a task that decoded a whole panel for almost nothing), and
  // its first task. Tasks are part-major, then panel-major.
  thread_local std::vector<int64_t> task_shape;
  task_shape.assign(2 * static_cast<size_t>(n_parts) + 1, 0);
  int64_t* const row_parts = task_shape.data();
  int64_t* const first_task = row_parts + n_parts;
  for (int p = 0; p < n_parts; ++p) {
    const BlockedPart& part = parts[p];
    const int64_t depth = padded_depth(part.in_dim);
    const int64_t rows_wanted = std::max(kMinRowsPerTask, kMultiplyAddsPerTask / (kTaskRows * depth));
    row_parts[p] = std::clamp<int64_t>((part.n_rows + rows_wanted - 1) / rows_wanted, 1,
                                       (part.n_rows + kRowPartMultiple - 1) / kRowPartMultiple);
    first_task[p + 1] = first_task[p] + (part.out_dim + kTaskRows - 1) / kTaskRows * row_parts[p];
  }
  const int64_t n_tasks = first_task[n_parts];
  // Per part and row part: the tasks (column groups) still to write it, for rows_done.
  thread_local std::unique_ptr<std::atomic<int64_t>[]> remaining_list;
  thread_local size_t remaining_capacity = 0;
  thread_local std::vector<int64_t> first_row_part_list;
  first_row_part_list.assign(static_cast<size_t>(n_parts) + 1, 0);
  int64_t* const first_row_part = first_row_part_list.data();
  for (int p = 0; p < n_parts; ++p) first_row_part[p + 1] = first_row_part[p] + row_parts[p];
  if (remaining_capacity < static_cast<size_t>(first_row_part[n_parts])) {
    remaining_capacity = static_cast<size_t>(first_row_part[n_parts]);
    remaining_list = std::make_unique<std::atomic<int64_t>[]>(remaining_capacity);
  }
  std::atomic<int64_t>* const remaining = remaining_list.get();
  for (int p = 0; p < n_parts; ++p) {
    for (int64_t k = 0; k < row_parts[p]; ++k) {
      remaining[first_row_part[p] + k].store((parts[p].out_dim + kTaskRows - 1) / kTaskRows,
                                             std::memory_order_relaxed);
    }
  }
  // A pool thread runs a contiguous stretch of a job's tasks, mostly row parts of the same
  // panels, and decodes them once for all its parts in the stretch. The call's number tells a
  // thread's decoded panels of an earlier product from this one's.
  static std::atomic<uint64_t> calls{0};
  const uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  auto run = [&](int64_t task) {
    // Per thread, grown to the largest product seen.
    thread_local std::vector<float> panel_buffer, acc_buffer, row_buffer;
    thread_local uint64_t panel_call = 0;
    thread_local int panel_part = -1;
    thread_local int64_t panel_row0 = -1;
    int p = 0;
    while (task >= first_task[p + 1]) ++p;
    const BlockedPart& part = parts[p];
    const Input& in = inputs[p];
    const int64_t local = task - first_task[p];
    const int64_t row0 = local / row_parts[p] * kTaskRows;
    auto part_start = [&](int64_t k) {
      const int64_t even = part.n_rows * k / row_parts[p];
      return std::min(part.n_rows, (even + kRowPartMultiple - 1) / kRowPartMultiple * kRowPartMultiple);
    };
    const int64_t part_begin = part_start(local % row_parts[p]);
    const int64_t part_end = part_start(local % row_parts[p] + 1);
    if (part_begin == part_end) return;
    const int64_t depth = padded_depth(part.in_dim);
    const int64_t ld = in.ld;
    const int64_t n_total = std::min(kTaskRows, part.out_dim - row0);
    const int64_t n_panels = (n_total + kPanelRows - 1) / kPanelRows;
    // The panels in blocks of kDepthBlock columns as the input (one block up to that width): block
    // b of the task's matrix row j at panel + (b * kTaskRows + j) * ldp.
    const int64_t n_blocks = (depth + kDepthBlock - 1) / kDepthBlock;
    const int64_t ldp = std::min(depth, kDepthBlock) + kRowSkew;
    float* panel = aligned_floats(panel_buffer, static_cast<size_t>(n_blocks * kTaskRows * ldp));
    const int64_t part_rows = part_end - part_begin;
    float* acc = aligned_floats(acc_buffer, static_cast<size_t>(part_rows * kTaskRows * kPanelAccFloats));
    if (panel_call != call || panel_part != p || panel_row0 != row0) {
      if (n_blocks == 1) {
        for (int64_t k = 0; k < n_panels; ++k) {
          const int32_t n = static_cast<int32_t>(std::min(kPanelRows, n_total - k * kPanelRows));
          part.decode(part.weights, row0 + k * kPanelRows, n, panel + k * kPanelRows * ldp, ldp);
        }
      } else {
        float* row = aligned_floats(row_buffer, static_cast<size_t>(depth));
        for (int64_t j = 0; j < n_total; ++j) {
          part.decode(part.weights, row0 + j, 1, row, depth);
          for (int64_t b = 0; b < n_blocks; ++b) {
            std::memcpy(panel + (b * kTaskRows + j) * ldp, row + b * kDepthBlock,
                        static_cast<size_t>(std::min(kDepthBlock, depth - b * kDepthBlock)) * sizeof(float));
          }
        }
      }
      panel_call = call;
      panel_part = p;
      panel_row0 = row0;
    }
    // Depth blocks outermost, the task's row blocks inside, its panels innermost: the panels'
    // slices of a depth block (16 rows of 1280 columns each) stay in L2 while every row block goes
    // over them, and each row block's slice is read from L3 once for all the panels. The states
    // go through memory only between depth blocks; the last block finishes them in registers.
    const int64_t last = (n_blocks - 1) * kDepthBlock;
    if (last > 0) std::fill(acc, acc + n_panels * part_rows * kPanelRows * kPanelAccFloats, 0.0f);
    for (int64_t c0 = 0; c0 <= last; c0 += kDepthBlock) {
      const float* block_panel = panel + c0 / kDepthBlock * kTaskRows * ldp;
      for (int64_t m0 = part_begin; m0 < part_end; m0 += kRowBlock) {
        const int64_t rows = std::min(kRowBlock, part_end - m0);
        const float* x = in.x + refined_row_offset(m0, c0, ld, in.block_stride);
        for (int64_t k = 0; k < n_panels; ++k) {
          const int64_t n = std::min(kPanelRows, n_total - k * kPanelRows);
          float* block_acc = acc + (k * part_rows + (m0 - part_begin)) * kPanelRows * kPanelAccFloats;
          if (c0 < last) {
            part.gemm->accumulate(x, ld, rows, block_panel + k * kPanelRows * ldp, ldp, n, kDepthBlock,
                                  block_acc);
          } else {
            part.gemm->accumulate_finish(
                x, ld, rows, block_panel + k * kPanelRows * ldp, ldp, n, depth - c0,
                last > 0 ? block_acc : nullptr,
                part.out + refined_row_offset(m0, row0 + k * kPanelRows, part.ldo, part.out_block_stride),
                part.ldo);
          }
        }
      }
    }
    if (part.bias != nullptr || part.silu) {
      const float* bias = part.bias != nullptr ? part.bias + row0 : nullptr;
      for (int64_t m = part_begin; m < part_end; ++m) {
        // The task's columns lie in one block (kDepthBlock is a multiple of kTaskRows).
        float* row = part.out + refined_row_offset(m, row0, part.ldo, part.out_block_stride);
        if (part.silu) {
          activations().silu_bias(row, bias, n_total);
        } else {
          for (int64_t j = 0; j < n_total; ++j) row[j] += bias[j];
        }
      }
    }
    if (part.rows_done != nullptr &&
        remaining[first_row_part[p] + local % row_parts[p]].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      (*part.rows_done)(part_begin, part_end);
    }
  };
  run_tasks_giving_way(n_tasks, n_threads, run);
}

}  // namespace refined_internal

int64_t refined_input_stride(int64_t in_dim) { return refined_internal::blocked_input_stride(in_dim); }

RefinedRowLayout refined_input_layout(int64_t in_dim, int64_t n_rows) {
  using refined_internal::blocked_input_stride;
  auto lines = [](int64_t floats) { return (floats + 15) / 16 * 16; };
  if (in_dim <= kRefinedDepthBlock) {
    const int64_t ld = blocked_input_stride(in_dim);
    return {ld, 0, lines(n_rows * ld)};
  }
  const int64_t ld = blocked_input_stride(kRefinedDepthBlock);
  const int64_t block_stride = lines(std::max<int64_t>(n_rows, 1) * ld);
  return {ld, block_stride, (in_dim + kRefinedDepthBlock - 1) / kRefinedDepthBlock * block_stride};
}

namespace {

// Whether rows × width elements placed by refined_row_offset with (ld, block_stride) do not
// overlap one another.
bool layout_fits(int64_t rows, int64_t width, int64_t ld, int64_t block_stride) {
  if (block_stride == 0) return ld >= width;
  return block_stride > 0 && ld >= std::min(width, kRefinedDepthBlock) && block_stride >= rows * ld;
}

// rows × width elements from one layout to another, a block's columns of a row at a time.
void copy_rows(const float* from, int64_t ld_from, int64_t blocks_from, float* to, int64_t ld_to,
               int64_t blocks_to, int64_t rows, int64_t width) {
  for (int64_t m = 0; m < rows; ++m) {
    for (int64_t c0 = 0; c0 < width; c0 += kRefinedDepthBlock) {
      std::memcpy(to + refined_row_offset(m, c0, ld_to, blocks_to),
                  from + refined_row_offset(m, c0, ld_from, blocks_from),
                  static_cast<size_t>(std::min(kRefinedDepthBlock, width - c0)) * sizeof(float));
    }
  }
}

}  // namespace

kelvo::Status refined_matmul_parts(const RefinedProductPart* parts, int n_parts, int n_threads) {
  using refined_internal::BlockedPart;
  if (n_parts < 0 || (n_parts > 0 && parts == nullptr)) return kelvo::Error::msg("refined_matmul_parts params");
  thread_local std::vector<BlockedPart> blocked;
  thread_local std::vector<int> origin;  // the part each of `blocked` came from
  blocked.clear();
  origin.clear();
  Device& dev = device();
  const Q6AffineKernel* q6 = nullptr;
  const HalfDenseKernel* half = nullptr;
  int64_t work = 0;
  for (int i = 0; i < n_parts; ++i) {
    const RefinedProductPart& part = parts[i];
    BlockedPart b;
    if (const Q6AffineWeights* const* qp = std::get_if<const Q6AffineWeights*>(&part.w)) {
      const Q6AffineWeights* w = *qp;
      if (w == nullptr || w->w == nullptr || w->scales == nullptr || w->biases == nullptr ||
          part.x == nullptr || part.out == nullptr || w->out_dim < 0 || w->in_dim <= 0 || w->group_size < 1 ||
          w->in_dim % w->group_size != 0 || w->in_dim % 4 != 0 || part.n_rows < 0 ||
          !layout_fits(part.n_rows, w->in_dim, part.ldx, part.x_block_stride) ||
          !layout_fits(part.n_rows, w->out_dim, part.ldo, part.out_block_stride)) {
        return kelvo::Error::msg("q6_affine_matmul params");
      }
      if (q6 == nullptr) {
        const KernelLibrary& library = dev.get_library(kQ6AffineLibrary, build_q6_affine_library);
        KELVO_ASSIGN_OR_RETURN(q6, library.get<Q6AffineKernel>(kQ6AffineMatmulF32));
      }
      const Q6AffineKernel* kernel = q6->supports(w->group_size) ? q6 : &q6_affine_reference_kernel();
      b.weights = w;
      b.decode = kernel->decode_panel;
      b.gemm = &kernel->gemm();
      b.out_dim = w->out_dim;
      b.in_dim = w->in_dim;
    } else {
      const HalfDenseWeights* w = std::get<const HalfDenseWeights*>(part.w);
      if (w == nullptr || w->w == nullptr || part.x == nullptr || part.out == nullptr || w->out_dim < 0 ||
          w->in_dim <= 0 || part.n_rows < 0 ||
          !layout_fits(part.n_rows, w->in_dim, part.ldx, part.x_block_stride) ||
          !layout_fits(part.n_rows, w->out_dim, part.ldo, part.out_block_stride)) {
        return kelvo::Error::msg("half_dense_matmul params");
      }
      if (half == nullptr) {
        const KernelLibrary& library = dev.get_library(kHalfDenseLibrary, build_half_dense_library);
        KELVO_ASSIGN_OR_RETURN(half, library.get<HalfDenseKernel>(kHalfDenseMatmulF32));
      }
      b.weights = w;
      b.decode = half->decode_panel;
      b.gemm = &half->gemm();
      b.out_dim = w->out_dim;
      b.in_dim = w->in_dim;
    }
    b.x = part.x;
    b.ldx = part.ldx;
    b.n_rows = part.n_rows;
    b.out = part.out;
    b.ldo = part.ldo;
    b.x_block_stride = part.x_block_stride;
    b.out_block_stride = part.out_block_stride;
    b.bias = part.bias;
    b.silu = part.silu;
    b.rows_done = part.rows_done;
    if (b.n_rows == 0) continue;
    work += b.out_dim * b.in_dim * b.n_rows;
    blocked.push_back(b);
    origin.push_back(i);
  }
  if (n_threads <= 0) {
    n_threads = static_cast<int>(std::clamp<int64_t>(work / refined_internal::kMinMultiplyAddsPerThread, 1,
                                                     std::max(dev.refined_threads(), 1)));
  }
  // A few rows take the matrix-vector path, product by product (the decoder's, not the encoder's);
  // so do the 6-bit products with int16 activations, whatever their rows.
  size_t n_blocked = 0;
  for (size_t i = 0; i < blocked.size(); ++i) {
    const BlockedPart& b = blocked[i];
    // A 6-bit part with int16 activations runs as its own product (q6_affine_matmul).
    const bool i16 = std::holds_alternative<const Q6AffineWeights*>(parts[origin[i]].w) &&
                     q6_affine_i16_product_kernel(std::get<const Q6AffineWeights*>(parts[origin[i]].w)->group_size) !=
                         nullptr;
    if (b.n_rows > kRefinedMatvecMaxRows && b.out_dim > 0 && !i16) {
      blocked[n_blocked++] = b;
      continue;
    }
    // Blocked rows go through plain ones (a few rows: the copies are small).
    thread_local std::vector<float> plain_x, plain_out;
    const float* x = b.x;
    int64_t ldx = b.ldx;
    if (b.x_block_stride != 0) {
      plain_x.resize(static_cast<size_t>(b.n_rows * b.in_dim));
      copy_rows(b.x, b.ldx, b.x_block_stride, plain_x.data(), b.in_dim, 0, b.n_rows, b.in_dim);
      x = plain_x.data();
      ldx = b.in_dim;
    }
    float* out = b.out;
    int64_t ldo = b.ldo;
    if (b.out_block_stride != 0) {
      plain_out.resize(static_cast<size_t>(b.n_rows * b.out_dim));
      out = plain_out.data();
      ldo = b.out_dim;
    }
    if (const Q6AffineWeights* const* q = std::get_if<const Q6AffineWeights*>(&parts[origin[i]].w)) {
      KELVO_TRY(q6_affine_matmul(**q, x, ldx, b.n_rows, out, ldo, n_threads));
    } else {
      KELVO_TRY(half_dense_matmul(*std::get<const HalfDenseWeights*>(parts[origin[i]].w), x, ldx, b.n_rows,
                                  out, ldo, n_threads));
    }
    if (b.bias != nullptr || b.silu) {
      rows_apply(b.silu ? RowOp::AddBiasSilu : RowOp::AddBias, out, ldo, b.n_rows, b.out_dim, b.bias,
                 n_threads);
    }
    if (b.out_block_stride != 0)
      copy_rows(out, ldo, 0, b.out, b.ldo, b.out_block_stride, b.n_rows, b.out_dim);
    if (b.rows_done != nullptr) (*b.rows_done)(0, b.n_rows);
  }
  if (n_blocked > 0) refined_internal::blocked_products(blocked.data(), static_cast<int>(n_blocked), n_threads);
  return kelvo::ok_status();
}

}  // namespace kelvo_mlx_sys
