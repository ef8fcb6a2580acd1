// The refined model's layer kernels (built without ISA flags): threading, the portable attention
// blocks, softmax, norms and the element-wise steps.
#include "kelvo_mlx_sys/refined_layers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "native_common.h"
#include "refined_layers_internal.h"
#include "refined_product.h"

namespace kelvo_mlx_sys {

using kelvo::Error;
using kelvo::Status;

namespace {

// Multiply-adds (or element steps) below which another thread is not worth its hand-off.
constexpr int64_t kMinWorkPerThread = int64_t{1} << 16;
// Query rows per attention task. A head's keys, position rows and values (1.1 MB at 438 frames of
// 160 columns) do not stay in L2, so each task streams them once for all its rows, a panel of 16
// keys (10 KB) or a chunk of value columns staying in L1 while every row goes over it; three of the
// blocks' tiles of six rows (one Zen 3 core, a 35 s chunk's layer: 16 rows 22.4-22.7 ms, 18 rows
// 21.1-21.3, 24 rows 21.4-22.7).
constexpr int64_t kQueryRows = 18;
// Rows per weighted block (each value vector loaded once for all), and value columns per chunk.
constexpr int64_t kWeightedRows = 6;
constexpr int64_t kValueChunk = 16;

int threads_for(int64_t work, int n_threads) {
  if (n_threads > 0) return n_threads;
  return static_cast<int>(
      std::clamp<int64_t>(work / kMinWorkPerThread, 1, std::max(device().refined_threads(), 1)));
}

// Runs task(i) for i < n_tasks: on the caller alone for one thread, else on the pool.
void run_tasks(int64_t n_tasks, int threads, const std::function<void(int64_t)>& task) {
  if (threads <= 1 || n_tasks <= 1) {
    for (int64_t i = 0; i < n_tasks; ++i) task(i);
    return;
  }
  device().pool().parallel_for_background(n_tasks, threads, task);
}

void dot_ref(const float* x, int64_t ldx, int na, const float* y, int64_t ldy, int64_t ny, int64_t depth,
             float* out, int64_t ldo) {
  for (int a = 0; a < na; ++a) {
    for (int64_t j = 0; j < ny; ++j) {
      float s = 0.0f;
      for (int64_t c = 0; c < depth; ++c) s += x[a * ldx + c] * y[j * ldy + c];
      out[a * ldo + j] = s;
    }
  }
}

void weighted_ref(const float* p, int64_t ldp, int na, const float* v, int64_t ldv, int64_t n, int64_t width,
                  float* out, int64_t ldo) {
  for (int a = 0; a < na; ++a) {
    for (int64_t c = 0; c < width; ++c) {
      float s = 0.0f;
      for (int64_t j = 0; j < n; ++j) s += p[a * ldp + j] * v[j * ldv + c];
      out[a * ldo + c] = s;
    }
  }
}

void panel_dot_ref(const float* x, int64_t ldx, int na, const float* panels, int64_t depth, int64_t n_panels,
                   float* out, int64_t ldo) {
  for (int a = 0; a < na; ++a) {
    for (int64_t s = 0; s < n_panels; ++s) {
      for (int64_t l = 0; l < kAttentionPanelRows; ++l) {
        float acc = 0.0f;
        for (int64_t c = 0; c < depth; ++c) {
          acc = std::fma(x[a * ldx + c], panels[(s * depth + c) * kAttentionPanelRows + l], acc);
        }
        out[a * ldo + s * kAttentionPanelRows + l] = acc;
      }
    }
  }
}

const AttentionBlocks kAttentionBlocksRef{"ref", dot_ref, weighted_ref, panel_dot_ref};

void silu_bias_ref(float* x, const float* bias, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float v = bias != nullptr ? x[i] + bias[i] : x[i];
    x[i] = v / (1.0f + std::exp(-v));
  }
}

float exp_shifted_ref(float* x, float shift, int64_t n) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += (x[i] = std::exp(x[i] - shift));
  return sum;
}

void gated_ref(const float* a, const float* gate, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = a[i] * (1.0f / (1.0f + std::exp(-gate[i])));
}

const ActivationKernels kActivationsRef{"ref", silu_bias_ref, exp_shifted_ref, gated_ref};

// Softmax of s[0..n) in place: exp(s - max) / sum.
void softmax_in_place(float* s, int64_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < n; ++j) m = std::max(m, s[j]);
  const float inv = 1.0f / activations().exp_shifted(s, m, n);
  for (int64_t j = 0; j < n; ++j) s[j] *= inv;
}

