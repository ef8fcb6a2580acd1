// The stem convolution's frames laid out as product rows, and its split over output channels
// (built without ISA flags: the panel kernel carries the SIMD).
#include "kelvo_mlx_sys/conv1d_product.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "native_common.h"
#include "panel_gemm.h"
#include "q4_affine_internal.h"

namespace kelvo_mlx_sys {

namespace {

// Output channels per task: 1280 channels make 80 tasks, balanced on eight threads; the
// decoded panel (16 rows of up to 3840 floats) stays in L2 beside the frames' rows.
constexpr int64_t kChannelsPerTask = 16;
// Output frames per pass: bounds the laid-out rows and the accumulators of a long input.
constexpr int64_t kFramesPerPass = 64;

// Weights first .. first + n - 1 as float32 (exact for every type), a row at a time: the stem
// decodes its whole weight (about five million values) at every chunk.
void weight_values(const void* w, ScaleType type, int64_t first, int64_t n, float* out) {
  switch (type) {
    case ScaleType::F32:
      std::memcpy(out, static_cast<const float*>(w) + first, sizeof(float) * n);
      return;
    case ScaleType::F16:
      native_internal::half_to_float_row(static_cast<const uint16_t*>(w) + first, out, n);
      return;
    case ScaleType::BF16: {
      const uint16_t* h = static_cast<const uint16_t*>(w) + first;
      for (int64_t i = 0; i < n; ++i) out[i] = q4_internal::bf16_to_f32(h[i]);
      return;
    }
  }
}

int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

}  // namespace

int64_t conv1d_product_frames(int64_t length, int64_t kernel, int64_t stride) {
  if (kernel < 1 || stride < 1 || length < kernel) return 0;
  return (length - kernel) / stride + 1;
}

void conv1d_product(const Conv1dProductArgs& a, int n_threads, bool reference) {
  const int64_t frames = conv1d_product_frames(a.length, a.kernel, a.stride);
  if (frames == 0 || a.out_channels <= 0 || a.channels <= 0) return;
  const PanelGemmKernel& gemm = reference ? panel_gemm_reference() : panel_gemm_kernel();
  Device& dev = device();
  if (n_threads <= 0) n_threads = dev.default_threads();
  const int64_t row = a.kernel * a.channels;
  // Zero columns past the row's end in both operands add nothing.
  const int64_t depth = round_up(row, kPanelDepthMultiple);
  std::vector<float> rows;
  for (int64_t f0 = 0; f0 < frames; f0 += kFramesPerPass) {
    const int64_t nf = std::min(kFramesPerPass, frames - f0);
    rows.assign(static_cast<size_t>(nf * depth), 0.0f);
    for (int64_t f = 0; f < nf; ++f) {
      std::memcpy(rows.data() + f * depth, a.x + (f0 + f) * a.stride * a.channels, sizeof(float) * row);
    }
    const int64_t n_tasks = (a.out_channels + kChannelsPerTask - 1) / kChannelsPerTask;
    dev.pool().parallel_for(n_tasks, n_threads, [&](int64_t task) {
      const int64_t o0 = task * kChannelsPerTask;
      const int64_t no = std::min(kChannelsPerTask, a.out_channels - o0);
      thread_local std::vector<float> panel, acc;
      panel.assign(static_cast<size_t>(no * depth), 0.0f);
      for (int64_t o = 0; o < no; ++o) {
        const int64_t base = (o0 + o) * row;
        float* p = panel.data() + o * depth;
        weight_values(a.w, a.w_type, base, row, p);
      }
      acc.assign(static_cast<size_t>(nf * no * kPanelAccFloats), 0.0f);
      gemm.accumulate(rows.data(), depth, nf, panel.data(), depth, no, depth, acc.data());
      for (int64_t f = 0; f < nf; ++f) {
        for (int64_t o = 0; o < no; ++o) {
          a.out[(f0 + f) * a.out_channels + o0 + o] =
              panel_gemm_finish(acc.data() + (f * no + o) * kPanelAccFloats);
        }
      }
    });
  }
}

}  // namespace kelvo_mlx_sys
