// The encoder and decoder against a plain-loop double-precision reference on random tiny models
// (dense and 6-bit): masked subsampling, relative-position attention with its shift, the
// convolution module, and the decoder's cached self-attention, cross-attention and head.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "kelvo_mlx_cohere/config.h"
#include "kelvo_mlx_cohere/decoder.h"
#include "kelvo_mlx_cohere/encoder.h"
#include "kelvo_mlx_cohere/mlx_weights.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/refined_primitives.h"
#include "test_dir.h"

namespace kelvo_mlx_cohere {
namespace {

namespace mx = mlx::core;
using Vec = std::vector<double>;

// A row-major matrix of doubles.
struct Mat {
  // Whoever builds a Mat must size v to rows * cols, because at() does no bounds check. The row is
  // widened to size_t before the multiplication so that a large matrix cannot overflow int.
  int rows = 0, cols = 0;
  Vec v;
  double at(int r, int c) const { return v[static_cast<size_t>(r) * cols + c]; }
  double& at(int r, int c) { return v[static_cast<size_t>(r) * cols + c]; }
};

// MLX arrays are lazy and may be strided views. contiguous() lays the elements out in row-major
// order, and eval() must run before data() can be read.
Vec as_doubles(const mx::array& a) {
  auto f = mx::astype(mx::contiguous(a), mx::float32);
  mx::eval(f);
  return Vec(f.data<float>(), f.data<float>() + f.size());
}

// Weights read back as doubles, 6-bit matrices through MLX's own dequantize.
class Reader {
 public:
  // Keeps a reference, so the weights must outlive the Reader.
  explicit Reader(const weights::MlxWeights& w) : w_(w) {}
  // Dereferences the lookup unchecked, so the name must exist. Callers that are unsure ask
  // tensor_exists first, which consults the catalog alone.
  Vec tensor(const std::string& name) const { return as_doubles((*w_.get(name))->raw()); }
  bool tensor_exists(const std::string& name) const { return w_.catalog().tensor(name) != nullptr; }
  // w is [outputs, inputs]; b stays empty when the layer has no bias, and apply() then starts its
  // sums from zero.
  struct Lin {
    Mat w;
    Vec b;
  };
  Lin linear(const std::string& prefix) const {
    Lin l;
    const auto* info = w_.catalog().tensor(prefix + ".weight");
    mx::array dense = (*w_.get(prefix + ".weight"))->raw();
    // A U32 weight holds packed 6-bit codes and is expanded with its scales and biases, in groups
    // of 64. Any other dtype is taken as a plain matrix. The ".biases" are the quantization
    // offsets, not the layer's own ".bias" read below.
    if (info->dtype == DType::U32) {
      dense =
          mx::dequantize(dense, (*w_.get(prefix + ".scales"))->raw(), (*w_.get(prefix + ".biases"))->raw(),
                         64, 6, "affine", std::nullopt, mx::float32);
    }
    l.w.rows = dense.shape(0);
    // Columns come from the element count, so trailing dimensions are folded into one.
    l.w.cols = static_cast<int>(dense.size() / dense.shape(0));
    l.w.v = as_doubles(dense);
    if (w_.catalog().tensor(prefix + ".bias") != nullptr) l.b = tensor(prefix + ".bias");
    return l;
  }