using native_internal::scratch;

}  // namespace

const AttentionBlocks& attention_blocks_ref() { return kAttentionBlocksRef; }
const ActivationKernels& activations_ref() { return kActivationsRef; }

const ActivationKernels& activations() {
  static const ActivationKernels& chosen =
      device().features().has_avx2_fma_f16c() ? refined_layers_internal::kActivationsAvx2 : kActivationsRef;
  return chosen;
}

const AttentionBlocks& attention_blocks() {
  static const AttentionBlocks& chosen = device().features().has_avx2_fma_f16c()
                                             ? refined_layers_internal::kAttentionBlocksAvx2
                                             : kAttentionBlocksRef;
  return chosen;
}

Status rel_pos_attention(const RelPosAttentionArgs& a, int n_threads, const AttentionBlocks* blocks) {
  const int64_t width = a.heads * a.head_width;
  if (a.q == nullptr || a.k == nullptr || a.v == nullptr || a.pos == nullptr || a.bias_u == nullptr ||
      a.bias_v == nullptr || a.out == nullptr || a.t < 1 || a.heads < 1 || a.head_width < 1 || a.ld < width ||
      a.ld_pos < width || a.ld_out < width || a.t > (int64_t{1} << 24)) {
    return Error::msg("rel_pos_attention params");
  }
  const AttentionBlocks& b = blocks != nullptr ? *blocks : attention_blocks();
  const int64_t t = a.t, dk = a.head_width;
  const int64_t row_blocks = (t + kQueryRows - 1) / kQueryRows;
  const int64_t work_per_task = 3 * kQueryRows * t * dk;
  const int threads = threads_for(work_per_task * row_blocks * a.heads, n_threads);
  // Each head's keys and position rows packed in panels of 16 rows, column by column (the
  // scores are products against them without a horizontal sum per score), then its values
  // contiguously: in the encoder's rows of query, key and value side by side a head's rows lie
  // 15 KB apart, which maps them onto a few L1 sets.
  constexpr int64_t kPanel = kAttentionPanelRows;
  const int64_t p_rows = 2 * t - 1;
  const int64_t k_panels = (t + kPanel - 1) / kPanel, p_panels = (p_rows + kPanel - 1) / kPanel;
  const int64_t head_floats = (k_panels + p_panels) * kPanel * dk + t * dk;
  // The caller's buffer: the tasks below run on other threads and reach it through this pointer.
  thread_local std::vector<float> packed_buffer;
  float* const packed = scratch(packed_buffer, static_cast<size_t>(a.heads * head_floats));
  auto pack_panels = [dk](const float* rows, int64_t ld, int64_t n, float* panels) {
    for (int64_t r0 = 0; r0 < n; r0 += kPanel) {
      float* panel = panels + r0 * dk;
      for (int64_t l = 0; l < kPanel; ++l) {
        const float* row = r0 + l < n ? rows + (r0 + l) * ld : nullptr;
        for (int64_t c = 0; c < dk; ++c) panel[c * kPanel + l] = row != nullptr ? row[c] : 0.0f;
      }
    }
  };
  run_tasks(a.heads, threads_for(a.heads * head_floats, n_threads), [&](int64_t h) {
    float* kh = packed + h * head_floats;
    float* ph = kh + k_panels * kPanel * dk;
    float* vh = ph + p_panels * kPanel * dk;
    pack_panels(a.k + h * dk, a.ld, t, kh);
    pack_panels(a.pos + h * dk, a.ld_pos, p_rows, ph);
    for (int64_t j = 0; j < t; ++j) std::copy_n(a.v + j * a.ld + h * dk, dk, vh + j * dk);
  });
  refined_internal::run_tasks_giving_way(a.heads * row_blocks, threads, [&](int64_t task) {
    thread_local std::vector<float> buffer;
    const int64_t h = task / row_blocks;
    const int64_t i0 = task % row_blocks * kQueryRows;
    const int64_t na = std::min(kQueryRows, t - i0);
    // Position rows the block reads: row i needs t - 1 - i .. 2t - 2 - i; their panels.
    const int64_t first_panel = (t - 1 - (i0 + na - 1)) / kPanel;
    const int64_t d_panels = (2 * t - 2 - i0) / kPanel - first_panel + 1;
    const int64_t ld_s = k_panels * kPanel, ld_d = d_panels * kPanel;
    float* qu = scratch(buffer, static_cast<size_t>(2 * kQueryRows * dk + kQueryRows * (ld_s + ld_d)));
    float* qv = qu + kQueryRows * dk;
    float* s = qv + kQueryRows * dk;
    float* d = s + kQueryRows * ld_s;
    const int64_t col = h * dk;
    for (int64_t r = 0; r < na; ++r) {
      const float* qi = a.q + (i0 + r) * a.ld + col;
      for (int64_t c = 0; c < dk; ++c) {
        qu[r * dk + c] = qi[c] + a.bias_u[col + c];
        qv[r * dk + c] = qi[c] + a.bias_v[col + c];
      }
    }
    const float* kh = packed + h * head_floats;
    const float* ph = kh + k_panels * kPanel * dk;
    const float* vh = ph + p_panels * kPanel * dk;
    b.panel_dot(qu, dk, static_cast<int>(na), kh, dk, k_panels, s, ld_s);
    b.panel_dot(qv, dk, static_cast<int>(na), ph + first_panel * kPanel * dk, dk, d_panels, d, ld_d);
    for (int64_t r = 0; r < na; ++r) {
      float* sr = s + r * ld_s;
      const float* dr = d + r * ld_d + (t - 1 - (i0 + r) - first_panel * kPanel);
      for (int64_t j = 0; j < t; ++j) sr[j] = (sr[j] + dr[j]) * a.scale;
      softmax_in_place(sr, t);
    }
    for (int64_t c0 = 0; c0 < dk; c0 += kValueChunk) {
      const int64_t width_chunk = std::min(kValueChunk, dk - c0);
      for (int64_t a0 = 0; a0 < na; a0 += kWeightedRows) {
        b.weighted(s + a0 * ld_s, ld_s, static_cast<int>(std::min(kWeightedRows, na - a0)), vh + c0, dk, t,
                   width_chunk, a.out + (i0 + a0) * a.ld_out + col + c0, a.ld_out);
      }
    }
  });
  return kelvo::ok_status();
}

