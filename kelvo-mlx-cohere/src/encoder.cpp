/*
 * Loads a Conformer encoder from checkpoint weights and runs it on one batch item. Features pass
 * through five subsampling convolutions that cut the frame count by eight, a linear to the model
 * width, the layer stack with relative-position attention, and an optional final projection.
 * Loading checks the configuration against the stored shapes and prepares two forms of the same
 * computation: MLX array graphs, and native kernels on host float buffers. The native form runs
 * the stack only when each layer has one; otherwise the arrays are used. The valid frame count
 * travels beside the data, so that padding is masked and finally cut off.
 */
#include "kelvo_mlx_cohere/encoder.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "kelvo/json_decode.h"
#include "kelvo_mlx_cohere/profile.h"
#include "kelvo_mlx_cohere/tensor_names.h"
#include "kelvo_mlx_sys/refined_layers.h"
#include "kelvo_mlx_sys/refined_products.h"

namespace kelvo_mlx_cohere::encoder {

namespace names = tensor_names;
using kelvo::Error;
using kelvo::Result;

namespace {

// Used both as the expected width of the subsampling weights and as the group count of its
// depthwise stages.
constexpr int32_t kSubsamplingChannels = 256;
// Natural logarithm of 10000, from which relative_positions derives its sinusoid frequencies.
constexpr float kLn10000 = 9.2103405f;

std::string join(const std::string& prefix, std::string_view part) {
  return prefix + "." + std::string(part);
}

Result<Array> dense(const weights::MlxWeights& w, const std::string& name) {
  return weights::dense_f32(w, name);
}

// A conv weight with a 1-wide kernel ([out, 1, in] or [out, 1, 1, in]) as an [out, in] linear.
// With `with_bias`, "{prefix}.bias" rides along as the linear's bias.
Result<Linear> pointwise_linear(const weights::MlxWeights& w, const std::string& prefix, bool with_bias) {
  KELVO_ASSIGN_OR_RETURN(const Array* weight, w.get_dense(prefix + ".weight"));
  const std::vector<int32_t> shape = weight->shape();
  // The axes after the first multiply into the input width: a [256, 1, 1, 256] weight becomes 256
  // rows of 256. Both callers have checked the shape beforehand, so the axes in between are 1 and
  // no real kernel extent is folded in.
  int32_t inner = 1;
  for (size_t i = 1; i < shape.size(); ++i) inner *= shape[i];
  KELVO_ASSIGN_OR_RETURN(Array matrix, ops::reshape(*weight, {shape[0], inner}));
  // Evaluated once here: a view of the mapped bytes that the products then read in place.
  KELVO_TRY(matrix.eval());
  std::optional<Array> bias;
  // The convolution module's linears carry their bias; the subsampling stages pass false because
  // SubsamplingConv holds the bias and adds it after the product, and a second copy here would be
  // added twice.
  if (with_bias) {
    KELVO_ASSIGN_OR_RETURN(Array b, weights::dense_f32(w, prefix + ".bias"));
    bias.emplace(std::move(b));
  }
  return Linear(weights::DenseLinear{std::move(bias), std::move(matrix)});
}

// Loads a flat tensor and gives it leading axes of 1, so that it broadcasts over batch and frames
// (or over heads) without a copy per frame. The product of `shape` must equal the stored element
// count.
Result<Array> row_vector(const weights::MlxWeights& w, const std::string& name, std::vector<int32_t> shape) {
  KELVO_ASSIGN_OR_RETURN(Array v, dense(w, name));
  return ops::reshape(v, shape);
}

// Returns x + factor * y; the layer uses it for the half-weight residuals around its two
// feed-forwards.
Result<Array> add_scaled(const Array& x, const Array& y, float factor) {
  KELVO_ASSIGN_OR_RETURN(Array scaled, ops::scale(y, factor));
  return ops::add(x, scaled);
}

// The linear "{prefix}" as [out, in].
Result<Linear> shaped_linear(const weights::MlxWeights& w, const std::string& prefix, int32_t out, int32_t in) {
  KELVO_ASSIGN_OR_RETURN(Linear l, w.linear(prefix));
  KELVO_TRY(weights::check_linear(l, prefix, out, in));
  return l;
}

Result<FeedForward> load_feed_forward(const weights::MlxWeights& w, const std::string& prefix, int32_t d,
                                      int32_t ff) {
  // The first linear widens d to ff and the second brings it back to d, so the result can be added
  // to the sublayer's input.
  KELVO_ASSIGN_OR_RETURN(Linear l1, shaped_linear(w, join(prefix, names::kFeedForwardLinears[0]), ff, d));
  KELVO_ASSIGN_OR_RETURN(Linear l2, shaped_linear(w, join(prefix, names::kFeedForwardLinears[1]), d, ff));
  return FeedForward{std::move(l1), std::move(l2)};
}

// The widths of one layer, as the configuration gives them.
struct LayerShape {
  int32_t d = 0;       // d_model
  int32_t heads = 0;   // n_heads
  int32_t ff = 0;      // d_model x ff_expansion_factor
  int32_t kernel = 0;  // conv_kernel_size
};

// Builds one layer in MLX form: shapes are checked, then come the linears, the convolution module
// with its batch norm folded away, and the norms. The `native` pointer stays null here;
// ConformerEncoder::load fills it from the finished layer.
Result<ConformerLayer> load_layer(const weights::MlxWeights& w, const std::string& p, const LayerShape& shape) {
  const int32_t d = shape.d;
  const int32_t heads = shape.heads;
  // Divides exactly: ConformerEncoder::load has already refused zero heads and a width the head
  // count does not divide.
  const int32_t dk = d / heads;
  const std::string a = join(p, names::kSelfAttention);
  const std::string c = join(p, names::kConv) + ".";
  // Every dense tensor's shape first: nothing below reads one of another size.
  const std::pair<std::string, std::vector<int32_t>> dense_shapes[] = {
      {join(a, "pos_bias_u"), {heads, dk}},
      {join(a, "pos_bias_v"), {heads, dk}},
      {c + "pointwise_conv1.weight", {2 * d, 1, d}},
      {c + "pointwise_conv1.bias", {2 * d}},
      {c + "depthwise_conv.weight", {d, shape.kernel, 1}},
      {c + "depthwise_conv.bias", {d}},
      {c + "batch_norm.weight", {d}},
      {c + "batch_norm.bias", {d}},
      {c + "batch_norm.running_mean", {d}},
      {c + "batch_norm.running_var", {d}},
      {c + "pointwise_conv2.weight", {d, 1, d}},
      {c + "pointwise_conv2.bias", {d}}};
  for (const auto& [name, expected] : dense_shapes) KELVO_TRY(w.expect_shape(name, expected));

  KELVO_ASSIGN_OR_RETURN(FeedForward ff1,
                         load_feed_forward(w, join(p, names::kEncoderFeedForwards[0]), d, shape.ff));
  KELVO_ASSIGN_OR_RETURN(FeedForward ff2,
                         load_feed_forward(w, join(p, names::kEncoderFeedForwards[1]), d, shape.ff));
  KELVO_ASSIGN_OR_RETURN(Linear q, shaped_linear(w, join(a, "linear_q"), d, d));
  KELVO_ASSIGN_OR_RETURN(Linear k, shaped_linear(w, join(a, "linear_k"), d, d));
  KELVO_ASSIGN_OR_RETURN(Linear v, shaped_linear(w, join(a, "linear_v"), d, d));
  KELVO_ASSIGN_OR_RETURN(Linear pos, shaped_linear(w, join(a, "linear_pos"), d, d));
  KELVO_ASSIGN_OR_RETURN(Linear out, shaped_linear(w, join(a, "linear_out"), d, d));
  // Shaped to broadcast over the frames of queries laid out as [1, heads, t, dk], so each head has
  // its own bias row.
  KELVO_ASSIGN_OR_RETURN(Array bias_u, row_vector(w, join(a, "pos_bias_u"), {1, heads, 1, dk}));
  KELVO_ASSIGN_OR_RETURN(Array bias_v, row_vector(w, join(a, "pos_bias_v"), {1, heads, 1, dk}));
  // The last value is the score scale 1 / sqrt(dk), for example 0.125 for a head width of 64. The
  // initialisers follow the field order of RelPosAttention, and the two biases have the same type
  // and shape, so swapping them would compile and load without complaint.
  RelPosAttention attention{std::move(q),
                            std::move(k),
                            std::move(v),
                            std::move(pos),
                            std::move(out),
                            std::move(bias_u),
                            std::move(bias_v),
                            heads,
                            dk,
                            std::pow(float(dk), -0.5f)};

  KELVO_ASSIGN_OR_RETURN(Linear pw1, pointwise_linear(w, c + "pointwise_conv1", true));
  KELVO_ASSIGN_OR_RETURN(Array dw, dense(w, c + "depthwise_conv.weight"));
  KELVO_ASSIGN_OR_RETURN(Array dw_bias, row_vector(w, c + "depthwise_conv.bias", {1, 1, d}));
  KELVO_ASSIGN_OR_RETURN(Array bn_w, dense(w, c + "batch_norm.weight"));
  KELVO_ASSIGN_OR_RETURN(Array bn_b, dense(w, c + "batch_norm.bias"));
  KELVO_ASSIGN_OR_RETURN(Array bn_mean, dense(w, c + "batch_norm.running_mean"));
  KELVO_ASSIGN_OR_RETURN(Array bn_var, dense(w, c + "batch_norm.running_var"));
  KELVO_ASSIGN_OR_RETURN(Linear pw2, pointwise_linear(w, c + "pointwise_conv2", true));
  // The stored statistics folded once into a scale and a shift.
  KELVO_ASSIGN_OR_RETURN(Array eps, ops::scalar_for(bn_var, 0.00001f));
  KELVO_ASSIGN_OR_RETURN(Array var_eps, ops::add(bn_var, eps));
  KELVO_ASSIGN_OR_RETURN(Array inv_std, ops::rsqrt(var_eps));
  KELVO_ASSIGN_OR_RETURN(Array scale_flat, ops::mul(inv_std, bn_w));
  KELVO_ASSIGN_OR_RETURN(Array mean_scaled, ops::mul(bn_mean, scale_flat));
  KELVO_ASSIGN_OR_RETURN(Array shift_flat, ops::sub(bn_b, mean_scaled));
  KELVO_ASSIGN_OR_RETURN(Array bn_scale, ops::reshape(scale_flat, {1, 1, d}));
  KELVO_ASSIGN_OR_RETURN(Array bn_shift, ops::reshape(shift_flat, {1, 1, d}));
  // MLX arrays are lazy, so evaluating here does the folding at load time instead of leaving it
  // pending in the first forward pass's graph.
  KELVO_TRY(bn_scale.eval());
  KELVO_TRY(bn_shift.eval());
  ConformerConv conv{std::move(pw1),
                     std::move(dw),
                     std::move(dw_bias),
                     std::move(bn_scale),
                     std::move(bn_shift),
                     std::move(pw2),
                     d};

  // Indexes 0 to 4 are moved into the layer by position, so kEncoderNorms needs at least five
  // names, in the order of the layer's norm fields.
  std::vector<LayerNorm> norms;
  for (std::string_view n : names::kEncoderNorms) {
    KELVO_ASSIGN_OR_RETURN(LayerNorm norm, LayerNorm::load(w, join(p, n), d));
    norms.push_back(std::move(norm));
  }
  return ConformerLayer{std::move(ff1),      std::move(ff2),      std::move(attention),
                        std::move(conv),     std::move(norms[0]), std::move(norms[1]),
                        std::move(norms[2]), std::move(norms[3]), std::move(norms[4]), nullptr};
}

// The layer's native form, or null when a linear has none.
Result<std::shared_ptr<const NativeConformerLayer>> native_layer(const ConformerLayer& l) {
  using weights::host_f32;
  auto n = std::make_shared<NativeConformerLayer>();
  // Pairs each MLX linear with the slot its native form goes into, so a new linear in the layer
  // needs an entry here as well or its slot stays unfilled.
  const std::pair<const Linear*, weights::NativeLinear*> linears[] = {
      {&l.feed_forward1.linear1, &n->ff1_in},   {&l.feed_forward1.linear2, &n->ff1_out},
      {&l.feed_forward2.linear1, &n->ff2_in},   {&l.feed_forward2.linear2, &n->ff2_out},
      {&l.self_attn.linear_q, &n->q},           {&l.self_attn.linear_k, &n->k},
      {&l.self_attn.linear_v, &n->v},           {&l.self_attn.linear_pos, &n->pos},
      {&l.self_attn.linear_out, &n->out},       {&l.conv.pointwise_conv1, &n->pointwise1},
      {&l.conv.pointwise_conv2, &n->pointwise2}};
  for (const auto& [linear, native] : linears) {
    KELVO_ASSIGN_OR_RETURN(std::optional<weights::NativeLinear> form, linear->native());
    // A null result is not an error. ConformerEncoder::load reacts to it by switching off the
    // native path for the whole stack.
    if (!form) return std::shared_ptr<const NativeConformerLayer>();
    *native = std::move(*form);
  }
  KELVO_ASSIGN_OR_RETURN(n->bias_u, host_f32(l.self_attn.pos_bias_u));
  KELVO_ASSIGN_OR_RETURN(n->bias_v, host_f32(l.self_attn.pos_bias_v));
  KELVO_ASSIGN_OR_RETURN(n->dw_weight, host_f32(l.conv.depthwise_weight));
  KELVO_ASSIGN_OR_RETURN(n->dw_bias, host_f32(l.conv.depthwise_bias));
  KELVO_ASSIGN_OR_RETURN(n->bn_scale, host_f32(l.conv.bn_scale));
  KELVO_ASSIGN_OR_RETURN(n->bn_shift, host_f32(l.conv.bn_shift));
  // This order defines the indexes that NativeConformerLayer::forward passes around: 0 before the
  // first feed-forward, 1 before attention, 2 before the convolution module, 3 before the second
  // feed-forward, 4 for the output.
  const LayerNorm* norms[5] = {&l.norm_feed_forward1, &l.norm_self_att, &l.norm_conv, &l.norm_feed_forward2,
                               &l.norm_out};
  for (size_t i = 0; i < 5; ++i) {
    KELVO_ASSIGN_OR_RETURN(n->norm_w[i], host_f32(norms[i]->weight));
    KELVO_ASSIGN_OR_RETURN(n->norm_b[i], host_f32(norms[i]->bias));
  }
  n->width = l.conv.width;
  n->heads = l.self_attn.heads;
  n->head_width = l.self_attn.head_width;
  n->scale = l.self_attn.scale;
  KELVO_ASSIGN_OR_RETURN(const int32_t k, l.conv.depthwise_weight.dim(1));
  n->kernel = k;
  const size_t d = static_cast<size_t>(n->width);
  // The kernels later receive bare pointers, so lengths are checked once here: d x k depthwise
  // weights and d values per attention bias. The kernel must be odd because a padding of (k - 1) /
  // 2 on both sides keeps the frame count only then; k = 8 would pad 3 and 3 and lose a frame.
  if (n->dw_weight.size() != d * static_cast<size_t>(k) || k % 2 == 0 || n->bias_u.size() != d ||
      n->bias_v.size() != d) {
    return Error::msg("convolution module or attention bias shapes do not match the encoder width");
  }
  return std::shared_ptr<const NativeConformerLayer>(std::move(n));
}

// A float buffer left uninitialised.
class Buffer {
 public:
  explicit Buffer(size_t n) { reset(n); }
  // Growing replaces the block without copying, so earlier contents are gone; a smaller or equal
  // size keeps the block and allocates nothing. Either way the caller has to write the elements
  // before reading them.
  void reset(size_t n) {
    if (n > capacity_) {
      data_ = std::make_unique_for_overwrite<float[]>(n);
      capacity_ = n;
    }
    size_ = n;
  }
  float* data() { return data_.get(); }
  size_t size() const { return size_; }
  // Exchanges the blocks themselves and copies no floats, which lets one stage's output become the
  // next stage's input at no cost.
  void swap(Buffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<float[]> data_;
  // size_ counts the floats in use and capacity_ those allocated; size_ does not exceed capacity_.
  size_t size_ = 0, capacity_ = 0;
};

// `rows` rows of `ld` floats in `v`, starting on a cache line (the products read such rows in
// place); grown as needed, contents left as they were.
float* aligned_rows(std::vector<float>& v, int64_t rows, int64_t ld) {
  // The 16 extra floats are 64 bytes, enough for the start to move up by as much as 63 bytes
  // without the last row running past the end.
  const size_t n = static_cast<size_t>(rows * ld) + 16;
  // Resizing may move the storage, which invalidates a pointer obtained earlier from the same
  // vector. The vector is not shrunk, so later calls with equal or smaller needs reuse it.
  if (v.size() < n) v.resize(n);
  const uintptr_t p = reinterpret_cast<uintptr_t>(v.data());
  // Rounds the address up to a multiple of 64: 1040 becomes 1088, which is 12 floats further on,
  // while 1088 stays where it is.
  return reinterpret_cast<float*>((p + 63) & ~uintptr_t{63});
}

// Zero the frames at or beyond `valid` of x [1, T, W, C].
Result<Array> mask_time(const Array& x, size_t valid) {
  KELVO_ASSIGN_OR_RETURN(const int32_t batch, x.dim(0));
  // One `valid` count describes one sequence, so a larger batch cannot be masked with it.
  if (batch != 1) return Error::msg("time mask batch length mismatch");
  KELVO_ASSIGN_OR_RETURN(const int32_t t, x.dim(1));
  std::vector<float> mask(static_cast<size_t>(t));
  // With 5 frames and valid = 3 the mask is 1, 1, 1, 0, 0. A `valid` at or above the frame count
  // leaves x unchanged.
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = i < valid ? 1.0f : 0.0f;
  KELVO_ASSIGN_OR_RETURN(Array m, Array::from_data_f32(mask, {1, t, 1, 1}));
  KELVO_ASSIGN_OR_RETURN(const DType type, x.dtype());
  // The mask takes x's own type because multiplying a float16 array by a float32 one would promote
  // the result to float32.
  KELVO_ASSIGN_OR_RETURN(Array typed, ops::astype(m, type));
  return ops::mul(x, typed);
}

}  // namespace

// Accepts 1 or 2, with one optional plus sign and leading zeros, and answers 2 for anything else,
// including null. So "+01" gives 1, while "3", "-1" and "1 " all give 2.
size_t parse_eval_interval(const char* value) {
  if (value == nullptr) return 2;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Nineteen digits cannot overflow the accumulator: the largest such number is just under 10^19,
  // and uint64_t reaches about 1.8 x 10^19.
  if (text.empty() || text.size() > 19) return 2;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 2;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return (n == 1 || n == 2) ? static_cast<size_t>(n) : 2;
}

// Builds the sinusoid table row by row, from offset length - 1 down to -(length - 1). For length 3
// the rows stand for 2, 1, 0, -1, -2. The middle row has offset 0 and so holds sine 0 and cosine 1
// in each pair. rel_shift depends on this descending order.
Result<std::vector<float>> relative_positions(size_t length, int32_t d_model) {
  if (length == 0 || d_model <= 0) return Error::msg("relative position shape must be positive");
  // The first test keeps 2 * length - 1 within size_t, so it has to come before the second one,
  // which would otherwise judge a wrapped value. The INT32_MAX limit is there because the row
  // count becomes an int32_t array dimension.
  if (length > (std::numeric_limits<size_t>::max() - 1) / 2 + 1 || 2 * length - 1 > INT32_MAX) {
    return Error::msg("relative position length overflow");
  }
  const size_t p = 2 * length - 1;
  const size_t d = static_cast<size_t>(d_model);
  if (p > std::numeric_limits<size_t>::max() / d) return Error::msg("relative position buffer overflow");
  std::vector<float> table(p * d, 0.0f);
  for (size_t r = 0; r < p; ++r) {
    // Computed in signed integers, since rows past the middle have negative offsets that size_t
    // arithmetic would wrap to huge values.
    const float pos = static_cast<float>(static_cast<int64_t>(length) - 1 - static_cast<int64_t>(r));
    // Columns are filled in sine and cosine pairs. An odd width would leave its last column at the
    // zero it was initialised with; ConformerEncoder::load admits even widths only.
    for (size_t j = 0; j < d / 2; ++j) {
      // The factor equals 10000^(-2j / d): with d = 4, pair 0 turns at frequency 1 and pair 1 at
      // 0.01.
      const float angle = pos * std::exp(-kLn10000 / static_cast<float>(d) * static_cast<float>(2 * j));
      table[r * d + 2 * j] = std::sin(angle);
      table[r * d + 2 * j + 1] = std::cos(angle);
    }
  }
  return table;
}

Result<Array> FeedForward::forward(const Array& x) const {
  KELVO_ASSIGN_OR_RETURN(Array y, linear1.forward(x));
  KELVO_ASSIGN_OR_RETURN(Array act, ops::silu(y));
  return linear2.forward(act);
}

// Turns [b, t, heads * dk] into [b, heads, t, dk], so that each head's frames lie together. The
// position rows use it too, with b = 1 and their own row count as t.
Result<Array> RelPosAttention::split_heads(const Array& x, int32_t heads, int32_t dk, int32_t b, int32_t t) {
  KELVO_ASSIGN_OR_RETURN(Array r, ops::reshape(x, {b, t, heads, dk}));
  return ops::transpose(r, {0, 2, 1, 3});
}

// Realigns position scores by padding and reshaping alone. Take t = 2, p = 3 and rows [a b c], [d
// e f] for offsets 1, 0, -1. A zero in front of each row and a reshape to width 2 give [0 a], [b
// c], [0 d], [e f]; dropping the first and reshaping back gives [b c 0], [d e f]. The first two
// columns now hold offsets 0, -1 and 1, 0, which is i - j.
Result<Array> RelPosAttention::rel_shift(const Array& x) {
  const std::vector<int32_t> s = x.shape();
  if (s.size() != 4) return Error::msg("rel_shift requires rank 4 scores");
  const int32_t b = s[0], h = s[1], t = s[2], p = s[3];
  KELVO_ASSIGN_OR_RETURN(const DType type, x.dtype());
  KELVO_ASSIGN_OR_RETURN(Array zero, ops::zeros_dtype({b, h, t, 1}, type));
  KELVO_ASSIGN_OR_RETURN(Array padded, ops::cat({&zero, &x}, 3));
  KELVO_ASSIGN_OR_RETURN(Array tall, ops::reshape(padded, {b, h, p + 1, t}));
  // Skips the first row of the reshaped block, t values in all, which is what moves each original
  // row left by a different amount.
  KELVO_ASSIGN_OR_RETURN(Array dropped, ops::slice(tall, {0, 0, 1, 0}, {b, h, p + 1, t}));
  return ops::reshape(dropped, {b, h, t, p});
}

Result<Array> RelPosAttention::forward(const Array& x, const Array& positions) const {
  KELVO_ASSIGN_OR_RETURN(const int32_t b, x.dim(0));
  if (b != 1) return Error::msg("encoder batch length mismatch");
  KELVO_ASSIGN_OR_RETURN(const int32_t t, x.dim(1));
  // The shift lines up only if there are 2 * t - 1 position rows, the count relative_positions
  // makes for t frames.
  KELVO_ASSIGN_OR_RETURN(const int32_t p, positions.dim(1));
  KELVO_ASSIGN_OR_RETURN(Array q_lin, linear_q.forward(x));
  KELVO_ASSIGN_OR_RETURN(Array q, split_heads(q_lin, heads, head_width, b, t));
  KELVO_ASSIGN_OR_RETURN(Array k_lin, linear_k.forward(x));
  KELVO_ASSIGN_OR_RETURN(Array k, split_heads(k_lin, heads, head_width, b, t));
  KELVO_ASSIGN_OR_RETURN(Array v_lin, linear_v.forward(x));
  KELVO_ASSIGN_OR_RETURN(Array v, split_heads(v_lin, heads, head_width, b, t));
  KELVO_ASSIGN_OR_RETURN(Array p_lin, linear_pos.forward(positions));
  KELVO_ASSIGN_OR_RETURN(Array pos, split_heads(p_lin, heads, head_width, 1, p));
  KELVO_ASSIGN_OR_RETURN(Array q_u, ops::add(q, pos_bias_u));
  KELVO_ASSIGN_OR_RETURN(Array q_v, ops::add(q, pos_bias_v));
  // Per head, the three products (content scores, position scores, weighted values) run on the
  // native kernels with the right-hand operand in float16, as MLX's single-threaded matmul would
  // otherwise dominate the encoder. Scores and softmax stay float32. The position scores are
  // shifted so that column j of row i holds relative position i - j, and added before the
  // softmax: (q_u · kᵀ + q_v · p_shiftedᵀ) × scale.
  std::vector<Array> heads_out;
  heads_out.reserve(static_cast<size_t>(heads));
  for (int32_t hh = 0; hh < heads; ++hh) {
    // Cuts head `hh` out of a [1, heads, rows, head_width] array and drops the two leading axes,
    // as the products below work on plain matrices.
    auto head_rows = [&](const Array& a, int32_t rows) -> Result<Array> {
      KELVO_ASSIGN_OR_RETURN(Array one, ops::slice(a, {0, hh, 0, 0}, {1, hh + 1, rows, head_width}));
      return ops::reshape(one, {rows, head_width});
    };
    auto half = [&](const Array& a, int32_t rows) -> Result<Array> {
      KELVO_ASSIGN_OR_RETURN(Array m, head_rows(a, rows));
      return ops::astype(m, DType::F16);
    };
    KELVO_ASSIGN_OR_RETURN(Array qu, head_rows(q_u, t));
    KELVO_ASSIGN_OR_RETURN(Array qv, head_rows(q_v, t));
    KELVO_ASSIGN_OR_RETURN(Array kh, half(k, t));
    KELVO_ASSIGN_OR_RETURN(Array ph, half(pos, p));
    // A linear's weight is [out, in], so keys of shape [t, head_width] can serve as a weight
    // directly: the product of the query rows with them is a [t, t] score matrix.
    KELVO_ASSIGN_OR_RETURN(Array ac, ops::linear(qu, kh, nullptr));
    KELVO_ASSIGN_OR_RETURN(Array bd_full, ops::linear(qv, ph, nullptr));
    KELVO_ASSIGN_OR_RETURN(Array bd_4d, ops::reshape(bd_full, {1, 1, t, p}));
    KELVO_ASSIGN_OR_RETURN(Array shifted, rel_shift(bd_4d));
    // Only the first t of the p shifted columns hold the offsets that attention needs; the rest,
    // including the padding zeros in the upper rows, are cut away.
    KELVO_ASSIGN_OR_RETURN(Array bd_cut, ops::slice(shifted, {0, 0, 0, 0}, {1, 1, t, t}));
    KELVO_ASSIGN_OR_RETURN(Array bd, ops::reshape(bd_cut, {t, t}));
    KELVO_ASSIGN_OR_RETURN(Array sum, ops::add(ac, bd));
    KELVO_ASSIGN_OR_RETURN(Array scores, ops::scale(sum, scale));
    KELVO_ASSIGN_OR_RETURN(Array probs, ops::softmax_last(scores));
    KELVO_ASSIGN_OR_RETURN(Array vh, head_rows(v, t));
    // Here the values are the right-hand operand of probs x v. As the linear multiplies by its
    // weight's transpose, they must be handed over transposed, as [head_width, t].
    KELVO_ASSIGN_OR_RETURN(Array vt, ops::transpose(vh, {1, 0}));
    KELVO_ASSIGN_OR_RETURN(Array vt_half, ops::astype(vt, DType::F16));
    KELVO_ASSIGN_OR_RETURN(Array out, ops::linear(probs, vt_half, nullptr));
    heads_out.push_back(std::move(out));
  }
  std::vector<const Array*> parts;
  for (const Array& a : heads_out) parts.push_back(&a);
  // Each head gives [t, head_width]; joining on axis 1 in head order restores the [t, heads *
  // head_width] layout that split_heads took apart.
  KELVO_ASSIGN_OR_RETURN(Array merged_rows, ops::cat(parts, 1));
  KELVO_ASSIGN_OR_RETURN(Array merged, ops::reshape(merged_rows, {b, t, heads * head_width}));
  return linear_out.forward(merged);
}

Result<Array> ConformerConv::forward(const Array& x) const {
  KELVO_ASSIGN_OR_RETURN(Array y, pointwise_conv1.forward(x));
  KELVO_ASSIGN_OR_RETURN(const int32_t b, y.dim(0));
  KELVO_ASSIGN_OR_RETURN(const int32_t t, y.dim(1));
  // The first pointwise product doubled the width. Its lower half is the signal and its upper
  // half, through a sigmoid, the gate that multiplies it, which brings the width back to `width`.
  KELVO_ASSIGN_OR_RETURN(Array first, ops::slice(y, {0, 0, 0}, {b, t, width}));
  KELVO_ASSIGN_OR_RETURN(Array second, ops::slice(y, {0, 0, width}, {b, t, 2 * width}));
  KELVO_ASSIGN_OR_RETURN(Array gate, ops::sigmoid(second));
  KELVO_ASSIGN_OR_RETURN(Array glu, ops::mul(first, gate));
  KELVO_ASSIGN_OR_RETURN(const int32_t k, depthwise_weight.dim(1));
  // As many groups as channels makes the convolution depthwise. The padding keeps the frame count:
  // a kernel of 9 pads 4 on each side, and t + 8 - 9 + 1 = t. Frames on both sides of the current
  // one are read, so the encoder needs the whole chunk at once.
  KELVO_ASSIGN_OR_RETURN(Array dw, ops::conv1d(glu, depthwise_weight, 1, (k - 1) / 2, width));
  KELVO_ASSIGN_OR_RETURN(Array dwb, ops::add(dw, depthwise_bias));
  // The folded batch norm: the scale has to be applied before the shift, as the shift was computed
  // for already scaled values.
  KELVO_ASSIGN_OR_RETURN(Array scaled, ops::mul(dwb, bn_scale));
  KELVO_ASSIGN_OR_RETURN(Array normed, ops::add(scaled, bn_shift));
  KELVO_ASSIGN_OR_RETURN(Array act, ops::silu(normed));
  return pointwise_conv2.forward(act);
}

// Runs one layer in place on x, t rows of `width` floats, through the same sublayers as
// ConformerLayer::forward. With `next` given, it also leaves that layer's first norm in s.h, so
// the following call must be for that layer, with the same scratch and x. x is overwritten as the
// sublayers finish, so a failure can leave it partway through the layer.
kelvo::Status NativeConformerLayer::forward(std::vector<float>& x, int64_t t, const float* positions,
                                           int64_t ld_positions, NativeScratch& s,
                                           const NativeConformerLayer* next) const {
  namespace nk = kelvo_mlx_sys;
  const int64_t d = width;
  const size_t td = static_cast<size_t>(t * d);
  // The kernels trust these sizes. `next` must share the width because its norm is written into h
  // at this layer's stride.
  if (x.size() != td || positions == nullptr || ld_positions < d || (next != nullptr && next->width != width)) {
    return Error::msg("native encoder layer input shape mismatch");
  }
  // Read and cleared at once, so that a failure further down cannot leave the flag claiming that h
  // holds a finished norm.
  const bool h_is_first_norm = s.h_is_first_norm;
  s.h_is_first_norm = false;
  // Inputs of several products (the norms' output h, the feed-forward's inner rows, the attended
  // rows) are written at the stride the products read in place, so none is copied first.
  const int64_t ld_h = nk::refined_input_stride(d);
  float* h = aligned_rows(s.h, t, ld_h);
  float* y = aligned_rows(s.y, t, d);
  // The feed-forward's inner rows in the layout its second product reads in place (blocks of
  // columns); the convolution module's 2d-wide rows, plainly.
  const nk::RefinedRowLayout inner_layout =
      nk::refined_input_layout(std::max(ff1_in.output_width, ff2_in.output_width), t);
  // One block serves both feed-forwards and the convolution module, which use it one after
  // another. It is therefore sized for the largest of them, and taken once so that no later resize
  // moves it.
  float* wide = aligned_rows(s.wide, 1, std::max(inner_layout.floats, t * 2 * d));
  constexpr float kEps = 0.00001f;
  auto products = [](std::initializer_list<nk::RefinedProductPart> parts) {
    return nk::refined_matmul_parts(parts.begin(), static_cast<int>(parts.size()));
  };

  profile::Scope stage("encoder.norms");
  // Each sublayer ends in its residual fused with the next sublayer's norm (into h), the last
  // with the layer's output norm (in place): run by the sublayer's last product on each range of
  // rows it has finished, inside its job.
  using RowsDone = std::function<void(int64_t, int64_t)>;
  auto residual_norm = [&](const weights::NativeLinear& last, float factor, int next_norm, float* into,
                           int64_t ld_into) {
    // The last products are asked to leave their bias out (the false passed to `part`); it is
    // added here together with the residual, in the same pass over the rows.
    const float* bias = last.bias_or_null();
    // Handles rows m0 up to but not including m1. The pointers into x, y and the target are
    // advanced to row m0, so separate ranges write separate rows. `next_norm` is an index into
    // norm_w and norm_b.
    return RowsDone([this, &x, y, d, bias, factor, next_norm, into, ld_into](int64_t m0, int64_t m1) {
      nk::residual_layer_norm(x.data() + m0 * d, d, y + m0 * d, d, m1 - m0, d, bias, factor,
                              norm_w[next_norm].data(), norm_b[next_norm].data(), kEps, into + m0 * ld_into,
                              ld_into, 1);
    });
  };
  auto with_rows_done = [](nk::RefinedProductPart part, const RowsDone& done) {
    // Stores the address of `done`, not a copy, so the callback must outlive the products call.
    // Temporaries passed in the same full expression do; one that ended earlier would leave a
    // dangling pointer.
    part.rows_done = &done;
    return part;
  };
  // The inner product adds its bias and applies Swish as it goes.
  auto feed_forward = [&](const weights::NativeLinear& in, const weights::NativeLinear& out,
                          const RowsDone& done) -> kelvo::Status {
    stage.next("encoder.feed_forward_products");
    // Worked out anew from this feed-forward's own inner width, as the two need not match; `wide`
    // was sized for the larger.
    const nk::RefinedRowLayout layout = nk::refined_input_layout(in.output_width, t);
    nk::RefinedProductPart inner = in.part(h, ld_h, t, wide, layout.ld, true);
    inner.out_block_stride = layout.block_stride;
    inner.silu = true;
    // Has to finish before the outer product starts: the outer product's callback may write the
    // next norm into h, which this one is still reading.
    KELVO_TRY(products({inner}));
    nk::RefinedProductPart outer = out.part(wide, layout.ld, t, y, d, false);
    // Reader and writer must agree on the block layout, so this repeats the stride given to the
    // inner product's output.
    outer.x_block_stride = layout.block_stride;
    return products({with_rows_done(outer, done)});
  };
  // Skipped when the previous layer has already written this norm into h; the first layer of a
  // stack computes it here.
  if (!h_is_first_norm) nk::layer_norm_rows(x.data(), d, t, d, norm_w[0].data(), norm_b[0].data(), kEps, h, ld_h);
  // Adds half of the feed-forward's result to x and leaves norm 1 of the sum in h, ready for
  // attention.
  KELVO_TRY(feed_forward(ff1_in, ff1_out, residual_norm(ff1_out, 0.5f, 1, h, ld_h)));

  stage.next("encoder.attention_projections");
  float* qkvb = aligned_rows(s.qkv, t, 3 * d);
  // One row for each offset from t - 1 down to -(t - 1), matching the table passed in as
  // `positions`.
  float* pb = aligned_rows(s.pos, 2 * t - 1, d);
  float* att = aligned_rows(s.attended, t, ld_h);
  // Query, key and value side by side in rows of 3d, and the position rows, as one job.
  KELVO_TRY(products({q.part(h, ld_h, t, qkvb, 3 * d, true), k.part(h, ld_h, t, qkvb + d, 3 * d, true),
                      v.part(h, ld_h, t, qkvb + 2 * d, 3 * d, true),
                      pos.part(positions, ld_positions, 2 * t - 1, pb, d, true)}));
  stage.next("encoder.attention_core");
  nk::RelPosAttentionArgs a;
  // The three matrices share one buffer, each starting d floats after the one before and advancing
  // by 3d per row. With d = 4, row 2 of the keys starts at float 2 * 12 + 4 = 28.
  a.q = qkvb;
  a.k = qkvb + d;
  a.v = qkvb + 2 * d;
  a.ld = 3 * d;
  a.pos = pb;
  a.ld_pos = d;
  a.bias_u = bias_u.data();
  a.bias_v = bias_v.data();
  a.t = t;
  a.heads = heads;
  a.head_width = head_width;
  a.scale = scale;
  a.out = att;
  a.ld_out = ld_h;
  KELVO_TRY(nk::rel_pos_attention(a));
  stage.next("encoder.attention_projections");
  // Attention is added at full weight, and norm 2 of the sum goes into h. Overwriting h is fine at
  // this point, because the projections that read it are done and this product reads `att`.
  KELVO_TRY(products({with_rows_done(out.part(att, ld_h, t, y, d, false), residual_norm(out, 1.0f, 2, h, ld_h))}));

  stage.next("encoder.conv_products");
  // Writes rows of 2d floats into `wide`, whose feed-forward contents are no longer needed.
  KELVO_TRY(products({pointwise1.part(h, ld_h, t, wide, 2 * d, true)}));
  stage.next("encoder.conv_middle");
  // Covers what lies between the two pointwise products, taking the 2d-wide rows and leaving
  // d-wide ones.
  nk::ConvModuleArgs c;
  c.y = wide;
  c.t = t;
  c.width = d;
  c.dw_weight = dw_weight.data();
  c.kernel = kernel;
  c.dw_bias = dw_bias.data();
  c.bn_scale = bn_scale.data();
  c.bn_shift = bn_shift.data();
  // `att` can be reused, since the attention's output product has already consumed it.
  c.out = att;
  c.ld_out = ld_h;
  KELVO_TRY(nk::conv_module_middle(c));
  stage.next("encoder.conv_products");
  KELVO_TRY(products(
      {with_rows_done(pointwise2.part(att, ld_h, t, y, d, false), residual_norm(pointwise2, 1.0f, 3, h, ld_h))}));

  // The output norm, then the next layer's first norm of the same rows (h is free by then).
  const RowsDone output_norm = residual_norm(ff2_out, 0.5f, 4, x.data(), d);
  const RowsDone output_and_next_norm = [&](int64_t m0, int64_t m1) {
    // The order matters: the second norm reads the rows of x that the first has just written.
    output_norm(m0, m1);
    nk::layer_norm_rows(x.data() + m0 * d, d, m1 - m0, d, next->norm_w[0].data(), next->norm_b[0].data(), kEps,
                        h + m0 * ld_h, ld_h, 1);
  };
  // The combined callback dereferences `next`, so it is chosen only when there is a next layer.
  KELVO_TRY(feed_forward(ff2_in, ff2_out, next != nullptr ? output_and_next_norm : output_norm));
  // Set only after the last product has succeeded, when h really holds the next layer's norm for
  // all rows.
  s.h_is_first_norm = next != nullptr;
  return kelvo::ok_status();
}

// Each sublayer reads a normed copy and adds its result to the running value that was not normed:
// the feed-forwards at half weight, attention and convolution in full, with one more norm at the
// end. NativeConformerLayer::forward computes the same chain, so the two have to be changed
// together.
Result<Array> ConformerLayer::forward(const Array& x0, const Array& positions) const {
  KELVO_ASSIGN_OR_RETURN(Array h1, norm_feed_forward1.forward(x0));
  KELVO_ASSIGN_OR_RETURN(Array f1, feed_forward1.forward(h1));
  KELVO_ASSIGN_OR_RETURN(Array x1, add_scaled(x0, f1, 0.5f));
  KELVO_ASSIGN_OR_RETURN(Array h2, norm_self_att.forward(x1));
  KELVO_ASSIGN_OR_RETURN(Array a, self_attn.forward(h2, positions));
  KELVO_ASSIGN_OR_RETURN(Array x2, ops::add(x1, a));
  KELVO_ASSIGN_OR_RETURN(Array h3, norm_conv.forward(x2));
  KELVO_ASSIGN_OR_RETURN(Array c, conv.forward(h3));
  KELVO_ASSIGN_OR_RETURN(Array x3, ops::add(x2, c));
  KELVO_ASSIGN_OR_RETURN(Array h4, norm_feed_forward2.forward(x3));
  KELVO_ASSIGN_OR_RETURN(Array f2, feed_forward2.forward(h4));
  KELVO_ASSIGN_OR_RETURN(Array x4, add_scaled(x3, f2, 0.5f));
  return norm_out.forward(x4);
}

// Validates the configuration first, then loads the subsampling, the linear behind it, the layers
// and the optional projection, and last settles which path forward will take. Each mismatch is
// returned as an error naming the setting or tensor concerned.
Result<ConformerEncoder> ConformerEncoder::load(const weights::MlxWeights& w,
                                                const config::EncoderConfig& config) {
  // The bounds are the config reader's own, repeated for callers that build a config themselves.
  if (config.d_model == 0 || config.d_model % 2 != 0 || config.d_model > config::kMaxModelWidth) {
    return Error::msg("config.json encoder.d_model " + std::to_string(config.d_model) +
                      " is not an even, positive encoder width");
  }
  // The zero test comes first because the remainder by zero would be undefined.
  if (config.n_heads == 0 || config.d_model % config.n_heads != 0) {
    return Error::msg("config.json encoder.n_heads " + std::to_string(config.n_heads) +
                      " does not divide the encoder width encoder.d_model " + std::to_string(config.d_model));
  }
  const int32_t d = static_cast<int32_t>(config.d_model);
  const int32_t heads = static_cast<int32_t>(config.n_heads);
  const std::string file = w.catalog().path().filename().string();
  const uint64_t layers_held = w.layer_count(names::kEncoderLayers);
  // Both directions are refused: too few stored layers could not be loaded, and extra ones would
  // be silently ignored.
  if (config.n_layers != layers_held) {
    return Error::msg("config.json encoder.n_layers is " + std::to_string(config.n_layers) + ", but " + file +
                      " holds " + std::to_string(layers_held) +
                      (layers_held == 1 ? " encoder layer" : " encoder layers"));
  }
  // The subsampling's stages are fixed: three stride-2 stages over 256 channels.
  if (config.subsampling_conv_channels != static_cast<uint64_t>(kSubsamplingChannels) ||
      config.subsampling_factor != 8) {
    return Error::msg("config.json encoder.subsampling_conv_channels " +
                      std::to_string(config.subsampling_conv_channels) + " and subsampling_factor " +
                      std::to_string(config.subsampling_factor) + " are not the 256 channels and factor 8 " +
                      "the subsampling runs");
  }
  // Multiplied with an overflow check, since a wrapped product could look like an acceptable
  // width. A factor of 0 gives 0 and is refused as well.
  uint64_t ff = 0;
  if (__builtin_mul_overflow(config.ff_expansion_factor, config.d_model, &ff) || ff == 0 ||
      ff > config::kMaxFeedForwardWidth) {
    return Error::msg("config.json encoder.ff_expansion_factor " + std::to_string(config.ff_expansion_factor) +
                      " gives no feed-forward width the encoder can have");
  }
  // Zero counts as even, so this test also rejects a missing kernel.
  if (config.conv_kernel_size % 2 == 0 || config.conv_kernel_size > config::kMaxConvKernel) {
    return Error::msg("config.json encoder.conv_kernel_size " + std::to_string(config.conv_kernel_size) +
                      " is not an odd kernel width");
  }
  if (config.feat_in == 0 || config.feat_in > config::kMelFeatures) {
    return Error::msg("config.json encoder.feat_in " + std::to_string(config.feat_in) +
                      " is not a feature count the encoder can read");
  }
  // Each stride-2 stage (3x3 kernel, padding 1) halves the features, rounding up.
  uint64_t sub_features = config.feat_in;
  // Subtracting the rounded-down half rounds the rest up: 125 features become 63, then 32, then
  // 16.
  for (int stage = 0; stage < 3; ++stage) sub_features -= sub_features / 2;
  const LayerShape layer_shape{d, heads, static_cast<int32_t>(ff), static_cast<int32_t>(config.conv_kernel_size)};
  ConformerEncoder enc;
  enc.weights_file_ = kelvo::display_path(w.catalog().path());
  enc.d_model_ = d;
  // Read once per load, so changing the variable later does not affect an encoder already built.
  // The interval matters only to the MLX path in forward.
  enc.eval_interval_ = parse_eval_interval(std::getenv("KELVO_COHERE_ENCODER_EVAL_INTERVAL"));

  // Read by column: stage 0 is an ordinary convolution, 1 and 3 are depthwise, 2 and 4 pointwise.
  // The strides multiply to the factor 8 checked above.
  constexpr int32_t kStrides[5] = {2, 2, 1, 2, 1};
  constexpr int32_t kGroups[5] = {1, kSubsamplingChannels, 1, kSubsamplingChannels, 1};
  for (size_t e = 0; e < 5; ++e) {
    const std::string prefix = names::pre_encode_conv(names::kPreEncodeConvIndices[e]);
    KELVO_ASSIGN_OR_RETURN(const Array* weight, w.get_dense(prefix + ".weight"));
    const std::vector<int32_t> shape = weight->shape();
    // The rank is tested first, because the pointwise branch below indexes the axes up to
    // shape[3].
    if (shape.size() != 4 || shape[0] != kSubsamplingChannels) {
      return Error::msg("subsampling convolution " + prefix + " must have 256 output channels");
    }
    // The last axis counts input channels per group. It is 1 in stage 0, whose input has a single
    // channel, and 1 in the depthwise stages, where each channel is its own group.
    if (e != 2 && e != 4) KELVO_TRY(w.expect_shape(prefix + ".weight", {kSubsamplingChannels, 3, 3, 1}));
    KELVO_TRY(w.expect_shape(prefix + ".bias", {kSubsamplingChannels}));
    KELVO_ASSIGN_OR_RETURN(Array bias, row_vector(w, prefix + ".bias", {1, 1, 1, kSubsamplingChannels}));
    // Exactly one of the first two members is filled below, `kernel` or `pointwise`, and the
    // forward code picks the operation by testing `pointwise`. The padding of 1 suits the 3x3
    // kernels and is reset to 0 for the pointwise stages.
    SubsamplingConv conv{std::nullopt, std::nullopt, std::move(bias), kStrides[e], kGroups[e], 1};
    if (e == 2 || e == 4) {
      conv.pad = 0;
      if (shape[1] != 1 || shape[2] != 1 || shape[3] != kSubsamplingChannels) {
        return Error::msg("subsampling convolution " + prefix + " must be pointwise over 256 channels");
      }
      KELVO_ASSIGN_OR_RETURN(Linear pointwise, pointwise_linear(w, prefix, false));
      conv.pointwise.emplace(std::move(pointwise));
    } else {
      KELVO_ASSIGN_OR_RETURN(Array kernel, dense(w, prefix + ".weight"));
      conv.kernel.emplace(std::move(kernel));
    }
    enc.subsampling_.push_back(std::move(conv));
  }
  KELVO_ASSIGN_OR_RETURN(Linear out, w.linear(names::kPreEncodeOut));
  if (out.output_width() != d) return Error::msg("encoder.pre_encode.out must produce the encoder width");
  // The linear reads all channels of all remaining features of a frame as one row: 128 features
  // shrink to 16, and 256 x 16 = 4096 values.
  const uint64_t flattened = static_cast<uint64_t>(kSubsamplingChannels) * sub_features;
  if (static_cast<uint64_t>(out.input_width()) != flattened) {
    return Error::msg("linear " + std::string(names::kPreEncodeOut) + " reads " + std::to_string(out.input_width()) +
                      " values, expected " + std::to_string(flattened) + " (256 channels x " +
                      std::to_string(sub_features) + " subsampled features of encoder.feat_in " +
                      std::to_string(config.feat_in) + ")");
  }
  enc.pre_encode_out_.emplace(std::move(out));
  {
    auto n = std::make_shared<NativeSubsampling>();
    // Stays true while each stage has a native form. The loop stops at the first that has none;
    // native_subsampling_ then stays null and subsample uses the MLX arrays.
    bool all = true;
    for (size_t e = 0; e < enc.subsampling_.size() && all; ++e) {
      const SubsamplingConv& conv = enc.subsampling_[e];
      NativeSubsampling::Stage stage;
      KELVO_ASSIGN_OR_RETURN(stage.bias, weights::host_f32(conv.bias));
      // The same stages as in `subsample`; the two lists must stay in step or the paths would give
      // different results.
      stage.relu = e == 0 || e == 2 || e == 4;
      if (conv.pointwise) {
        KELVO_ASSIGN_OR_RETURN(stage.pointwise, conv.pointwise->native());
        all = stage.pointwise.has_value();
      } else {
        const std::vector<int32_t> shape = conv.kernel->shape();
        // The native convolution branch assumes a 3x3 kernel and halves the valid length, so a
        // stage of another shape, stride or padding must not reach it.
        all = shape[1] == 3 && shape[2] == 3 && shape[3] == 1 && conv.stride == 2 && conv.pad == 1;
        stage.kernel_size = 3;
        KELVO_ASSIGN_OR_RETURN(stage.kernel, weights::host_f32(*conv.kernel));
      }
      n->stages.push_back(std::move(stage));
    }
    KELVO_ASSIGN_OR_RETURN(n->out, enc.pre_encode_out_->native());
    if (all && n->out) enc.native_subsampling_ = std::move(n);
  }
  for (size_t i = 0; i < config.n_layers; ++i) {
    KELVO_ASSIGN_OR_RETURN(ConformerLayer layer,
                           load_layer(w, names::encoder_layer(i), layer_shape)
                               .context("cannot load encoder layer " + std::to_string(i)));
    // Taken from the finished MLX layer, so both forms come from the same weights, including the
    // folded batch norm.
    KELVO_ASSIGN_OR_RETURN(layer.native,
                           native_layer(layer).context("cannot load encoder layer " + std::to_string(i)));
    enc.layers_.push_back(std::move(layer));
  }
  const char* native_switch = std::getenv("KELVO_COHERE_NATIVE_ENCODER");
  // Only the exact text "0" turns the native path off; an unset variable or any other text leaves
  // it on. An encoder without layers does not use it.
  enc.native_ = !(native_switch != nullptr && std::string_view(native_switch) == "0") && !enc.layers_.empty();
  // A single layer without a native form switches all of them to MLX, as the layers hand on one
  // host buffer and cannot be mixed.
  for (const ConformerLayer& layer : enc.layers_) enc.native_ = enc.native_ && layer.native != nullptr;
  // The projection is optional: without its weight in the catalog, forward returns rows of the
  // encoder width.
  if (w.catalog().tensor(std::string(names::kEncoderDecoderProj) + ".weight") != nullptr) {
    KELVO_ASSIGN_OR_RETURN(Linear proj, w.linear(names::kEncoderDecoderProj));
    if (proj.input_width() != d) {
      return Error::msg("linear " + std::string(names::kEncoderDecoderProj) + " reads " +
                        std::to_string(proj.input_width()) + " values, expected the encoder width " +
                        std::to_string(d));
    }
    enc.projection_.emplace(std::move(proj));
  }
  return enc;
}

// Runs the stages of `subsample` on host buffers. x holds the current stage's input and y its
// output, and they are swapped after each stage.
Result<EncoderOutput> ConformerEncoder::subsample_native(const Array& features, size_t valid_frames) const {
  namespace nk = kelvo_mlx_sys;
  profile::Scope stage_time("encoder.subsampling_other");
  const std::vector<int32_t> shape = features.shape();
  if (shape.size() != 3 || shape[0] != 1) return Error::msg("encoder batch length mismatch");
  KELVO_ASSIGN_OR_RETURN(std::vector<float> input, weights::host_f32(features));
  // The data is laid out as [rows, cols, channels], that is frames, features, channels, and starts
  // with one channel.
  int64_t rows = shape[1], cols = shape[2], channels = 1;
  // Counts the frames that carry signal, while `rows` includes padding; both shrink with each
  // strided stage.
  size_t length = valid_frames;
  // Stage buffers every element of which is written before it is read: not zeroed first (the first
  // stage's output is over 100 MB for a 35 s chunk).
  Buffer x(input.size()), y(0);
  std::copy(input.begin(), input.end(), x.data());
  for (const NativeSubsampling::Stage& stage : native_subsampling_->stages) {
    if (stage.pointwise) {
      // Frames at or past the valid length are zero before the product.
      const int64_t width = stage.pointwise->input_width;
      if (width != channels) return Error::msg("subsampling pointwise width mismatch");
      // Clamped because a length beyond the row count would put the start of the fill past the end
      // of the buffer.
      const int64_t valid = std::min<int64_t>(static_cast<int64_t>(length), rows);
      std::fill(x.data() + valid * cols * channels, x.data() + x.size(), 0.0f);
      y.reset(static_cast<size_t>(rows * cols * stage.pointwise->output_width));
      stage_time.next("encoder.subsampling_products");
      // Each frame and feature position is one row of `channels` values, hence rows * cols rows;
      // both counts stay as they are in a pointwise stage.
      KELVO_TRY(stage.pointwise->product(x.data(), rows * cols, y.data()));
      stage_time.next("encoder.subsampling_other");
      channels = stage.pointwise->output_width;
      nk::rows_apply(stage.relu ? nk::RowOp::AddBiasRelu : nk::RowOp::AddBias, y.data(), channels, rows * cols,
                     channels, stage.bias.data());
    } else {
      const int64_t out_channels = static_cast<int64_t>(stage.bias.size());
      const int64_t out_rows = nk::subsample_conv_out(rows, stage.kernel_size);
      const int64_t out_cols = nk::subsample_conv_out(cols, stage.kernel_size);
      // Tested before the sizes are multiplied and cast to size_t, where a negative count would
      // turn into a huge one.
      if (out_rows < 1 || out_cols < 1) return Error::msg("too few frames for the subsampling convolutions");
      y.reset(static_cast<size_t>(out_rows * out_cols * out_channels));
      nk::SubsampleConvArgs a;
      a.in = x.data();
      a.rows = rows;
      a.cols = cols;
      a.in_channels = channels;
      // The convolution is told the valid length, whereas the pointwise branch clears the padding
      // in x itself.
      a.valid_rows = static_cast<int64_t>(length);
      a.weight = stage.kernel.data();
      a.kernel = stage.kernel_size;
      a.bias = stage.bias.data();
      a.channels = out_channels;
      a.relu = stage.relu;
      a.out = y.data();
      stage_time.next("encoder.subsampling_convolutions");
      KELVO_TRY(nk::subsample_conv(a));
      stage_time.next("encoder.subsampling_other");
      rows = out_rows;
      cols = out_cols;
      channels = out_channels;
      // Rounds up like the feature count: 100 valid frames become 50, 25 and 13 over the three
      // strided stages.
      length -= length / 2;
    }
    x.swap(y);
  }
  // Catches a valid_frames larger than the input had; the copy below would otherwise read past the
  // last row.
  if (length > static_cast<size_t>(rows)) return Error::msg("computed encoder length exceeds convolution output");
  // [rows, cols, channels] -> [rows, channels × cols] for the valid rows, then the projection.
  const int64_t l = static_cast<int64_t>(length);
  y.reset(static_cast<size_t>(l * channels * cols));
  const float* from = x.data();
  float* flat = y.data();
  // Channels become the outer index and features the inner one, the order in which the linear's
  // weights were stored: with 16 features, channel 3 and feature 5 land in column 3 * 16 + 5 = 53.
  // The MLX path gets the same order from its transpose.
  for (int64_t t = 0; t < l; ++t)
    for (int64_t f = 0; f < cols; ++f)
      for (int64_t c = 0; c < channels; ++c) flat[(t * channels + c) * cols + f] = from[(t * cols + f) * channels + c];
  const weights::NativeLinear& out = *native_subsampling_->out;
  if (out.input_width != channels * cols) return Error::msg("encoder.pre_encode.out input width mismatch");
  std::vector<float> encoded(static_cast<size_t>(l * d_model_));
  stage_time.next("encoder.subsampling_products");
  // With no valid frames the product is skipped and the result has zero rows.
  if (l > 0) KELVO_TRY(out.product(y.data(), l, encoded.data()));
  stage_time.next("encoder.subsampling_other");
  nk::rows_apply(nk::RowOp::AddBias, encoded.data(), d_model_, l, d_model_, out.bias_or_null());
  KELVO_ASSIGN_OR_RETURN(Array encoded_array,
                         Array::from_data_f32(encoded, {1, static_cast<int32_t>(l), d_model_}));
  return EncoderOutput{std::move(encoded_array), length};
}

Result<EncoderOutput> ConformerEncoder::subsample(const Array& features, size_t valid_frames) const {
  // Both conditions are needed: native_ speaks for the layers and the environment switch,
  // native_subsampling_ for these stages.
  if (native_ && native_subsampling_) return subsample_native(features, valid_frames);
  KELVO_ASSIGN_OR_RETURN(const int32_t batch, features.dim(0));
  if (batch != 1) return Error::msg("encoder batch length mismatch");
  // Appends a channel axis of 1, since the convolutions take [batch, frames, features, channels].
  KELVO_ASSIGN_OR_RETURN(Array x, ops::expand_dims(features, {3}));
  size_t length = valid_frames;
  for (size_t e = 0; e < subsampling_.size(); ++e) {
    const SubsamplingConv& conv = subsampling_[e];
    // Masked again before each stage, because a 3-wide kernel and the added bias put non-zero
    // values into padding frames, which the next stage would mix into the last valid ones.
    KELVO_ASSIGN_OR_RETURN(Array masked, mask_time(x, length));
    Result<Array> y = conv.pointwise ? conv.pointwise->forward(masked)
                                     : ops::conv2d(masked, *conv.kernel, {conv.stride, conv.stride},
                                                   {conv.pad, conv.pad}, conv.groups);
    if (!y.ok()) return std::move(y).error();
    KELVO_ASSIGN_OR_RETURN(x, ops::add(*y, conv.bias));
    // Pointwise stages have stride 1 and keep the length.
    if (conv.stride == 2) length -= length / 2;
    // The depthwise stages 1 and 3 pass their result without activation to the pointwise stage
    // that follows.
    if (e == 0 || e == 2 || e == 4) {
      KELVO_ASSIGN_OR_RETURN(x, ops::relu(x));
    }
  }
  const std::vector<int32_t> s = x.shape();
  if (s.size() != 4 || s[0] != 1) return Error::msg("invalid subsampling output shape");
  KELVO_ASSIGN_OR_RETURN(Array xt, ops::transpose(x, {0, 1, 3, 2}));
  KELVO_ASSIGN_OR_RETURN(Array flat, ops::reshape(xt, {1, s[1], s[3] * s[2]}));
  KELVO_ASSIGN_OR_RETURN(x, pre_encode_out_->forward(flat));
  if (length > static_cast<size_t>(s[1]))
    return Error::msg("computed encoder length exceeds convolution output");
  const int32_t l = static_cast<int32_t>(length);
  // Drops the padding frames, so the layers attend to valid frames only and need no mask of their
  // own.
  if (l < s[1]) {
    KELVO_ASSIGN_OR_RETURN(x, ops::slice(x, {0, 0, 0}, {1, l, d_model_}));
  }
  // The lazy graph must run before the cache is cleared, as the convolutions' intermediates do not
  // exist until then.
  KELVO_TRY(x.eval());
  KELVO_TRY(stream::clear_cache());
  return EncoderOutput{std::move(x), length};
}

// An empty optional means the run was cancelled, which is not an error. `cancel` may be null; it
// is polled before each layer, so a request during the subsampling or inside a layer takes effect
// at the next layer boundary.
Result<std::optional<EncoderOutput>> ConformerEncoder::forward(const Array& features, size_t valid_frames,
                                                               const std::atomic<bool>* cancel) const {
  KELVO_ASSIGN_OR_RETURN(EncoderOutput front, subsample(features, valid_frames));
  Array x = std::move(front.encoded);
  const size_t length = front.length;
  const int32_t l = static_cast<int32_t>(length);
  // Refuses a length of 0, so input without valid frames ends in an error here and does not reach
  // the layers.
  KELVO_ASSIGN_OR_RETURN(std::vector<float> table, relative_positions(length, d_model_));
  const size_t n_layers = layers_.size();
  if (native_) {
    // The stack on host buffers: one copy in, one out.
    KELVO_ASSIGN_OR_RETURN(std::vector<float> host, x.to_vec_f32());
    // Shared by all layers of this call, so its buffers are allocated mostly once. It also carries
    // the flag for the precomputed first norm, which is why the layers must run in order on the
    // same scratch.
    NativeScratch scratch;
    // The position table laid out once for every layer's position product.
    const int64_t ld_positions = kelvo_mlx_sys::refined_input_stride(d_model_);
    // The pointer stays valid through the loop because the layers do not touch scratch.positions.
    float* positions = aligned_rows(scratch.positions, 2 * int64_t{l} - 1, ld_positions);
    for (int64_t r = 0; r < 2 * int64_t{l} - 1; ++r) {
      std::copy(table.begin() + r * d_model_, table.begin() + (r + 1) * d_model_, positions + r * ld_positions);
    }
    for (size_t i = 0; i < n_layers; ++i) {
      if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return std::optional<EncoderOutput>();
      // The last layer gets null, as no norm has to be prepared after it.
      const NativeConformerLayer* next = i + 1 < n_layers ? layers_[i + 1].native.get() : nullptr;
      KELVO_TRY(layers_[i].native->forward(host, l, positions, ld_positions, scratch, next));
    }
    KELVO_ASSIGN_OR_RETURN(x, Array::from_data_f32(host, {1, l, d_model_}));
  } else {
    KELVO_ASSIGN_OR_RETURN(Array positions, Array::from_data_f32(table, {1, 2 * l - 1, d_model_}));
    // Counts from 1, so that n is the number of layers finished when the interval is tested.
    for (size_t n = 1; n <= n_layers; ++n) {
      if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return std::optional<EncoderOutput>();
      KELVO_ASSIGN_OR_RETURN(x, layers_[n - 1].forward(x, positions));
      // Bounds how much graph piles up: with an interval of 2, evaluation follows layers 2, 4, 6
      // and so on, and the last layer in any case.
      if (n % eval_interval_ == 0 || n == n_layers) {
        KELVO_TRY(x.eval());
        // Sits inside the evaluation branch, yet no eighth layer is missed, because
        // parse_eval_interval returns 1 or 2 and both divide 8.
        if (n % 8 == 0) KELVO_TRY(stream::clear_cache());
      }
    }
  }
  // Changes only the width of the rows; the frame count returned is still the one from the
  // subsampling.
  if (projection_) {
    KELVO_ASSIGN_OR_RETURN(x, projection_->forward(x));
    KELVO_TRY(x.eval());
    KELVO_TRY(stream::clear_cache());
  }
  return std::optional<EncoderOutput>(EncoderOutput{std::move(x), length});
}

}  // namespace kelvo_mlx_cohere::encoder