 private:
  const weights::MlxWeights& w_;
};

// Each row of x is one time step: y[t, o] = b[o] + sum over i of x[t, i] * w[o, i]. x.cols must
// equal the weight's column count.
Mat apply(const Reader::Lin& l, const Mat& x) {
  Mat y{x.rows, l.w.rows, Vec(static_cast<size_t>(x.rows) * l.w.rows)};
  for (int t = 0; t < x.rows; ++t) {
    for (int o = 0; o < l.w.rows; ++o) {
      double s = l.b.empty() ? 0.0 : l.b[o];
      for (int i = 0; i < x.cols; ++i) s += x.at(t, i) * l.w.at(o, i);
      y.at(t, o) = s;
    }
  }
  return y;
}

// Normalizes each row on its own, with the variance divided by cols (not cols - 1) and 1e-5 added
// inside the square root, so a constant row gives b instead of a division by zero.
Mat layer_norm(const Mat& x, const Vec& w, const Vec& b) {
  Mat y = x;
  for (int t = 0; t < x.rows; ++t) {
    double mean = 0, var = 0;
    for (int i = 0; i < x.cols; ++i) mean += x.at(t, i);
    mean /= x.cols;
    for (int i = 0; i < x.cols; ++i) var += (x.at(t, i) - mean) * (x.at(t, i) - mean);
    var /= x.cols;
    for (int i = 0; i < x.cols; ++i) y.at(t, i) = (x.at(t, i) - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
  }
  return y;
}

// Serves both as the gate of the convolution module and, as v * sigmoid(v), as the SiLU
// activation.
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Residual addition. The factor is 0.5 for the encoder's feed-forward halves and 1 elsewhere; y
// must have the shape of x.
void add_into(Mat& x, const Mat& y, double factor) {
  for (size_t i = 0; i < x.v.size(); ++i) x.v[i] += factor * y.v[i];
}

// softmax(scores) · values for one head; scores [Tq, Tk].
Mat attend(const Mat& scores, const Mat& values, int head, int dk) {
  Mat out{scores.rows, dk, Vec(static_cast<size_t>(scores.rows) * dk, 0.0)};
  for (int i = 0; i < scores.rows; ++i) {
    // Subtracting the row's maximum before exp makes the largest term exactly 1, so nothing
    // overflows and the sum is at least 1. Scores 1000 and 999 become 1 and 0.368, giving weights
    // 0.731 and 0.269.
    double mx_ = -1e300, sum = 0;
    for (int j = 0; j < scores.cols; ++j) mx_ = std::max(mx_, scores.at(i, j));
    Vec p(scores.cols);
    for (int j = 0; j < scores.cols; ++j) sum += p[j] = std::exp(scores.at(i, j) - mx_);
    for (int j = 0; j < scores.cols; ++j) {
      // values holds the heads side by side, so this head reads columns head * dk up to head * dk
      // + dk - 1, while the result is just dk wide.
      for (int d = 0; d < dk; ++d) out.at(i, d) += p[j] / sum * values.at(j, head * dk + d);
    }
  }
  return out;
}

struct ReferenceEncoder {
  // Held by reference, so the Reader must outlive this struct. d must be a multiple of heads,
  // since each head takes d / heads columns.
  const Reader& r;
  int d, heads;

  // x [H, W, C] channels-last, conv2d weight [O, K, K, C/groups].
  struct Image {
    int h, w, c;
    Vec v;
    double& at(int y, int x, int ch) { return v[(static_cast<size_t>(y) * w + x) * c + ch]; }
    // Reads outside the image return 0, which is how conv2d gets its zero padding without building
    // a padded copy.
    double get(int y, int x, int ch) const {
      if (y < 0 || y >= h || x < 0 || x >= w) return 0.0;
      return v[(static_cast<size_t>(y) * w + x) * c + ch];
    }
  };

  Image conv2d(const Image& in, const std::string& prefix, int stride, int pad, int groups) const {
    const Vec wt = r.tensor(prefix + ".weight");
    const Vec b = r.tensor(prefix + ".bias");
    const int o_ch = static_cast<int>(b.size());
    // The kernel is square and its side is recovered from the weight's size, O * K * K * (C /
    // groups). With 256 outputs, one input channel per group and 2304 weights, 2304 / 256 / 1 = 9,
    // so k = 3.
    const int k = static_cast<int>(std::lround(std::sqrt(double(wt.size()) / o_ch / (in.c / groups))));
    const int cin = in.c / groups, cout = o_ch / groups;
    // Usual convolution size, rounded down: 100 rows with k = 3, padding 1 and stride 2 give (100
    // + 2 - 3) / 2 + 1 = 50.
    Image out{(in.h + 2 * pad - k) / stride + 1, (in.w + 2 * pad - k) / stride + 1, o_ch, {}};
    out.v.assign(static_cast<size_t>(out.h) * out.w * o_ch, 0.0);
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x)
        for (int o = 0; o < o_ch; ++o) {
          // Output o sees just the input channels of its own group. With groups = 1, cout is o_ch
          // and g is 0; in a depthwise layer with as many outputs as groups, cout is 1 and g is o.
          const int g = o / cout;
          double s = b[o];
          for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx)
              for (int i = 0; i < cin; ++i) {
                s += wt[((static_cast<size_t>(o) * k + ky) * k + kx) * cin + i] *
                     in.get(y * stride + ky - pad, x * stride + kx - pad, g * cin + i);
              }
          out.at(y, x, o) = s;
        }
    return out;
  }