Status cached_attention(const CachedAttentionArgs& a, int n_threads, const AttentionBlocks* blocks) {
  const int64_t width = a.heads * a.head_width;
  if (a.q == nullptr || a.k == nullptr || a.v == nullptr || a.out == nullptr || a.length < 1 || a.rows < 1 ||
      a.heads < 1 || a.head_width < 1 || a.ld_cache < a.length || a.ld_q < width || a.ld_out < width) {
    return Error::msg("cached_attention params");
  }
  const AttentionBlocks& b = blocks != nullptr ? *blocks : attention_blocks();
  const int64_t dk = a.head_width;
  // A decoder step's attention streams its keys and values from memory, so helpers pay for
  // themselves early: over a 35 s chunk's cross pairs (3 MB a layer) and 100 positions of its
  // own, eight threads at most took a token's attention from 1.8-2.5 to 1.0-1.2 ms (cross) and
  // 0.6-0.8 to 0.4-0.5 ms (self) against a quarter of this many threads (a busy machine).
  const int threads = threads_for(2 * a.length * dk * a.heads * a.rows, n_threads);
  run_tasks(a.rows * a.heads, threads, [&](int64_t task) {
    thread_local std::vector<float> buffer;
    const int64_t row = task / a.heads, h = task % a.heads;
    const int64_t head_at = (row * a.heads + h) * a.ld_cache * dk;
    float* s = scratch(buffer, static_cast<size_t>(a.length));
    b.dot(a.q + row * a.ld_q + h * dk, dk, 1, a.k + head_at, dk, a.length, dk, s, a.length);
    for (int64_t j = 0; j < a.length; ++j) s[j] *= a.scale;
    softmax_in_place(s, a.length);
    b.weighted(s, a.length, 1, a.v + head_at, dk, a.length, dk, a.out + row * a.ld_out + h * dk, a.ld_out);
  });
  return kelvo::ok_status();
}

