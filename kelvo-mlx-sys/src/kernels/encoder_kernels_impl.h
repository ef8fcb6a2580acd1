// The encoder stage kernels' code, compiled once per instruction set (encoder_kernels.cpp
// portable, encoder_kernels_avx2.cpp with AVX2 flags). Written in one operation order and
// compiled without contraction, so both builds give the same bits. Internal linkage.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kelvo_mlx_sys/encoder_kernels.h"
#include "fast_exp.h"
#include "windowed_attention_impl.h"

namespace kelvo_mlx_sys::encoder_internal {

// Per call, planned by the dispatcher: the RoPE angles of each new row, and the new rows with
// biases and RoPE applied in the head-major layout the attention reads.
struct AttentionScratch {
  const float* cos = nullptr;  // [n_q, head_dim / 2]
  const float* sin = nullptr;
  float* q = nullptr;  // [n_heads, n_q, head_dim]
  float* k = nullptr;  // [n_kv_heads, n_q, head_dim]
  float* v = nullptr;
};

namespace {

using kernel_exp::fast_exp;

inline float swiglu_one(float a, float b) {
  const float e = fast_exp(-a);
  const float s = 1.0f / (1.0f + e);
  return (a * s) * b;
}

void swiglu_span_scalar(const float* a, const float* b, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = swiglu_one(a[i], b[i]);
}

// MLX's CPU exp (its simd::exp at one lane), step by step: 2^round(x log2 e) built in the
// exponent bits times a degree-6 polynomial of the remainder, the rounding done in double.
inline float mlx_exp(float x_init) {
  if (std::isnan(x_init)) return x_init;
  if (x_init > 88.0f) return std::numeric_limits<float>::infinity();
  if (x_init < -88.0f) return 0.0f;
  float x = x_init * 1.442695f;
  const float ipart = static_cast<float>(std::floor(static_cast<double>(x) + 0.5));
  const float fpart = x - ipart;
  x = 1.535336188319500e-4f;
  x = std::fma(x, fpart, 1.339887440266574e-3f);
  x = std::fma(x, fpart, 9.618437357674640e-3f);
  x = std::fma(x, fpart, 5.550332471162809e-2f);
  x = std::fma(x, fpart, 2.402264791363012e-1f);
  x = std::fma(x, fpart, 6.931472028550421e-1f);
  x = std::fma(x, fpart, 1.000000000000000f);
  const int32_t bits = (static_cast<int32_t>(ipart) + 127) << 23;  // ipart in [-127, 127] here
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return scale * x;
}

// MLX's CPU erf (Abramowitz and Stegun 7.1.26 with mlx_exp).
inline float mlx_erf(float v) {
  const float t = 1.0f / std::fma(0.3275911f, std::fabs(v), 1.0f);
  float r = std::fma(1.061405429f, t, -1.453152027f);
  r = std::fma(r, t, 1.421413741f);
  r = std::fma(r, t, -0.284496736f);
  r = std::fma(r, t, 0.254829592f);
  const float e = -mlx_exp(-v * v);
  const float result = std::fma(e * t, r, 1.0f);
  return v > 0 ? result : -result;
}

// GELU as the MLX binding composes it: (s * 0.5) * (erf(s * 0.70710677) + 1).
inline float gelu_one(float s) { return (s * 0.5f) * (mlx_erf(s * 0.70710677f) + 1.0f); }

// One row of bias_gelu (bias null: none).
void bias_gelu_row_scalar(const float* x, const float* bias, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = gelu_one(bias != nullptr ? x[i] + bias[i] : x[i]);
}

inline float reduce8(const float* s) { return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7])); }

// One row of residual_rms_norm.
void norm_row(const ResidualNormArgs& a, int64_t row) {
  const int64_t cols = a.cols;
  const float* h = a.h + row * cols;
  const float* delta = a.delta != nullptr ? a.delta + row * cols : nullptr;
  thread_local std::vector<float> scratch;
  float* s = a.sum != nullptr ? a.sum + row * cols : nullptr;
  if (s == nullptr) {
    scratch.resize(static_cast<size_t>(cols));
    s = scratch.data();
  }
  if (delta != nullptr && a.bias != nullptr) {
    for (int64_t c = 0; c < cols; ++c) s[c] = h[c] + (delta[c] + a.bias[c]);
  } else if (delta != nullptr) {
    for (int64_t c = 0; c < cols; ++c) s[c] = h[c] + delta[c];
  } else if (a.bias != nullptr) {
    for (int64_t c = 0; c < cols; ++c) s[c] = h[c] + a.bias[c];
  } else {
    std::memcpy(s, h, static_cast<size_t>(cols) * sizeof(float));
  }
  if (a.weight == nullptr) return;
  float lanes[8] = {};
  const int64_t full = cols - cols % 8;
  for (int64_t c = 0; c < full; c += 8) {
    for (int l = 0; l < 8; ++l) lanes[l] += s[c + l] * s[c + l];
  }
  for (int64_t c = full; c < cols; ++c) lanes[c % 8] += s[c] * s[c];
  const float mean = reduce8(lanes) / static_cast<float>(cols);
  const float r = 1.0f / std::sqrt(mean + a.eps);
  float* y = a.normed + row * cols;
  for (int64_t c = 0; c < cols; ++c) y[c] = (s[c] * r) * a.weight[c];
}

// One row of RoPE'd pairs: out = rotate(x + bias) by the row's angles.
inline void rope_row(const float* x, const float* bias, const float* cs, const float* sn, float* out, int32_t half) {
  for (int32_t p = 0; p < half; ++p) {
    float x0 = x[2 * p], x1 = x[2 * p + 1];
    if (bias != nullptr) {
      x0 = x0 + bias[2 * p];
      x1 = x1 + bias[2 * p + 1];
    }
    out[2 * p] = x0 * cs[p] - x1 * sn[p];
    out[2 * p + 1] = x0 * sn[p] + x1 * cs[p];
  }
}