  // Runs subsampling, projection, position table and the conformer layers. features holds frames *
  // 128 values, of which the first valid rows count; length returns how many encoder rows they
  // become.
  Mat forward(const std::vector<float>& features, int frames, size_t valid, size_t& length) const {
    Image x{frames, 128, 1, Vec(features.begin(), features.end())};
    const int strides[5] = {2, 2, 1, 2, 1}, groups[5] = {1, 256, 1, 256, 1}, pads[5] = {1, 1, 0, 1, 0};
    // The numbers in the weight names skip 1 and 4, and those gaps are where the loop below
    // applies a ReLU.
    const int index[5] = {0, 2, 3, 5, 6};
    length = valid;
    for (int e = 0; e < 5; ++e) {
      // Rows past the current length are cleared before each convolution, not just once: a kernel
      // reaching over the border makes them nonzero again, and the next layer would mix that back
      // into valid rows.
      for (int t = static_cast<int>(length); t < x.h; ++t)
        for (int f = 0; f < x.w; ++f)
          for (int c = 0; c < x.c; ++c) x.at(t, f, c) = 0.0;
      x = conv2d(x, "encoder.pre_encode.conv." + std::to_string(index[e]), strides[e], pads[e], groups[e]);
      // Halves rounding up, matching a stride-2 convolution: 83 -> 42 -> 21 -> 11. The stride-1
      // layers leave the length alone.
      if (strides[e] == 2) length -= length / 2;
      // The ReLU follows the first convolution and the two pointwise ones; the depthwise layers (e
      // = 1 and 3) feed their pointwise partner directly.
      if (e == 0 || e == 2 || e == 4)
        for (double& v : x.v) v = std::max(v, 0.0);
    }
    // Only the valid rows are copied, so the layers that follow need no mask.
    Mat flat{static_cast<int>(length), x.c * x.w, {}};
    flat.v.resize(static_cast<size_t>(flat.rows) * flat.cols);
    // Each row is flattened channel by channel, with frequency running fastest, although x stores
    // channels last. The projection weights depend on this order.
    for (int t = 0; t < flat.rows; ++t)
      for (int c = 0; c < x.c; ++c)
        for (int f = 0; f < x.w; ++f) flat.at(t, c * x.w + f) = x.at(t, f, c);
    Mat h = apply(r.linear("encoder.pre_encode.out"), flat);
    // One row per relative offset, from L - 1 in row 0 through 0 in row L - 1 down to -(L - 1).
    // For L = 11 that is 21 rows, +10 to -10. Sines sit in even columns and cosines in odd ones,
    // so d must be even.
    const int L = h.rows, P = 2 * L - 1;
    Mat pos{P, d, Vec(static_cast<size_t>(P) * d)};
    for (int row = 0; row < P; ++row)
      for (int j = 0; j < d / 2; ++j) {
        const double angle = (L - 1 - row) * std::exp(-std::log(10000.0) / d * 2 * j);
        pos.at(row, 2 * j) = std::sin(angle);
        pos.at(row, 2 * j + 1) = std::cos(angle);
      }
    // The layer count comes from the weights, not the config: the loop ends at the first index
    // that has no norm_out weight.
    for (int layer = 0;; ++layer) {
      const std::string p = "encoder.layers." + std::to_string(layer);
      if (r.tensor_exists(p + ".norm_out.weight") == false) break;
      h = block(h, pos, p);
    }
    return h;
  }

  // Returns the branch alone; block() normalizes the input and adds half of the result to the
  // residual.
  Mat ff(const Mat& x, const std::string& p) const {
    Mat y = apply(r.linear(p + ".linear1"), x);
    for (double& v : y.v) v = v * sigmoid(v);
    return apply(r.linear(p + ".linear2"), y);
  }

  Mat norm(const Mat& x, const std::string& p) const {
    return layer_norm(x, r.tensor(p + ".weight"), r.tensor(p + ".bias"));
  }