namespace {

// Sums in four interleaved partial sums (column c into c % 4), added in order at the end, so the
// double additions are not one dependent chain.
void norm_row(const float* xr, int64_t width, const float* w, const float* b, float eps, float* o) {
  double part[4] = {0.0, 0.0, 0.0, 0.0};
  for (int64_t c = 0; c < width; ++c) part[c % 4] += xr[c];
  const double mean = ((part[0] + part[1]) + (part[2] + part[3])) / static_cast<double>(width);
  double sq_part[4] = {0.0, 0.0, 0.0, 0.0};
  for (int64_t c = 0; c < width; ++c) {
    const double dv = xr[c] - mean;
    sq_part[c % 4] += dv * dv;
  }
  const double sq = (sq_part[0] + sq_part[1]) + (sq_part[2] + sq_part[3]);
  const float inv = static_cast<float>(1.0 / std::sqrt(sq / static_cast<double>(width) + eps));
  const float m = static_cast<float>(mean);
  for (int64_t c = 0; c < width; ++c) o[c] = (xr[c] - m) * inv * w[c] + b[c];
}

}  // namespace

void layer_norm_rows(const float* x, int64_t ldx, int64_t rows, int64_t width, const float* w, const float* b,
                     float eps, float* out, int64_t ldo, int n_threads) {
  const int threads = threads_for(4 * rows * width, n_threads);
  run_tasks(rows, threads, [&](int64_t r) { norm_row(x + r * ldx, width, w, b, eps, out + r * ldo); });
}

void residual_layer_norm(float* x, int64_t ldx, const float* y, int64_t ld_y, int64_t rows, int64_t width,
                         const float* bias, float factor, const float* w, const float* b, float eps, float* out,
                         int64_t ldo, int n_threads) {
  const int threads = threads_for(5 * rows * width, n_threads);
  run_tasks(rows, threads, [&](int64_t r) {
    float* xr = x + r * ldx;
    const float* yr = y + r * ld_y;
    if (bias != nullptr) {
      for (int64_t c = 0; c < width; ++c) xr[c] += factor * (yr[c] + bias[c]);
    } else {
      for (int64_t c = 0; c < width; ++c) xr[c] += factor * yr[c];
    }
    norm_row(xr, width, w, b, eps, out + r * ldo);
  });
}

namespace {

// Rows per element-wise task: a few thousand elements at the encoder's widths.
constexpr int64_t kElementRows = 4;

}  // namespace

Status conv_module_middle(const ConvModuleArgs& a, int n_threads) {
  if (a.y == nullptr || a.dw_weight == nullptr || a.dw_bias == nullptr || a.bn_scale == nullptr ||
      a.bn_shift == nullptr || a.out == nullptr || a.t < 1 || a.width < 1 || a.kernel < 1 || a.kernel % 2 == 0 ||
      (a.ld_out != 0 && a.ld_out < a.width)) {
    return Error::msg("conv_module params");
  }
  const int64_t ld_out = a.ld_out != 0 ? a.ld_out : a.width;
  const int64_t t = a.t, w = a.width, k = a.kernel, pad = (k - 1) / 2;
  // The caller's buffer (2 MB for a 35 s chunk, once per layer: not worth fresh pages each time);
  // the tasks reach it through this pointer.
  thread_local std::vector<float> glu_buffer;
  float* const glu = scratch(glu_buffer, static_cast<size_t>(t * w));
  const int64_t tasks = (t + kElementRows - 1) / kElementRows;
  const int threads = threads_for(8 * t * w * k / 4, n_threads);
  run_tasks(tasks, threads, [&](int64_t task) {
    for (int64_t i = task * kElementRows; i < std::min(t, (task + 1) * kElementRows); ++i) {
      const float* yi = a.y + i * 2 * w;
      activations().gated(yi, yi + w, glu + i * w, w);
    }
  });
  run_tasks(tasks, threads, [&](int64_t task) {
    thread_local std::vector<float> buffer;
    float* acc = scratch(buffer, static_cast<size_t>(w));
    for (int64_t i = task * kElementRows; i < std::min(t, (task + 1) * kElementRows); ++i) {
      std::fill(acc, acc + w, 0.0f);
      for (int64_t tap = 0; tap < k; ++tap) {
        const int64_t src = i + tap - pad;
        if (src < 0 || src >= t) continue;
        const float* g = glu + src * w;
        for (int64_t c = 0; c < w; ++c) acc[c] += g[c] * a.dw_weight[c * k + tap];
      }
      float* o = a.out + i * ld_out;
      for (int64_t c = 0; c < w; ++c) o[c] = (acc[c] + a.dw_bias[c]) * a.bn_scale[c] + a.bn_shift[c];
      activations().silu_bias(o, nullptr, w);
    }
  });
  return kelvo::ok_status();
}

