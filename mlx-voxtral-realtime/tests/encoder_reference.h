// A plain-loop reference of the draft model's audio encoder in double precision, written from
// the network's description: the weights are dequantised on the host (value = scale * code +
// bias per group of the 4-bit affine format), nothing of MLX or our kernels computes here.
//
// Streaming with a window of W stem frames is sliding-window causal attention over the whole
// stream, so one function serves both encoders: `window` 0 means unbounded (the whole-input
// encoder), and trailing rows that do not fill a group of four are dropped.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "kelvo_mlx/array.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"

namespace draft_test {

// Turns mel frames into audio-embedding rows one value at a time, so that another encoder's output
// can be compared against it. encode runs two causal convolutions, feeds the resulting rows
// through 32 transformer layers in turn, normalises them, and projects groups of four consecutive
// rows to one output row each. Weights are fetched by name from the borrowed runtime when a stage
// needs them, so the runtime must outlive this object. Expanded 4-bit matrices stay in a map
// shared by later layers and calls, while unquantised tensors are read again each time.
class ReferenceEncoder {
 public:
  using Vec = std::vector<double>;
  struct Dense {
    int rows = 0, cols = 0;
    Vec v;  // row-major [rows, cols]
  };

  explicit ReferenceEncoder(mlx_voxtral_realtime::darsk_backend::MlxRealtimeRuntime& rt) : rt_(rt) {}

  // mel: frame-major [frames, bins]. Returns the audio-embedding rows.
  std::vector<Vec> encode(const std::vector<float>& mel, int frames, int bins, uint64_t window, float theta,
                          int heads) {
    const Vec w0 = plain("encoder.conv_layers_0_conv.conv.weight"), b0 = plain("encoder.conv_layers_0_conv.conv.bias");
    const Vec w1 = plain("encoder.conv_layers_1_conv.conv.weight"), b1 = plain("encoder.conv_layers_1_conv.conv.bias");
    // The bias lengths give the output widths of the two convolutions, which the flat weight
    // indexing below depends on.
    const int e = static_cast<int>(b0.size()), d = static_cast<int>(b1.size());
    // Stem: two zero frames before the first convolution, one before the second (stride 2).
    std::vector<Vec> y1(frames, Vec(e));
    // Shifting by two makes output t see mel frames t-2 to t only: at t = 0 the kernel reads zero,
    // zero, frame 0.
    auto in1 = [&](int t, int c) { return t < 2 ? 0.0 : double{mel[static_cast<size_t>(t - 2) * bins + c]}; };
    for (int t = 0; t < frames; ++t) {
      for (int o = 0; o < e; ++o) {
        double acc = b0[o];
        for (int k = 0; k < 3; ++k)
          for (int c = 0; c < bins; ++c) acc += w0[(static_cast<size_t>(o) * 3 + k) * bins + c] * in1(t + k, c);
        y1[t][o] = gelu(acc);
      }
    }
    // Output t reads first-stage rows 2t-1, 2t and 2t+1, so an odd last frame has no effect: 5
    // frames give 2 rows, reading up to row 3.
    const int stem = frames / 2;
    std::vector<Vec> h(stem, Vec(d));
    auto in2 = [&](int t, int c) { return t < 1 ? 0.0 : y1[t - 1][c]; };
    for (int t = 0; t < stem; ++t) {
      for (int o = 0; o < d; ++o) {
        double acc = b1[o];
        for (int k = 0; k < 3; ++k)
          for (int c = 0; c < e; ++c) acc += w1[(static_cast<size_t>(o) * 3 + k) * e + c] * in2(2 * t + k, c);
        h[t][o] = gelu(acc);
      }
    }
    for (int l = 0; l < 32; ++l) h = layer(l, h, window, theta, heads);
    const Vec norm = plain("encoder.transformer_norm.weight");
    for (auto& row : h) row = rms_norm(row, norm);
    const int groups = stem / 4;
    const Dense p0 = dequant("encoder.audio_language_projection_0"), p2 = dequant("encoder.audio_language_projection_2");
    std::vector<Vec> out;
    for (int g = 0; g < groups; ++g) {
      Vec grouped;
      // The four rows are joined in time order into one vector of 4 * d values, the input width
      // the first projection must have.
      for (int j = 0; j < 4; ++j) grouped.insert(grouped.end(), h[4 * g + j].begin(), h[4 * g + j].end());
      Vec a = matvec(p0, grouped);
      for (double& x : a) x = gelu(x);
      out.push_back(matvec(p2, a));
    }
    return out;
  }