  // x is taken by value and serves as the running residual. The order is half feed-forward,
  // self-attention, convolution, half feed-forward, then a final norm over the sum.
  Mat block(Mat x, const Mat& pos, const std::string& p) const {
    add_into(x, ff(norm(x, p + ".norm_feed_forward1"), p + ".feed_forward1"), 0.5);
    {
      const Mat h = norm(x, p + ".norm_self_att");
      const std::string a = p + ".self_attn";
      const Mat q = apply(r.linear(a + ".linear_q"), h), k = apply(r.linear(a + ".linear_k"), h),
                v = apply(r.linear(a + ".linear_v"), h), pp = apply(r.linear(a + ".linear_pos"), pos);
      // Both bias tensors are read as flat arrays of heads * dk values, so head hh starts at hh *
      // dk just like the projected columns.
      const Vec u = r.tensor(a + ".pos_bias_u"), vb = r.tensor(a + ".pos_bias_v");
      const int T = x.rows, dk = d / heads;
      const double scale = 1.0 / std::sqrt(double(dk));
      Mat merged{T, d, Vec(static_cast<size_t>(T) * d)};
      for (int hh = 0; hh < heads; ++hh) {
        Mat scores{T, T, Vec(static_cast<size_t>(T) * T)};
        for (int i = 0; i < T; ++i)
          for (int j = 0; j < T; ++j) {
            // Picks the position row for offset i - j directly, in place of a pad-and-reshape
            // shift. With T = 11, i = 3 and j = 5 it is row 12, whose offset is 10 - 12 = -2.
            const int rel = T - 1 - i + j;
            double ac = 0, bd = 0;
            for (int c = 0; c < dk; ++c) {
              // ac compares content with the key and bd with the relative position; each adds its
              // own learned bias to the query, and the scale applies to their sum.
              ac += (q.at(i, hh * dk + c) + u[hh * dk + c]) * k.at(j, hh * dk + c);
              bd += (q.at(i, hh * dk + c) + vb[hh * dk + c]) * pp.at(rel, hh * dk + c);
            }
            scores.at(i, j) = (ac + bd) * scale;
          }
        const Mat o = attend(scores, v, hh, dk);
        for (int i = 0; i < T; ++i)
          for (int c = 0; c < dk; ++c) merged.at(i, hh * dk + c) = o.at(i, c);
      }
      add_into(x, apply(r.linear(a + ".linear_out"), merged), 1.0);
    }
    {
      const Mat h = norm(x, p + ".norm_conv");
      const std::string c = p + ".conv.";
      // A convolution of kernel size 1 is a matrix product per frame, so its weight is reshaped to
      // [outputs, inputs] for apply(). The output count is taken from the bias length.
      auto pointwise = [&](const std::string& name) {
        Reader::Lin l;
        const Vec w = r.tensor(c + name + ".weight");
        l.b = r.tensor(c + name + ".bias");
        l.w = Mat{static_cast<int>(l.b.size()), static_cast<int>(w.size() / l.b.size()), w};
        return l;
      };
      const Mat y = apply(pointwise("pointwise_conv1"), h);
      const int T = x.rows;
      Mat g{T, d, Vec(static_cast<size_t>(T) * d)};
      // Gated linear unit: pointwise_conv1 yields 2 * d columns, the first d being values and the
      // last d their gates.
      for (int t = 0; t < T; ++t)
        for (int i = 0; i < d; ++i) g.at(t, i) = y.at(t, i) * sigmoid(y.at(t, d + i));
      const Vec dw = r.tensor(c + "depthwise_conv.weight"), dwb = r.tensor(c + "depthwise_conv.bias");
      const Vec bw = r.tensor(c + "batch_norm.weight"), bb = r.tensor(c + "batch_norm.bias"),
                bm = r.tensor(c + "batch_norm.running_mean"), bv = r.tensor(c + "batch_norm.running_var");
      // The depthwise weight is [d, K] once flattened. With an odd K the window is centred and the
      // length is kept: K = 9 gives pad = 4, so frame t sees t - 4 to t + 4.
      const int K = static_cast<int>(dw.size() / d), pad = (K - 1) / 2;
      Mat z{T, d, Vec(static_cast<size_t>(T) * d)};
      for (int t = 0; t < T; ++t)
        for (int i = 0; i < d; ++i) {
          double s = dwb[i];
          for (int kk = 0; kk < K; ++kk) {
            const int src = t + kk - pad;
            // Neighbours before the first or after the last valid frame count as zero. Filler
            // frames were already dropped from x.
            if (src >= 0 && src < T) s += dw[static_cast<size_t>(i) * K + kk] * g.at(src, i);
          }
          // Batch norm in inference form: the stored running mean and variance are used, never
          // statistics of the current input. SiLU follows.
          s = (s - bm[i]) / std::sqrt(bv[i] + 1e-5) * bw[i] + bb[i];
          z.at(t, i) = s * sigmoid(s);
        }
      add_into(x, apply(pointwise("pointwise_conv2"), z), 1.0);
    }
    add_into(x, ff(norm(x, p + ".norm_feed_forward2"), p + ".feed_forward2"), 0.5);
    return norm(x, p + ".norm_out");
  }
};

// Largest absolute error divided by the largest reference magnitude, so entries near zero do not
// inflate it: an error of 0.002 where the reference peaks at 4 gives 5e-4. The 1e-6 floor avoids
// dividing by zero. ours must hold at least ref.size() values.
double worst_relative(const std::vector<float>& ours, const Vec& ref) {
  double scale = 1e-6, worst = 0;
  for (double v : ref) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - ref[i]));
  return worst / scale;
}

