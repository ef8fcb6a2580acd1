// Helpers of the native kernel tests: random data, MLX oracles, half values.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <mlx/mlx.h>

#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/native_kernels.h"
#include "kernels/native_common.h"

namespace kelvo_mlx_sys::testing {

namespace mx = mlx::core;
using native_internal::float_to_half;
using native_internal::half_to_float;
using native_internal::float_to_half_row;
using native_internal::half_to_float_row;

inline mx::Stream cpu() { return mx::default_stream(mx::Device::cpu); }

// The thread counts every kernel case runs with; results must not depend on them.
inline constexpr int kThreadCounts[] = {1, 2, 3, 8};
// Fill values of outputs, so an element a kernel failed to write shows.
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr uint16_t kHalfNaN = 0x7e00;

// A registered kernel, or null after a failed expectation naming it.
template <typename Args>
const NativeKernel<Args>* kernel(const char* library, const char* name) {
  auto k = native_kernel<Args>(library, name);
  EXPECT_TRUE(k.ok()) << name;
  return k.ok() ? *k : nullptr;
}

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

inline std::vector<uint16_t> to_half(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = float_to_half(v[i]);
  return h;
}

inline std::vector<float> from_half(const std::vector<uint16_t>& h) {
  std::vector<float> v(h.size());
  for (size_t i = 0; i < h.size(); ++i) v[i] = half_to_float(h[i]);
  return v;
}

// Every value rounded through half.
inline std::vector<float> half_rounded(const std::vector<float>& v) {
  return from_half(to_half(v));
}

inline mx::array to_mx(const std::vector<float>& v, mx::Shape shape) {
  return mx::array(v.begin(), std::move(shape), mx::float32);
}

inline std::vector<float> to_vec(mx::array a) {
  a = mx::astype(a, mx::float32, cpu());
  a = mx::contiguous(a, false, cpu());
  mx::eval(a);
  const float* p = a.data<float>();
  return std::vector<float>(p, p + a.size());
}

inline bool same_bits(const void* a, const void* b, size_t bytes) {
  return std::memcmp(a, b, bytes) == 0;
}

// The comparisons with MLX's float32 products at float32's tolerances hold the float32 kernels (the
// oracle) to them: they run with float32 activations. The int16 products are measured against the
// same references in the int_products table.
using FloatActivations = ActivationsScope;

// Largest |a - b| allowed: atol + rtol * |b|.
inline void expect_close(const std::vector<float>& got, const std::vector<float>& want,
                         float atol, float rtol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_LE(std::fabs(got[i] - want[i]), atol + rtol * std::fabs(want[i]))
        << what << " element " << i << ": got " << got[i] << " want " << want[i];
  }
}

// A 4-bit matrix made by MLX's own quantize: packed bytes, float32 parameters, and the half
// parameters of the f16 kernels.
struct Q4Matrix {
  int32_t out_dim, in_dim, group_size;
  std::vector<uint8_t> w;
  std::vector<float> scales, biases;             // float32
  std::vector<uint16_t> scales_h, biases_h;      // half
  mx::array wq = mx::array(0), sq = mx::array(0.0f), bq = mx::array(0.0f);

  Q4Matrix(int32_t out, int32_t in, int32_t group, uint32_t seed)
      : out_dim(out), in_dim(in), group_size(group) {
    auto dense = to_mx(random_floats(static_cast<size_t>(out) * in, seed), {out, in});
    auto parts = mx::quantize(dense, group, 4, "affine", std::nullopt, cpu());
    // Parameters rounded through half so the float32 and float16 kernels see the same matrix.
    parts[1] = mx::astype(mx::astype(parts[1], mx::float16, cpu()), mx::float32, cpu());
    parts[2] = mx::astype(mx::astype(parts[2], mx::float16, cpu()), mx::float32, cpu());
    mx::eval(parts);
    wq = parts[0];
    sq = parts[1];
    bq = parts[2];
    const uint8_t* wb = reinterpret_cast<const uint8_t*>(wq.data<uint32_t>());
    w.assign(wb, wb + wq.nbytes());
    scales = to_vec(sq);
    biases = to_vec(bq);
    scales_h = to_half(scales);
    biases_h = to_half(biases);
  }

  // MLX's product of one input row, in float32.
  std::vector<float> oracle(const std::vector<float>& x) const {
    auto y = mx::quantized_matmul(to_mx(x, {1, in_dim}), wq, sq, bq, true, group_size, 4,
                                  "affine", cpu());
    return to_vec(y);
  }

  // MLX's dequantised row r.
  std::vector<float> dequantized_row(int32_t r) const {
    auto d = mx::dequantize(wq, sq, bq, group_size, 4, "affine", std::nullopt, std::nullopt,
                            cpu());
    auto row = mx::slice(d, {r, 0}, {r + 1, in_dim}, cpu());
    return to_vec(row);
  }
};

}  // namespace kelvo_mlx_sys::testing