 private:
  static double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
  static double silu(double x) { return x / (1.0 + std::exp(-x)); }

  static Vec rms_norm(const Vec& x, const Vec& w) {
    double ss = 0;
    for (double v : x) ss += v * v;
    // The 1e-5 inside the root keeps an all-zero row finite.
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + 1e-5);
    Vec out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * inv * w[i];
    return out;
  }

  // x must hold at least m.cols values; the length is not checked here.
  static Vec matvec(const Dense& m, const Vec& x) {
    Vec out(m.rows);
    for (int r = 0; r < m.rows; ++r) {
      double acc = 0;
      for (int c = 0; c < m.cols; ++c) acc += m.v[static_cast<size_t>(r) * m.cols + c] * x[c];
      out[r] = acc;
    }
    return out;
  }

  Vec plus_bias(Vec x, const std::string& name) {
    // A layer may lack this bias, in which case the vector passes through unchanged.
    if (!rt_.weights->get(name)->has_value()) return x;
    const Vec b = plain(name);
    for (size_t i = 0; i < x.size(); ++i) x[i] += b[i];
    return x;
  }

  // Traditional rotary pairs (2i, 2i + 1) of each head.
  static void rope(Vec& x, int heads, int hd, uint64_t pos, float theta) {
    for (int h = 0; h < heads; ++h) {
      for (int i = 0; i < hd / 2; ++i) {
        // With hd = 4 and theta = 10000, pair 0 turns by 1 radian per position and pair 1 by 0.01,
        // so position 3 gives angles 3 and 0.03.
        const double freq = std::pow(static_cast<double>(theta), -2.0 * i / hd);
        const double a = static_cast<double>(pos) * freq;
        double& x0 = x[h * hd + 2 * i];
        double& x1 = x[h * hd + 2 * i + 1];
        // x0 and x1 refer into x, so both results are computed before either is stored; otherwise
        // the second would use an already rotated value.
        const double r0 = x0 * std::cos(a) - x1 * std::sin(a);
        const double r1 = x0 * std::sin(a) + x1 * std::cos(a);
        x0 = r0;
        x1 = r1;
      }
    }
  }

