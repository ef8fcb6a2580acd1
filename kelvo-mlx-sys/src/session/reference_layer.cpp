/*
 * Computes one decoder layer for one token at a time with plain MLX operations, taking and
 * returning host float vectors, and builds seeded random 4-bit weights to run it on. A step passes
 * the input through attention_half, then feeds that result to ffn_half. Attention appends to the
 * key and value history held in the object, so tokens must be given in order, once each.
 * Arithmetic stays in float32, and when round_to_half is set the results of the main operations
 * are rounded to float16 precision in between.
 */
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "kelvo_mlx_sys/native_session_reference.h"

namespace kelvo_mlx_sys {

namespace mx = mlx::core;

namespace {

// Rounds to the nearest float16 but keeps float32 storage. Widening back is exact, so 0.1 becomes
// 0.0999755859375 and stays there when rounded again.
mx::array half_exact(const mx::array& a, mx::Stream s) {
  return mx::astype(mx::astype(a, mx::float16, s), mx::float32, s);
}

// The copy reads a.size() consecutive floats, so a strided or transposed view is first laid out in
// row order; false rules out column-major layout. MLX is lazy, hence the eval before the pointer
// is taken.
std::vector<float> to_host(mx::array a, mx::Stream s) {
  a = mx::contiguous(mx::astype(a, mx::float32, s), false, s);
  mx::eval(a);
  const float* p = a.data<float>();
  return std::vector<float>(p, p + a.size());
}

mx::array from_host(const std::vector<float>& v) {
  return mx::array(v.begin(), mx::Shape{static_cast<int32_t>(v.size())}, mx::float32);
}

}  // namespace

// The same arguments repeat the same values with a given standard library. Values are drawn below
// hi, but rounding to half precision can land exactly on it.
std::vector<float> reference_random(size_t n, uint32_t seed, float lo, float hi,
                                    bool half_exact_values) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  if (half_exact_values) {
    mx::array a = from_host(v);
    a = mx::astype(mx::astype(a, mx::float16), mx::float32);
    mx::eval(a);
    std::copy(a.data<float>(), a.data<float>() + n, v.begin());
  }
  return v;
}

ReferenceQ4Matrix make_reference_q4_matrix(int32_t rows, int32_t in_dim, int32_t group_size,
                                           uint32_t seed, mx::Stream stream) {
  // Entries of size about 1 / sqrt(in_dim) keep every layer's activations of order one at any
  // width, as trained weights do.
  const float bound = 2.0f / std::sqrt(static_cast<float>(in_dim));
  // Widening rows before the multiplication keeps the element count out of int32 range limits. For
  // in_dim 1024 the bound is 2 / 32 = 0.0625.
  const std::vector<float> dense =
      reference_random(static_cast<size_t>(rows) * in_dim, seed, -bound, bound, false);
  mx::array w(dense.begin(), mx::Shape{rows, in_dim}, mx::float32);
  // Affine quantization returns the packed weight, scales and biases in that order, and needs
  // in_dim to be a multiple of group_size.
  std::vector<mx::array> parts = mx::quantize(w, group_size, 4, "affine", std::nullopt, stream);
  ReferenceQ4Matrix m;
  m.weight = parts[0];
  // Scales and biases are rounded so that storing them as float16 or as float32 gives the same
  // numbers; the packed weight is integer and needs no rounding.
  m.scales = half_exact(parts[1], stream);
  m.biases = half_exact(parts[2], stream);
  mx::eval({m.weight, m.scales, m.biases});
  m.rows = rows;
  m.in_dim = in_dim;
  m.group_size = group_size;
  return m;
}

