// RMS normalisation and the elementwise kernels of the native decoder (built without ISA flags;
// these vectors are a few thousand elements and cost microseconds).
#include <algorithm>
#include <array>
#include <cmath>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/native_kernels.h"
#include "native_common.h"
#include "native_kernels_internal.h"

namespace kelvo_mlx_sys::native_internal {

namespace {

// Elementwise work is cut into chunks this long; shorter vectors stay on the calling thread
// (a hand-off costs microseconds, and much more when a helper is descheduled on a busy machine).
constexpr int64_t kElementsPerTask = 8192;
// The SiLU product costs about 18 ns an element (exp): 170 us on one thread for a 9216-wide
// feed-forward, so it is spread in smaller chunks.
constexpr int64_t kSiluElementsPerTask = 1024;
// Elements converted at a time: float16 rows go through the row conversions (F16C where the
// CPU has it) in blocks this long, the arithmetic itself staying per element as before.
constexpr int64_t kBlock = 256;

// out[i] = f(inputs[0][i], ..., inputs[N-1][i]) for i in [i0, i1), block by block (each block's
// inputs are read before its outputs are written, so `out` may be one of the inputs).
template <Act A, size_t N, typename F>
void map_range(const std::array<const void*, N>& inputs, void* out, int64_t i0, int64_t i1,
               F&& f) {
  float buffers[N][kBlock];
  float values[kBlock];
  for (int64_t b = i0; b < i1; b += kBlock) {
    const int64_t n = std::min(kBlock, i1 - b);
    std::array<const float*, N> rows;
    for (size_t k = 0; k < N; ++k) rows[k] = row_as_float<A>(inputs[k], b, n, buffers[k]);
    for (int64_t j = 0; j < n; ++j) values[j] = f(rows, j);
    store_row<A>(out, b, values, n);
  }
}

// map_range over [0, len) in tasks of `per_task` elements on the pool.
template <Act A, size_t N, typename F>
void map_elements(const std::array<const void*, N>& inputs, void* out, int32_t len,
                  int n_threads, F&& f, int64_t per_task = kElementsPerTask) {
  const int64_t n_tasks = (static_cast<int64_t>(len) + per_task - 1) / per_task;
  device().pool().parallel_for(n_tasks, native_threads(n_threads), [&](int64_t t) {
    map_range<A, N>(inputs, out, t * per_task, std::min<int64_t>(len, (t + 1) * per_task), f);
  });
}

// 1 / sqrt(mean(x^2) + eps) with the fixed reduction: slot t sums the squares of elements
// t, t + 256, ... in order, then the slots are added by a halving tree.
template <Act A>
float inverse_rms(const void* x, int32_t n, float eps) {
  float partial[kNativeReductionWidth] = {};
  float buffer[kNativeReductionWidth];
  for (int32_t b = 0; b < n; b += kNativeReductionWidth) {
    const int32_t m = std::min(kNativeReductionWidth, n - b);
    const float* row = row_as_float<A>(x, b, m, buffer);
    for (int32_t t = 0; t < m; ++t) {
      const float v = row[t];
      partial[t] += v * v;
    }
  }
  for (int stride = kNativeReductionWidth / 2; stride >= 1; stride /= 2) {
    for (int t = 0; t < stride; ++t) partial[t] += partial[t + stride];
  }
  return 1.0f / std::sqrt(partial[0] / static_cast<float>(n) + eps);
}

template <Act A>
void rms_norm(const RmsNormArgs& a, int n_threads) {
  if (a.hidden_dim <= 0) return;
  const float inv = inverse_rms<A>(a.x, a.hidden_dim, a.eps);
  map_elements<A, 2>({a.x, a.weight}, a.out, a.hidden_dim, n_threads,
                     [&](const auto& r, int64_t j) { return (r[0][j] * r[1][j]) * inv; });
}

template <Act A>
void rms_norm_mul(const RmsNormMulArgs& a, int n_threads) {
  if (a.hidden_dim <= 0) return;
  const float inv = inverse_rms<A>(a.x, a.hidden_dim, a.eps);
  map_elements<A, 3>({a.x, a.weight, a.multiplier}, a.out, a.hidden_dim, n_threads,
                     [&](const auto& r, int64_t j) { return ((r[0][j] * r[1][j]) * r[2][j]) * inv; });
}

template <Act A>
void mul_scratch(const MulScratchArgs& a, int n_threads) {
  if (a.len <= 0) return;
  map_elements<A, 2>({a.input, a.multiplier}, a.out, a.len, n_threads,
                     [](const auto& r, int64_t j) { return r[0][j] * r[1][j]; });
}

template <Act A>
void silu_mul(const SiluMulArgs& a, int n_threads) {
  if (a.len <= 0) return;
  map_elements<A, 2>(
      {a.gate, a.up}, a.out, a.len, n_threads,
      [](const auto& r, int64_t j) {
        const float g = r[0][j];
        return g / (1.0f + std::exp(-g)) * r[1][j];
      },
      kSiluElementsPerTask);
}

template <Act A>
void residual(const ResidualArgs& a, int n_threads) {
  if (a.hidden_dim <= 0) return;
  map_elements<A, 2>({a.hidden, a.residual}, a.out, a.hidden_dim, n_threads,
                     [](const auto& r, int64_t j) { return r[0][j] + r[1][j]; });
}

template <Act A>
void copy(const CopyArgs& a, int) {
  if (a.len <= 0) return;
  const size_t bytes = static_cast<size_t>(a.len) * (A == Act::F32 ? 4 : 2);
  std::memmove(a.dst, a.src, bytes);
}

const NativeKernel<RmsNormArgs> kRmsNormF32 = {"mlx_kelvo_rms_norm_f32_kernel", rms_norm<Act::F32>};
const NativeKernel<RmsNormArgs> kRmsNormF16 = {"mlx_kelvo_rms_norm_f16_kernel", rms_norm<Act::F16>};
const NativeKernel<RmsNormMulArgs> kRmsNormMulF32 = {"mlx_kelvo_rms_norm_mul_f32_kernel",
                                                     rms_norm_mul<Act::F32>};
const NativeKernel<RmsNormMulArgs> kRmsNormMulF16 = {"mlx_kelvo_rms_norm_mul_f16_kernel",
                                                     rms_norm_mul<Act::F16>};
const NativeKernel<MulScratchArgs> kMulF32 = {"mlx_kelvo_mul_scratch_array_f32_kernel",
                                              mul_scratch<Act::F32>};
const NativeKernel<MulScratchArgs> kMulF16 = {"mlx_kelvo_mul_scratch_array_f16_kernel",
                                              mul_scratch<Act::F16>};
const NativeKernel<SiluMulArgs> kSiluMulF32 = {"mlx_kelvo_silu_mul_f32_kernel", silu_mul<Act::F32>};
const NativeKernel<SiluMulArgs> kSiluMulF16 = {"mlx_kelvo_silu_mul_f16_kernel", silu_mul<Act::F16>};
const NativeKernel<ResidualArgs> kResidualF32 = {"mlx_kelvo_residual_f32_kernel",
                                                 residual<Act::F32>};
const NativeKernel<ResidualArgs> kResidualF16 = {"mlx_kelvo_residual_f16_kernel",
                                                 residual<Act::F16>};
const NativeKernel<CopyArgs> kCopyF32 = {"mlx_kelvo_copy_f32_kernel", copy<Act::F32>};
const NativeKernel<CopyArgs> kCopyF16 = {"mlx_kelvo_copy_f16_kernel", copy<Act::F16>};

}  // namespace

void add_rms_norm_kernels(KernelLibrary& library) {
  add_kernel(library, &kRmsNormF32);
  add_kernel(library, &kRmsNormMulF32);
  add_kernel(library, &kRmsNormF16);
  add_kernel(library, &kRmsNormMulF16);
}
void add_mul_scratch_kernels(KernelLibrary& library) {
  add_kernel(library, &kMulF32);
  add_kernel(library, &kMulF16);
}
void add_silu_mul_kernels(KernelLibrary& library) {
  add_kernel(library, &kSiluMulF32);
  add_kernel(library, &kSiluMulF16);
}
void add_residual_kernels(KernelLibrary& library) {
  add_kernel(library, &kResidualF32);
  add_kernel(library, &kResidualF16);
}
void add_copy_kernels(KernelLibrary& library) {
  add_kernel(library, &kCopyF32);
  add_kernel(library, &kCopyF16);
}

}  // namespace kelvo_mlx_sys::native_internal