// Key/value head g with its query heads: the new rows with biases and RoPE in the scratch, and
// g's part of the next window.
void prepare_group(const EncoderAttentionArgs& a, const AttentionScratch& s, int32_t g) {
  const int32_t d = a.head_dim, half = d / 2, t = a.n_q, group = a.n_heads / a.n_kv_heads;
  const int64_t q_width = static_cast<int64_t>(a.n_heads) * d, kv_width = static_cast<int64_t>(a.n_kv_heads) * d;
  float* kr = s.k + static_cast<int64_t>(g) * t * d;
  float* vr = s.v + static_cast<int64_t>(g) * t * d;
  const float* k_bias = a.k_bias != nullptr ? a.k_bias + static_cast<int64_t>(g) * d : nullptr;
  const float* v_bias = a.v_bias != nullptr ? a.v_bias + static_cast<int64_t>(g) * d : nullptr;
  for (int32_t i = 0; i < t; ++i) {
    const int64_t at = i * kv_width + static_cast<int64_t>(g) * d;
    rope_row(a.k + at, k_bias, s.cos + static_cast<int64_t>(i) * half, s.sin + static_cast<int64_t>(i) * half,
             kr + static_cast<int64_t>(i) * d, half);
    float* vo = vr + static_cast<int64_t>(i) * d;
    if (v_bias != nullptr) {
      for (int32_t c = 0; c < d; ++c) vo[c] = a.v[at + c] + v_bias[c];
    } else {
      std::memcpy(vo, a.v + at, static_cast<size_t>(d) * sizeof(float));
    }
  }
  for (int32_t h = g * group; h < (g + 1) * group; ++h) {
    const float* q_bias = a.q_bias != nullptr ? a.q_bias + static_cast<int64_t>(h) * d : nullptr;
    for (int32_t i = 0; i < t; ++i) {
      rope_row(a.q + i * q_width + static_cast<int64_t>(h) * d, q_bias, s.cos + static_cast<int64_t>(i) * half,
               s.sin + static_cast<int64_t>(i) * half, s.q + (static_cast<int64_t>(h) * t + i) * d, half);
    }
  }

  // The next window: the newest n_keep of the held rows followed by the new ones.
  const int32_t total = a.n_held + t, drop = total - a.n_keep;
  const size_t row_bytes = static_cast<size_t>(d) * sizeof(float);
  for (int32_t j = drop; j < total; ++j) {
    const int64_t to = (static_cast<int64_t>(g) * a.n_keep + (j - drop)) * d;
    if (j < a.n_held) {
      const int64_t from = (static_cast<int64_t>(g) * a.n_held + j) * d;
      std::memcpy(a.k_window + to, a.k_held + from, row_bytes);
      std::memcpy(a.v_window + to, a.v_held + from, row_bytes);
    } else {
      std::memcpy(a.k_window + to, kr + static_cast<int64_t>(j - a.n_held) * d, row_bytes);
      std::memcpy(a.v_window + to, vr + static_cast<int64_t>(j - a.n_held) * d, row_bytes);
    }
  }
}

// The windowed attention's view of the prepared rows: output rows in the projection's layout.
inline WindowedAttentionArgs windowed_args(const EncoderAttentionArgs& a, const AttentionScratch& s) {
  WindowedAttentionArgs w;
  w.q = s.q;
  w.k = s.k;
  w.v = s.v;
  w.k_held = a.n_held > 0 ? a.k_held : nullptr;
  w.v_held = a.n_held > 0 ? a.v_held : nullptr;
  w.out = a.out;
  w.n_heads = a.n_heads;
  w.n_kv_heads = a.n_kv_heads;
  w.n_q = a.n_q;
  w.n_k = a.n_q;
  w.n_held = a.n_held;
  w.head_dim = a.head_dim;
  w.q_start = a.q_start;
  w.k_start = a.k_start;
  w.window = a.window;
  w.scale = a.scale;
  w.out_row_stride = static_cast<int64_t>(a.n_heads) * a.head_dim;
  return w;
}

// Query rows [row_begin, row_end) of head h over the prepared rows.
void attend_rows(const EncoderAttentionArgs& a, const AttentionScratch& s, int32_t h, int32_t row_begin,
                 int32_t row_end) {
  windowed_internal::attend_rows(windowed_args(a, s), h, row_begin, row_end);
}

// Key/value head g with its query heads, prepared and attended in one task.
void attention_group(const EncoderAttentionArgs& a, const AttentionScratch& s, int32_t g) {
  prepare_group(a, s, g);
  const int32_t group = a.n_heads / a.n_kv_heads;
  const WindowedAttentionArgs w = windowed_args(a, s);
  for (int32_t h = g * group; h < (g + 1) * group; ++h) windowed_internal::attend_rows(w, h, 0, a.n_q);
}

}  // namespace

// One build's kernels.
struct Kernels {
  void (*norm_row)(const ResidualNormArgs&, int64_t);
  void (*swiglu_span)(const float*, const float*, float*, int64_t);
  void (*attention_group)(const EncoderAttentionArgs&, const AttentionScratch&, int32_t);
  void (*prepare_group)(const EncoderAttentionArgs&, const AttentionScratch&, int32_t);
  void (*attend_rows)(const EncoderAttentionArgs&, const AttentionScratch&, int32_t, int32_t, int32_t);
  void (*bias_gelu_row)(const float*, const float*, float*, int64_t);
};
Kernels encoder_kernels_avx2();

}  // namespace kelvo_mlx_sys::encoder_internal