// Each tensor draws from its own seed offset, so no two within a layer repeat a sequence. Offsets
// run from 1 to 17, so base seeds at least 17 apart share none between layers.
ReferenceLayerWeights make_reference_layer_weights(const ReferenceLayerShape& shape,
                                                   int32_t group_size, uint32_t seed,
                                                   mx::Stream stream) {
  const int32_t H = shape.hidden_dim;
  const int32_t F = shape.ffn_dim;
  // The attention widths follow from heads times head_dim and need not equal hidden_dim; the o
  // matrix maps A back to H.
  const int32_t A = shape.n_heads * shape.head_dim;
  const int32_t K = shape.n_kv_heads * shape.head_dim;
  ReferenceLayerWeights w;
  w.attn_norm = from_host(reference_random(H, seed + 1, 0.5f, 1.5f, true));
  w.ffn_norm = from_host(reference_random(H, seed + 2, 0.5f, 1.5f, true));
  w.ffn_multiplier = from_host(reference_random(H, seed + 3, 0.5f, 1.5f, true));
  w.q = make_reference_q4_matrix(A, H, group_size, seed + 11, stream);
  w.k = make_reference_q4_matrix(K, H, group_size, seed + 12, stream);
  w.v = make_reference_q4_matrix(K, H, group_size, seed + 13, stream);
  w.o = make_reference_q4_matrix(H, A, group_size, seed + 14, stream);
  w.gate = make_reference_q4_matrix(F, H, group_size, seed + 15, stream);
  w.up = make_reference_q4_matrix(F, H, group_size, seed + 16, stream);
  w.down = make_reference_q4_matrix(H, F, group_size, seed + 17, stream);
  return w;
}

ReferenceDecoderLayer::ReferenceDecoderLayer(const ReferenceLayerShape& shape,
                                             const ReferenceLayerWeights& weights,
                                             const ReferenceLayerParams& params, mx::Stream stream)
    : shape_(shape), weights_(weights), params_(params), stream_(stream) {}

mx::array ReferenceDecoderLayer::round(const mx::array& a) const {
  return params_.round_to_half ? half_exact(a, stream_) : a;
}

// The weight is stored as rows by in_dim, so the vector goes in as a single row and the transpose
// flag makes the product yield one value per matrix row.
mx::array ReferenceDecoderLayer::matvec(const mx::array& x, const ReferenceQ4Matrix& m) const {
  mx::array row = mx::reshape(x, {1, m.in_dim}, stream_);
  mx::array y = mx::quantized_matmul(row, m.weight, m.scales, m.biases, true, m.group_size, 4,
                                     "affine", stream_);
  return mx::reshape(y, {m.rows}, stream_);
}

std::vector<float> ReferenceDecoderLayer::rms_norm(const std::vector<float>& h,
                                                   const mx::array& weight) {
  return to_host(round(mx::fast::rms_norm(from_host(h), weight, params_.eps, stream_)), stream_);
}

// Logits are returned without the half rounding that the layer's other products get.
std::vector<float> ReferenceDecoderLayer::q4_logits(const std::vector<float>& x,
                                                    const ReferenceQ4Matrix& m) {
  return to_host(matvec(from_host(x), m), stream_);
}