Status subsample_conv(const SubsampleConvArgs& a, int n_threads) {
  if (a.in == nullptr || a.weight == nullptr || a.bias == nullptr || a.out == nullptr || a.rows < 1 ||
      a.cols < 1 || a.channels < 1 || a.kernel < 1 || a.kernel % 2 == 0 ||
      (a.in_channels != 1 && a.in_channels != a.channels) || a.rows + a.kernel < 2 * ((a.kernel - 1) / 2) ||
      subsample_conv_out(a.rows, a.kernel) < 1 || subsample_conv_out(a.cols, a.kernel) < 1) {
    return Error::msg("subsample_conv params");
  }
  const int64_t k = a.kernel, pad = (k - 1) / 2, ch = a.channels, cin = a.in_channels;
  const int64_t out_rows = subsample_conv_out(a.rows, k), out_cols = subsample_conv_out(a.cols, k);
  const int64_t valid = std::clamp<int64_t>(a.valid_rows, 0, a.rows);
  // The weights tap-major, so the channel loop reads them contiguously.
  std::vector<float> taps(static_cast<size_t>(k * k * ch));
  for (int64_t c = 0; c < ch; ++c)
    for (int64_t i = 0; i < k * k; ++i) taps[i * ch + c] = a.weight[c * k * k + i];
  const int64_t row_work = out_cols * ch * k * k;
  const int threads = threads_for(out_rows * row_work, n_threads);
  refined_internal::run_tasks_giving_way(out_rows, threads, [&](int64_t t) {
    for (int64_t f = 0; f < out_cols; ++f) {
      float* o = a.out + (t * out_cols + f) * ch;
      std::fill(o, o + ch, 0.0f);
      for (int64_t i = 0; i < k; ++i) {
        const int64_t r = 2 * t + i - pad;
        if (r < 0 || r >= valid) continue;
        for (int64_t j = 0; j < k; ++j) {
          const int64_t col = 2 * f + j - pad;
          if (col < 0 || col >= a.cols) continue;
          const float* in = a.in + (r * a.cols + col) * cin;
          const float* w = taps.data() + (i * k + j) * ch;
          if (cin == 1) {
            for (int64_t c = 0; c < ch; ++c) o[c] += w[c] * in[0];
          } else {
            for (int64_t c = 0; c < ch; ++c) o[c] += w[c] * in[c];
          }
        }
      }
      for (int64_t c = 0; c < ch; ++c) o[c] = a.relu ? std::max(o[c] + a.bias[c], 0.0f) : o[c] + a.bias[c];
    }
  });
  return kelvo::ok_status();
}

void rows_apply(RowOp op, float* x, int64_t ld, int64_t rows, int64_t width, const float* bias, int n_threads) {
  const int64_t tasks = (rows + kElementRows - 1) / kElementRows;
  const int threads = threads_for(rows * width * (op == RowOp::AddBiasSilu ? 8 : 1), n_threads);
  if (op == RowOp::AddBias && bias == nullptr) return;
  run_tasks(tasks, threads, [&](int64_t task) {
    for (int64_t r = task * kElementRows; r < std::min(rows, (task + 1) * kElementRows); ++r) {
      float* xr = x + r * ld;
      switch (op) {
        case RowOp::AddBias:
          for (int64_t c = 0; c < width; ++c) xr[c] += bias[c];
          break;
        case RowOp::AddBiasSilu:
          activations().silu_bias(xr, bias, width);
          break;
        case RowOp::AddBiasRelu:
          for (int64_t c = 0; c < width; ++c) xr[c] = std::max(bias != nullptr ? xr[c] + bias[c] : xr[c], 0.0f);
          break;
      }
    }
  });
}

void rows_accumulate(float* acc, int64_t ld_acc, const float* y, int64_t ld_y, int64_t rows, int64_t width,
                     const float* bias, float factor, int n_threads) {
  const int64_t tasks = (rows + kElementRows - 1) / kElementRows;
  const int threads = threads_for(rows * width, n_threads);
  run_tasks(tasks, threads, [&](int64_t task) {
    for (int64_t r = task * kElementRows; r < std::min(rows, (task + 1) * kElementRows); ++r) {
      float* ar = acc + r * ld_acc;
      const float* yr = y + r * ld_y;
      for (int64_t c = 0; c < width; ++c) {
        const float v = bias != nullptr ? yr[c] + bias[c] : yr[c];
        ar[c] += factor * v;
      }
    }
  });
}

}  // namespace kelvo_mlx_sys