  std::vector<Vec> layer(int l, const std::vector<Vec>& h, uint64_t window, float theta, int heads) {
    const std::string p = "encoder.transformer_layers." + std::to_string(l) + ".";
    const Vec an = plain(p + "attention_norm.weight"), fn = plain(p + "ffn_norm.weight");
    const Dense wq = dequant(p + "attention.wq"), wk = dequant(p + "attention.wk"), wv = dequant(p + "attention.wv");
    const Dense wo = dequant(p + "attention.wo"), w1 = dequant(p + "feed_forward_w1"), w3 = dequant(p + "feed_forward_w3");
    const Dense w2 = dequant(p + "feed_forward_w2");
    const int t = static_cast<int>(h.size());
    // The head width comes from the query matrix, and the key matrix then tells how many key/value
    // heads there are, which may be fewer than the query heads.
    const int hd = wq.rows / heads, kv_heads = wk.rows / hd;
    std::vector<Vec> q(t), k(t), v(t);
    for (int i = 0; i < t; ++i) {
      const Vec x = rms_norm(h[i], an);
      q[i] = plus_bias(matvec(wq, x), p + "attention.wq.bias");
      k[i] = plus_bias(matvec(wk, x), p + "attention.wk.bias");
      v[i] = plus_bias(matvec(wv, x), p + "attention.wv.bias");
      // Positions count from the start of the whole input, not from the start of the window.
      rope(q[i], heads, hd, static_cast<uint64_t>(i), theta);
      rope(k[i], kv_heads, hd, static_cast<uint64_t>(i), theta);
    }
    std::vector<Vec> out(t);
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    for (int i = 0; i < t; ++i) {
      Vec att(static_cast<size_t>(heads) * hd, 0.0);
      // The window includes the row itself: with window 4, row 10 attends to rows 7 to 10, and row
      // 2 to rows 0 to 2. The signed casts let the difference go below zero before it is clamped.
      const int first = window == 0 ? 0 : std::max<int64_t>(0, static_cast<int64_t>(i) - static_cast<int64_t>(window) + 1);
      for (int hh = 0; hh < heads; ++hh) {
        // Neighbouring query heads share a key/value head: with 8 and 2, heads 0 to 3 use 0 and
        // heads 4 to 7 use 1. This needs heads to be a multiple of kv_heads.
        const int kvh = hh / (heads / kv_heads);
        std::vector<double> scores;
        double best = -1e300;
        for (int j = first; j <= i; ++j) {
          double s = 0;
          for (int c = 0; c < hd; ++c) s += q[i][hh * hd + c] * k[j][kvh * hd + c];
          scores.push_back(s * scale);
          best = std::max(best, s * scale);
        }
        double sum = 0;
        // Each score is replaced by its exponential while being summed. Subtracting the largest
        // first makes the top term 1, so nothing overflows and the sum is never zero.
        for (double& s : scores) sum += (s = std::exp(s - best));
        for (int j = first; j <= i; ++j)
          for (int c = 0; c < hd; ++c) att[hh * hd + c] += scores[j - first] / sum * v[j][kvh * hd + c];
      }
      const Vec o = plus_bias(matvec(wo, att), p + "attention.wo.bias");
      Vec h1 = h[i];
      for (size_t c = 0; c < h1.size(); ++c) h1[c] += o[c];
      // The second norm is taken after the attention output has been added to the row, so the
      // feed-forward part depends on that sum.
      const Vec x2 = rms_norm(h1, fn);
      const Vec a = matvec(w1, x2), b = matvec(w3, x2);
      Vec g(a.size());
      // The w1 branch, passed through silu, gates the w3 branch value by value before w2 projects
      // back to the row width.
      for (size_t c = 0; c < g.size(); ++c) g[c] = silu(a[c]) * b[c];
      const Vec f = plus_bias(matvec(w2, g), p + "feed_forward_w2.bias");
      for (size_t c = 0; c < h1.size(); ++c) h1[c] += f[c];
      out[i] = std::move(h1);
    }
    return out;
  }

  Vec plain(const std::string& name) {
    auto a = rt_.load_array(name);
    auto f = a->astype(kelvo_mlx::DType::Float32, mlx_voxtral_realtime::darsk_backend::draft_stream());
    // Callers index the result as a flat row-major vector, hence the contiguous step before the
    // values are copied out.
    auto c = f->contiguous(false, mlx_voxtral_realtime::darsk_backend::draft_stream());
    auto v = c->to_vec_f32();
    return Vec(v->begin(), v->end());
  }

  Dense dequant(const std::string& name) {
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    auto w = rt_.load_array(name + ".weight");
    auto words = w->to_vec_i32();
    const Vec scales = plain(name + ".scales"), biases = plain(name + ".biases");
    const auto shape = w->shape();
    // Each 32-bit word packs eight codes, so the matrix has eight times as many columns as the
    // stored weight.
    Dense m{shape[0], shape[1] * 8, Vec(static_cast<size_t>(shape[0]) * shape[1] * 8)};
    const int groups = static_cast<int>(scales.size()) / m.rows;
    const int group = m.cols / groups;
    for (int r = 0; r < m.rows; ++r) {
      for (int c = 0; c < m.cols; ++c) {
        const auto word = static_cast<uint32_t>((*words)[static_cast<size_t>(r) * shape[1] + c / 8]);
        // The lowest four bits hold the first column: column 13 is in word 1, shifted right by 20.
        const double code = (word >> (4 * (c % 8))) & 0xF;
        // Each row has its own groups: with 128 columns in 2 groups of 64, row 3, column 70 uses
        // scale and bias 3 * 2 + 1 = 7.
        const size_t g = static_cast<size_t>(r) * groups + c / group;
        m.v[static_cast<size_t>(r) * m.cols + c] = scales[g] * code + biases[g];
      }
    }
    return cache_.emplace(name, std::move(m)).first->second;
  }

  mlx_voxtral_realtime::darsk_backend::MlxRealtimeRuntime& rt_;
  // Keyed by the name without its suffix and never cleared, so weights changed in the runtime
  // after first use are not picked up.
  std::map<std::string, Dense> cache_;
};

}  // namespace draft_test