// The position only sets the rotation angle; which tokens are attended to depends on how many
// calls came before.
std::vector<float> ReferenceDecoderLayer::attention_half(const std::vector<float>& x_host,
                                                         int32_t position) {
  const mx::Stream s = stream_;
  const int32_t nh = shape_.n_heads;
  const int32_t nkv = shape_.n_kv_heads;
  const int32_t hd = shape_.head_dim;
  const mx::array x = from_host(x_host);
  const mx::array n = round(mx::fast::rms_norm(x, weights_.attn_norm, params_.eps, s));
  mx::array q = round(matvec(n, weights_.q));
  mx::array k = round(matvec(n, weights_.k));
  const mx::array v = round(matvec(n, weights_.v));
  // Adjacent pairs rotate together: MLX's "traditional" rotary embedding.
  q = round(mx::fast::rope(mx::reshape(q, {1, nh, 1, hd}, s), hd, true, params_.rope_base,
                           params_.rope_scale, position, std::nullopt, s));
  k = round(mx::fast::rope(mx::reshape(k, {1, nkv, 1, hd}, s), hd, true, params_.rope_base,
                           params_.rope_scale, position, std::nullopt, s));
  keys_.push_back(mx::reshape(k, {nkv, 1, hd}, s));
  values_.push_back(mx::reshape(v, {nkv, 1, hd}, s));
  mx::eval({keys_.back(), values_.back()});
  // The history is never trimmed, only its tail is used: with max_tokens 4, the sixth call attends
  // to entries 2 to 5.
  const size_t window = std::min<size_t>(keys_.size(), static_cast<size_t>(shape_.max_tokens));
  const std::vector<mx::array> ks(keys_.end() - window, keys_.end());
  const std::vector<mx::array> vs(values_.end() - window, values_.end());
  mx::array keys = mx::concatenate(ks, 1, s);  // [nkv, T, hd]
  mx::array values = mx::concatenate(vs, 1, s);
  // Query head h reads kv head min(h / max(nh / nkv, 1), nkv - 1).
  std::vector<int32_t> kv_of_head(nh);
  // With 8 query heads and 2 kv heads the group is 4, so heads 0 to 3 read kv head 0 and 4 to 7
  // read 1. With 6 and 4 the group is 1 and the clamp sends heads 3 to 5 to kv head 3.
  const int32_t group = std::max(nh / std::max(nkv, 1), 1);
  for (int32_t h = 0; h < nh; ++h) kv_of_head[h] = std::min(h / group, nkv - 1);
  const mx::array idx(kv_of_head.begin(), mx::Shape{nh}, mx::int32);
  keys = mx::take(keys, idx, 0, s);
  values = mx::take(values, idx, 0, s);
  const mx::array qh = mx::reshape(q, {nh, 1, hd}, s);
  // No mask is needed, since the history holds only the current token and those given before it.
  // Scores and softmax weights stay unrounded; rounding resumes at the weighted sum.
  mx::array scores = mx::multiply(mx::matmul(qh, mx::transpose(keys, {0, 2, 1}, s), s),
                                  mx::array(params_.attn_scale), s);
  const mx::array weights = mx::softmax(scores, -1, true, s);
  const mx::array attn = round(mx::reshape(mx::matmul(weights, values, s), {nh * hd}, s));
  const mx::array proj = round(matvec(attn, weights_.o));
  return to_host(round(mx::add(x, proj, s)), s);
}

mx::array ReferenceDecoderLayer::ffn_core(const mx::array& xn) const {
  const mx::Stream s = stream_;
  const mx::array g = round(matvec(xn, weights_.gate));
  const mx::array u = round(matvec(xn, weights_.up));
  // The gate's g · sigmoid(g) and the product with u are rounded once together, not after each
  // multiplication.
  const mx::array act = round(mx::multiply(mx::multiply(g, mx::sigmoid(g, s), s), u, s));
  return round(matvec(act, weights_.down));
}

std::vector<float> ReferenceDecoderLayer::ffn_half(const std::vector<float>& h_host) {
  const mx::Stream s = stream_;
  const mx::array h = from_host(h_host);
  const mx::array n = round(mx::fast::rms_norm(h, weights_.ffn_norm, params_.eps, s));
  // The multiplier scales only the branch that enters the feed-forward matrices; the residual
  // added below is the unnormalized h.
  const mx::array xn = round(mx::multiply(n, weights_.ffn_multiplier, s));
  return to_host(round(mx::add(h, ffn_core(xn), s)), s);
}

// Expects xn already normalized and multiplied, and so skips both operations that ffn_half does
// first.
std::vector<float> ReferenceDecoderLayer::ffn_from_input(const std::vector<float>& xn,
                                                         const std::vector<float>& residual) {
  const mx::Stream s = stream_;
  return to_host(round(mx::add(from_host(residual), ffn_core(from_host(xn)), s)), s);
}

std::vector<float> ReferenceDecoderLayer::step(const std::vector<float>& x, int32_t position) {
  return ffn_half(attention_half(x, position));
}

}  // namespace kelvo_mlx_sys