struct Model {
  // Declared first, hence destroyed last, after the weights that were loaded from beneath it.
  refined_test::TempDir dir;
  kelvo_testsupport::TinyRefinedModelInfo info;
  std::optional<weights::MlxWeights> w;
  std::optional<config::ModelConfig> config;
};

// Writes a tiny model into a temporary directory and loads it back. The checks are EXPECT because
// gtest's ASSERT macros need a function returning void.
std::unique_ptr<Model> load_model(bool dense, uint64_t seed) {
  auto m = std::make_unique<Model>();
  kelvo_testsupport::TinyRefinedModelOptions o;
  o.dense = dense;
  o.seed = seed;
  o.aligned = true;
  auto info = kelvo_testsupport::write_tiny_refined_model(m->dir.path() / "model", o);
  EXPECT_TRUE(info.ok());
  m->info = *info;
  EXPECT_TRUE(stream::init_mlx(false).ok());
  auto w = weights::MlxWeights::load(info->weights_path);
  EXPECT_TRUE(w.ok()) << w.error().to_string();
  m->w.emplace(std::move(*w));
  auto c = config::ModelConfig::load(info->dir);
  EXPECT_TRUE(c.ok());
  m->config.emplace(*c);
  return m;
}

// Each case runs on the native layer path (the default) and on the MLX graph path.
struct ReferenceCase {
  // dense = false selects 6-bit weights; graph = true sets both native-path variables to "0" for
  // the test.
  bool dense;
  bool graph;
};

class RefinedModelReference : public ::testing::TestWithParam<ReferenceCase> {
 protected:
  // Runs before the test body, so the variables are in place when the encoder or decoder is
  // loaded. TearDown removes them so that later tests in the same process start from the default
  // path.
  void SetUp() override {
    if (GetParam().graph) {
      ::setenv("KELVO_COHERE_NATIVE_ENCODER", "0", 1);
      ::setenv("KELVO_COHERE_NATIVE_DECODER", "0", 1);
    }
  }
  void TearDown() override {
    ::unsetenv("KELVO_COHERE_NATIVE_ENCODER");
    ::unsetenv("KELVO_COHERE_NATIVE_DECODER");
  }
  bool dense() const { return GetParam().dense; }
  // Dense products differ from the reference by float32 rounding alone, except the graph
  // encoder's attention products, whose right-hand operands (keys, position rows, values) are
  // rounded to float16 (about 1e-4 of the largest output); the native attention keeps them in
  // float32. The 6-bit products (ours and MLX's alike) sum scale x sum(q x) + bias x sum(x) per
  // group, two terms far larger than their difference, so float32 cancellation leaves about 4e-4
  // of the largest output per product.
  double budget(bool encoder) const {
    // 3e-3 is about seven times the 4e-4 of a single 6-bit product, which leaves room for errors
    // adding up over successive products.
    if (!dense()) return 3e-3;
    return encoder && GetParam().graph ? 5e-4 : 1e-5;
  }
  // The encoder of `frames` feature rows (`valid` of them real) against the plain loops; the
  // frames past `valid` do not matter.
  void check_encoder(const Model& m, const encoder::ConformerEncoder& enc, const int frames, const size_t valid,
                     const size_t encoded) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> features(static_cast<size_t>(frames) * 128);
    for (float& v : features) v = n(rng);
    auto x = Array::from_data_f32(features, {1, frames, 128});
    ASSERT_TRUE(x.ok());
    // The counters must grow during forward(), which shows that the outputs compared below came
    // through these product primitives and not some other route.
    const uint64_t products =
        kelvo_mlx_sys::q6_affine_primitive_eval_count() + kelvo_mlx_sys::half_dense_primitive_eval_count();
    auto out = enc.forward(*x, valid);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_GT(
        kelvo_mlx_sys::q6_affine_primitive_eval_count() + kelvo_mlx_sys::half_dense_primitive_eval_count(),
        products);
    Reader r(*m.w);
    ReferenceEncoder ref{r, static_cast<int>(m.config->encoder.d_model),
                         static_cast<int>(m.config->encoder.n_heads)};
    size_t length = 0;
    const Mat hidden = ref.forward(features, frames, valid, length);
    // The reference stops at the last layer's output, so the encoder-to-decoder projection is
    // applied here before comparing.
    const Mat projected = apply(r.linear("encoder_decoder_proj"), hidden);
    ASSERT_EQ((*out)->length, length);
    EXPECT_EQ(length, encoded);
    auto ours = (*out)->encoded.to_vec_f32();
    ASSERT_TRUE(ours.ok());
    ASSERT_EQ(ours->size(), projected.v.size());
    EXPECT_LT(worst_relative(*ours, projected.v), budget(true));

    // What lies beyond the valid frames does not matter.
    for (size_t i = valid * 128; i < features.size(); ++i) features[i] = 100.0f;
    auto x2 = Array::from_data_f32(features, {1, frames, 128});
    auto out2 = enc.forward(*x2, valid);
    ASSERT_TRUE(out2.ok());
    EXPECT_EQ(*(*out2)->encoded.to_vec_f32(), *ours);
  }
};

TEST_P(RefinedModelReference, EncoderMatchesThePlainLoopsWithFillerFrames) {
  auto m = load_model(dense(), 7);
  auto enc = encoder::ConformerEncoder::load(*m->w, m->config->encoder);
  ASSERT_TRUE(enc.ok()) << enc.error().to_string();
  ASSERT_TRUE(enc->has_projection());
  // Confirms that the environment setting took effect; otherwise two parameter cases could test
  // the same path unnoticed.
  EXPECT_EQ(enc->native(), !GetParam().graph);
  // 83 -> 42 -> 21 -> 11 encoder rows take the products' matrix-vector path; 42 their blocked
  // one.
  check_encoder(*m, *enc, 100, 83, 11);
  // The second size shrinks 330 -> 165 -> 83 -> 42.
  check_encoder(*m, *enc, 340, 330, 42);
}

TEST_P(RefinedModelReference, DecoderStepsMatchThePlainLoops) {
  auto m = load_model(dense(), 11);
  auto dec = decoder::TransformerDecoder::load(*m->w, m->config->transf_decoder.config_dict);
  ASSERT_TRUE(dec.ok()) << dec.error().to_string();
  EXPECT_EQ(dec->native(), !GetParam().graph);
  // The S encoder rows are random numbers, not encoder output, so this test depends on the decoder
  // alone.
  const int hidden = dec->hidden_size(), S = 5;
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> enc(static_cast<size_t>(S) * hidden);
  for (float& v : enc) v = n(rng);
  auto encoded = Array::from_data_f32(enc, {1, S, hidden});
  auto cross = dec->precompute_cross_kv(*encoded);
  ASSERT_TRUE(cross.ok());
  auto cache = dec->new_cache(16);
  const std::vector<int32_t> tokens = {3, 17, 42, 5, 9, 0};

  Reader r(*m->w);
  const Mat enc_mat{S, hidden, Vec(enc.begin(), enc.end())};
  const int heads = static_cast<int>(m->config->transf_decoder.config_dict.num_attention_heads);
  const int dk = hidden / heads, layers = static_cast<int>(dec->num_layers());
  // Read through linear() so that a 6-bit embedding table is dequantized as well; row t is the
  // embedding of token t.
  const Vec table = r.linear("transf_decoder.embedding.token_embedding").w.v;
  // Per layer, the normed inputs of its self-attention at every position so far.
  std::vector<Mat> seen(layers, Mat{0, hidden, {}});
  auto norm = [&](const Mat& x, const std::string& p) {
    return layer_norm(x, r.tensor(p + ".weight"), r.tensor(p + ".bias"));
  };
  // Shared by self-attention and cross-attention. It needs no causal mask, because kv_in holds
  // just the positions seen so far or the encoder rows.
  auto attention = [&](const Mat& q_in, const Mat& kv_in, const std::string& a) {
    const Mat q = apply(r.linear(a + ".query_net"), q_in), k = apply(r.linear(a + ".key_net"), kv_in),
              v = apply(r.linear(a + ".value_net"), kv_in);
    Mat merged{q.rows, hidden, Vec(static_cast<size_t>(q.rows) * hidden)};
    for (int hh = 0; hh < heads; ++hh) {
      Mat scores{q.rows, k.rows, Vec(static_cast<size_t>(q.rows) * k.rows)};
      for (int i = 0; i < q.rows; ++i)
        for (int j = 0; j < k.rows; ++j) {
          double s = 0;
          for (int c = 0; c < dk; ++c) s += q.at(i, hh * dk + c) * k.at(j, hh * dk + c);
          scores.at(i, j) = s / std::sqrt(double(dk));
        }
      const Mat o = attend(scores, v, hh, dk);
      for (int i = 0; i < q.rows; ++i)
        for (int c = 0; c < dk; ++c) merged.at(i, hh * dk + c) = o.at(i, c);
    }
    return apply(r.linear(a + ".out_projection"), merged);
  };

  // Positions must run upwards from 0 without gaps, as both the decoder's cache and seen are
  // extended by one entry per step.
  for (size_t pos = 0; pos < tokens.size(); ++pos) {
    std::vector<float> logits;
    auto next = dec->step(tokens[pos], pos, cache, *cross, &logits);
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    EXPECT_EQ(cache.length, pos + 1);

    Mat x{1, hidden, Vec(hidden)};
    for (int i = 0; i < hidden; ++i) {
      // The position row is taken from the decoder itself, so the comparison covers how it is
      // combined with the embedding, not its values.
      x.v[i] = table[static_cast<size_t>(tokens[pos]) * hidden + i] + dec->position_row(pos)[i];
    }
    x = norm(x, "transf_decoder.embedding.layer_norm");
    for (int l = 0; l < layers; ++l) {
      const std::string p = "transf_decoder.decoder.layers." + std::to_string(l);
      const Mat h = norm(x, p + ".layer_norm_1");
      // The current row is appended before attending, so a token also attends to itself and
      // position 0 has one key to look at.
      seen[l].v.insert(seen[l].v.end(), h.v.begin(), h.v.end());
      seen[l].rows += 1;
      add_into(x, attention(h, seen[l], p + ".first_sub_layer"), 1.0);
      // The query is normalized, but the encoder rows go in as they are.
      add_into(x, attention(norm(x, p + ".layer_norm_2"), enc_mat, p + ".second_sub_layer"), 1.0);
      Mat f = apply(r.linear(p + ".third_sub_layer.dense_in"), norm(x, p + ".layer_norm_3"));
      for (double& v : f.v) v = std::max(v, 0.0);
      add_into(x, apply(r.linear(p + ".third_sub_layer.dense_out"), f), 1.0);
    }
    // No softmax is applied here, so step() has to hand back raw scores for the two to agree.
    const Mat ref =
        apply(r.linear("log_softmax.mlp.layer0"), norm(x, "transf_decoder.decoder.final_layer_norm"));
    ASSERT_EQ(logits.size(), ref.v.size());
    EXPECT_LT(worst_relative(logits, ref.v), budget(false)) << "position " << pos;
  }
}

INSTANTIATE_TEST_SUITE_P(RefinedModel, RefinedModelReference,
                         ::testing::Values(ReferenceCase{true, false}, ReferenceCase{false, false},
                                           ReferenceCase{true, true}, ReferenceCase{false, true}),
                         [](const auto& info) {
                           // Yields dense, q6, dense_graph and q6_graph; gtest requires these
                           // suffixes to be unique and made of letters, digits or underscores.
                           return std::string(info.param.dense ? "dense" : "q6") +
                                  (info.param.graph ? "_graph" : "");
                         });


// The 6-bit tiny model with int16 activations in its products against float32 ones and the plain
// loops: the encoder's rows (relative to the largest) on the blocked and matrix-vector paths, and
// the decoder's logits and tokens step by step.
TEST(Int16RefinedModel, EncoderRowsAndLogitsAgainstFloat32AndThePlainLoops) {
  auto m = load_model(false, 7);
  auto enc = encoder::ConformerEncoder::load(*m->w, m->config->encoder);
  ASSERT_TRUE(enc.ok()) << enc.error().to_string();
  // The activation mode is set through a free function, not on the model, so the previous value is
  // kept and put back after each use.
  const bool was = kelvo_mlx_sys::float_activations();
  for (const auto& [frames, valid] : {std::pair<int, size_t>{100, 83}, std::pair<int, size_t>{340, 330}}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> features(static_cast<size_t>(frames) * 128);
    for (float& v : features) v = n(rng);
    auto x = Array::from_data_f32(features, {1, frames, 128});
    ASSERT_TRUE(x.ok());
    // Indexed by the f32 flag: rows[0] holds the int16 run and rows[1] the float32 run. logits and
    // next below follow the same convention.
    std::vector<float> rows[2];
    for (const bool f32 : {false, true}) {
      kelvo_mlx_sys::set_float_activations(f32);
      auto out = enc->forward(*x, valid);
      ASSERT_TRUE(out.ok()) << out.error().to_string();
      rows[f32] = *(*out)->encoded.to_vec_f32();
    }
    kelvo_mlx_sys::set_float_activations(was);
    Reader r(*m->w);
    ReferenceEncoder ref{r, static_cast<int>(m->config->encoder.d_model),
                         static_cast<int>(m->config->encoder.n_heads)};
    size_t length = 0;
    const Mat projected = apply(r.linear("encoder_decoder_proj"), ref.forward(features, frames, valid, length));
    const Vec f32_rows(rows[1].begin(), rows[1].end());
    std::printf("refined encoder %d frames: int16-f64 %.2e  f32-f64 %.2e  int16-f32 %.2e (of the largest)\n",
                frames, worst_relative(rows[0], projected.v), worst_relative(rows[1], projected.v),
                worst_relative(rows[0], f32_rows));
    // int16 is held much closer to float32 (1e-4) than to the double reference, where the 3e-3
    // budget of the 6-bit cases applies.
    EXPECT_LT(worst_relative(rows[0], f32_rows), 1e-4);
    EXPECT_LT(worst_relative(rows[0], projected.v), 3e-3);
  }

  auto dec = decoder::TransformerDecoder::load(*m->w, m->config->transf_decoder.config_dict);
  ASSERT_TRUE(dec.ok()) << dec.error().to_string();
  const int hidden = dec->hidden_size(), S = 5;
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> enc_rows(static_cast<size_t>(S) * hidden);
  for (float& v : enc_rows) v = n(rng);
  auto encoded = Array::from_data_f32(enc_rows, {1, S, hidden});
  const std::vector<int32_t> tokens = {3, 17, 42, 5, 9, 0};
  std::vector<std::vector<float>> logits[2];
  std::vector<int32_t> next[2];
  for (const bool f32 : {false, true}) {
    kelvo_mlx_sys::set_float_activations(f32);
    // The cross-attention keys and values are computed anew under each mode so that their products
    // are covered too, and each run gets a fresh cache so no state carries over.
    auto cross = dec->precompute_cross_kv(*encoded);
    ASSERT_TRUE(cross.ok());
    auto cache = dec->new_cache(16);
    for (size_t pos = 0; pos < tokens.size(); ++pos) {
      std::vector<float> l;
      auto t = dec->step(tokens[pos], pos, cache, *cross, &l);
      ASSERT_TRUE(t.ok()) << t.error().to_string();
      logits[f32].push_back(l);
      // Greedy choice, the lowest index winning a tie. It is recorded but not fed back: the input
      // tokens are fixed, so both runs see the same inputs at each position.
      next[f32].push_back(static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin()));
    }
  }
  kelvo_mlx_sys::set_float_activations(was);
  double worst = 0;
  for (size_t pos = 0; pos < tokens.size(); ++pos) {
    // Keeps the worst position; each step is scaled by its own largest float32 logit.
    worst = std::max(worst, worst_relative(logits[0][pos], Vec(logits[1][pos].begin(), logits[1][pos].end())));
  }
  std::printf("refined decoder logits: int16-f32 %.2e (of the largest)\n", worst);
  EXPECT_LT(worst, 1e-4);
  // Beyond the numeric tolerance, both modes must pick the same token at each position.
  EXPECT_EQ(next[0], next[1]);
}

}  // namespace
}  // namespace kelvo_mlx_cohere
