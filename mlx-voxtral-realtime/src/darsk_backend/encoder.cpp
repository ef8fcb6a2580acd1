// The streaming audio encoder, the whole-input encoder and the audio-embeddings buffer.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <limits>
#include <map>

#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using kelvo_mlx::Array;
using kelvo_mlx::DType;
using kelvo_mlx::MlxError;
using kelvo_mlx::Stream;
using Clock = std::chrono::steady_clock;

// Array shapes are int32 while frame, bin and position counts here are uint64, so counts are
// compared with this limit before they are narrowed. Past it a cast would give a wrong or negative
// dimension.
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

// Builds the weight name of one layer's tensor: layer 3 with "attention.wq" gives
// "encoder.transformer_layers.3.attention.wq".
std::string layer_name(uint64_t layer, std::string_view suffix) {
  return "encoder.transformer_layers." + std::to_string(layer) + "." + std::string(suffix);
}

// Positions clamp at UINT64_MAX and do not wrap. A wrapped position would look older than the ones
// before it and upset the causal comparison.
uint64_t saturating_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t elapsed_us(Clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

// Developer switch: with KELVO_MLX_PROFILE_STAGES=1 every streaming chunk evaluates after each
// stage and writes "[kelvo-encoder-stage-times] total_us=T <stage>=<us> ..." to standard error.
// Evaluating stage by stage removes the overlap of graph building and evaluation, so the total
// is a little above the unprofiled chunk; the split is what the profile is for.
class EncoderStageProfile {
 public:
  EncoderStageProfile() : start_(Clock::now()), last_(start_) {}

  // Evaluates `arrays` and books the time since the previous mark to `stage`.
  kelvo::Status mark(const char* stage, const std::vector<const Array*>& arrays) {
    // MLX builds its graph lazily, so the stage has to be evaluated before the clock is read.
    // Otherwise its cost would be booked to whichever later stage forces it.
    KELVO_TRY(Array::eval_many(arrays));
    const auto now = Clock::now();
    // Adds rather than assigns: the layers reuse the same stage names, and "residual_norm" is
    // marked twice within one layer, so each figure is a sum over the chunk.
    us_[stage] += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count());
    last_ = now;
    return kelvo::ok_status();
  }

  void print() const {
    std::string line = "[kelvo-encoder-stage-times] total_us=" + std::to_string(elapsed_us(start_));
    // The map is ordered by name, so the stages print alphabetically and not in the order they
    // ran.
    for (const auto& [stage, us] : us_) line += " " + stage + "=" + std::to_string(us);
    std::fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  Clock::time_point start_, last_;
  std::map<std::string, uint64_t> us_;
};

bool encoder_profile_enabled() {
  const char* v = std::getenv("KELVO_MLX_PROFILE_STAGES");
  // Just the exact text "1" turns profiling on; an unset variable, "true" or "01" leaves it off.
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// The profile of the chunk this thread is encoding, if any.
thread_local EncoderStageProfile* t_profile = nullptr;

kelvo::Status profile_mark(const char* stage, const std::vector<const Array*>& arrays) {
  // With no profile set this is a plain ok status and evaluates nothing, so the lazy graph of an
  // ordinary chunk is not cut into stages.
  return t_profile == nullptr ? kelvo::ok_status() : t_profile->mark(stage, arrays);
}

// The last `n` frames of a [1, L, C] array.
kelvo::Result<Array> last_frames(const Array& a, int32_t n, const Stream& s) {
  const auto shape = a.shape();
  // Needs at least n frames, or the start index goes negative. For L = 5 and n = 2 it returns
  // frames 3 and 4. The streaming callers meet this because they put history frames in front of a
  // chunk of at least one frame.
  return a.slice({0, shape[1] - n, 0}, {shape[0], shape[1], shape[2]}, {1, 1, 1}, s).into_result();
}

kelvo::Result<Array> zero_frames(int32_t n, int32_t channels, DType type, const Stream& s) {
  return Array::zeros({1, n, channels}, type, s).into_result();
}

// GELU(conv1d(input, weight, stride) + bias [C]). The convolution runs as a product on the
// native pool, reading the stored weights directly (MLX's single-threaded convolution and the
// weights widened per call were a tenth of a chunk); the bias and GELU as one native node (MLX's
// scalar erf on the calling thread was over a percent of a chunk).
kelvo::Result<Array> conv_gelu(const Array& input, const Array& weight, const Array& bias, int32_t stride,
                               const Stream& s) {
  // No padding is passed, so the output is shorter than the input: with kernel width 3, L frames
  // give (L - 3) / stride + 1. The callers put zero or history frames in front to make up for it,
  // which also keeps the convolution causal.
  KELVO_ASSIGN_OR_RETURN(Array y, input.conv1d_product(weight, stride, s));
  const auto bias_shape = bias.shape();
  if (bias_shape.size() != 1) {
    return MlxError{-1, "mlx_conv1d", "bias shape " + shape_text(bias_shape)}.to_error();
  }
  return y.bias_gelu(&bias, s).into_result();
}

// Checks a convolution's weight against its input channels and kernel width 3 before MLX sees
// them, so a bad weight file is an error rather than an exception inside the graph.
kelvo::Status check_conv_weight(const Array& weight, int32_t in_channels, std::string_view name) {
  const auto shape = weight.shape();
  // The weight is laid out as [output channels, width, input channels]. The output count is left
  // open here, since it becomes the channel count the next stage is checked against.
  if (shape.size() != 3 || shape[1] != 3 || shape[2] != in_channels) {
    return kelvo::Error::msg("encoder convolution weight shape mismatch for " + std::string(name) + ": " +
                             shape_text(shape));
  }
  return kelvo::ok_status();
}

// The mel values as [1, F, bins] in the first convolution's element type.
kelvo::Result<Array> mel_input(const std::vector<float>& values, uint64_t bins, uint64_t frames, DType type,
                               const Stream& s) {
  if (bins > static_cast<uint64_t>(kI32Max) || frames > static_cast<uint64_t>(kI32Max)) {
    return MlxError::check("Array::from_f32_slice shape").to_error();
  }
  const auto b = static_cast<int32_t>(bins), f = static_cast<int32_t>(frames);
  // The values arrive as one row of frames per bin, while the convolution wants time before
  // channels, hence the transpose. With 2 bins and 3 frames, v0..v5 become the frames (v0, v3),
  // (v1, v4) and (v2, v5).
  KELVO_ASSIGN_OR_RETURN(Array x, Array::from_f32_slice(values, {b, f}));
  KELVO_ASSIGN_OR_RETURN(Array xt, x.transpose_axes({1, 0}, s));
  KELVO_ASSIGN_OR_RETURN(Array x3, xt.reshape({1, f, b}, s));
  return x3.astype(type, s).into_result();
}

// A per-column vector of the weights (a bias or a norm weight, a few thousand values) as float32,
// the type the native nodes read; none when the weights have no such tensor. Stored in BF16, it
// is widened once per load and kept (derived_array_cache), not once per chunk: a chunk's 200 or
// so widenings were as many MLX operations on the stream thread between the kernels' jobs.
kelvo::Result<std::optional<Array>> f32_vector(MlxRealtimeRuntime& rt, std::string_view name, const Stream& s) {
  // Comes before the lookup because rt.weights is dereferenced further down when the cache has no
  // entry.
  KELVO_TRY(rt.ensure_loaded());
  // The prefix marks the entry as the widened form, so it cannot be taken for something stored
  // under the plain tensor name.
  const std::string key = "f32:" + std::string(name);
  if (auto it = rt.derived_array_cache.find(key); it != rt.derived_array_cache.end()) {
    KELVO_ASSIGN_OR_RETURN(Array kept, it->second.try_clone());
    return std::optional<Array>(std::move(kept));
  }
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> a, rt.weights->get(name));
  // A missing tensor is not remembered in the cache, and neither is one already in float32; both
  // are asked of the weights again at the next call.
  if (!a) return a;
  KELVO_ASSIGN_OR_RETURN(DType type, a->dtype());
  if (type == DType::Float32 || a->shape().size() != 1) return a;  // a misfit is the caller's to refuse
  KELVO_ASSIGN_OR_RETURN(Array wide, a->astype(DType::Float32, s));
  // Starts the cast now, without waiting for it, so the entry put in the cache is not a pending
  // operation left for some later chunk's graph to run.
  KELVO_TRY(Array::async_eval_many({&wide}));
  KELVO_ASSIGN_OR_RETURN(Array stored, wide.try_clone());
  rt.derived_array_cache.insert_or_assign(key, std::move(stored));
  return std::optional<Array>(std::move(wide));
}

// f32_vector of a tensor the weights must have ("missing tensor: {}").
kelvo::Result<Array> f32_tensor(MlxRealtimeRuntime& rt, std::string_view name, const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> a, f32_vector(rt, name, s));
  // Turns "no such tensor" into an error, for the norms and stem biases the encoder cannot do
  // without. Optional biases go through optional_bias instead.
  if (!a) return kelvo::Error::msg("missing tensor: " + std::string(name));
  return std::move(*a);
}

// The stem convolutions' weights as stored: the native convolution reads float32, float16 and
// bfloat16 itself; anything else is widened.
kelvo::Result<Array> stem_weight(MlxRealtimeRuntime& rt, std::string_view name, const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(Array a, rt.load_array(name));
  KELVO_ASSIGN_OR_RETURN(DType type, a.dtype());
  if (type == DType::Float32 || type == DType::Float16 || type == DType::BFloat16) return a;
  return a.astype(DType::Float32, s).into_result();
}

// The named optional bias [n] for rows `x` [.., n], checked against them; none when the weights
// have no such tensor.
kelvo::Result<std::optional<Array>> optional_bias(MlxRealtimeRuntime& rt, const Array& x, std::string_view name,
                                                  const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> bias, f32_vector(rt, name, s));
  if (!bias) return bias;
  const auto shape = bias->shape();
  if (shape.size() != 1) {
    return kelvo::Error::msg("bias tensor shape mismatch for " + std::string(name) + ": " + shape_text(shape));
  }
  const auto xs = x.shape();
  // The length must equal the last dimension exactly. Ordinary broadcasting would accept a bias of
  // length 1 and spread it over the columns; here rows [5, 1280] accept a bias [1280] and refuse a
  // bias [1].
  if (xs.empty() || xs.back() != shape[0]) {
    return MlxError{-1, "mlx_add", "bias " + std::string(name) + " " + shape_text(shape) + " against " + shape_text(xs)}
        .to_error();
  }
  return bias;
}

// x + (delta + bias) with delta and bias optional, then RMS-normed with `norm` if given: {sum}
// and/or {normed}, as Array::residual_rms_norm returns them.
kelvo::Result<std::vector<Array>> residual_norm(const Array& x, const Array* delta, const std::optional<Array>& bias,
                                                const Array* norm, const Stream& s) {
  // The pointers refer to the caller's objects, which must stay alive for the call. The result has
  // one entry when either the sum or the normed rows are asked for, and two, sum first, when both
  // are.
  return x.residual_rms_norm(delta, bias ? &*bias : nullptr, norm, kEncoderNormEps, s).into_result();
}

// The encoder's own value wins over the model-wide one, and 1,000,000 is used when the
// configuration gives neither.
float rope_theta(const std::optional<config::ModelConfigSummary>& summary) {
  if (summary && summary->encoder_rope_theta) return *summary->encoder_rope_theta;
  if (summary && summary->rope_theta) return *summary->rope_theta;
  return 1'000'000.0f;
}

}  // namespace

// ---- Small operations -------------------------------------------------------------------------

kelvo::Result<Array> build_causal_sliding_mask_with_positions(uint64_t q_len, uint64_t k_len, uint64_t q_start,
                                                              uint64_t k_start, uint64_t window) {
  // The dimensions must fit int32 and their product must fit size_t, as it sizes the vector below.
  // The k_len test comes first so that the division cannot be by zero.
  if (q_len > static_cast<uint64_t>(kI32Max) || k_len > static_cast<uint64_t>(kI32Max) ||
      (k_len != 0 && q_len > std::numeric_limits<size_t>::max() / k_len)) {
    return MlxError::check("Array::from_f32_slice shape").to_error();
  }
  // A window of 0 counts as 1, so a query can still attend its own position and its row is not
  // entirely minus infinity.
  const uint64_t w = std::max<uint64_t>(window, 1);
  std::vector<float> mask(q_len * k_len, -std::numeric_limits<float>::infinity());
  for (uint64_t i = 0; i < q_len; ++i) {
    const uint64_t qp = saturating_sum(q_start, i);
    for (uint64_t j = 0; j < k_len; ++j) {
      const uint64_t kp = saturating_sum(k_start, j);
      // Comparing kp <= qp first keeps the unsigned subtraction from wrapping. With q_start 4,
      // k_start 2 and window 2, query 0 stands at position 4: keys at 3 and 4 get 0, while the key
      // at 2 is two steps back and stays at minus infinity.
      if (kp <= qp && qp - kp < w) mask[i * k_len + j] = 0.0f;
    }
  }
  return Array::from_f32_slice(mask, {1, 1, static_cast<int32_t>(q_len), static_cast<int32_t>(k_len)}).into_result();
}

// Keeps the first `count` entries along axis 2, the token axis of a rank-4 key or value array. A
// count above what is held is cut to the held length, so the slice stays in range.
kelvo::Result<Array> slice_kv_tokens(const Array& array, uint64_t count, const Stream& s) {
  const auto shape = array.shape();
  if (shape.size() != 4) return kelvo::Error::msg("encoder kv cache shape mismatch: " + shape_text(shape));
  const auto keep = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(shape[2]), count));
  return array.slice({0, 0, 0, 0}, {shape[0], shape[1], keep, shape[3]}, {1, 1, 1, 1}, s).into_result();
}

// Replaces a layer's window with the newest `window` tokens of k and v, where `offset` is the
// absolute position of their first token. With offset 10, length 6 and window 4 it drops two
// tokens, keeps four and records 12 as the new pos_offset.
kelvo::Status store_encoder_kv_window(EncoderKvCache& cache, const Array& k, const Array& v, uint64_t window,
                                      uint64_t offset, const Stream& s) {
  const auto ks = k.shape(), vs = v.shape();
  if (ks.size() != 4 || vs.size() != 4 || ks != vs) {
    return kelvo::Error::msg("invalid encoder kv cache shape: k=" + shape_text(ks) + ", v=" + shape_text(vs));
  }
  const auto length = static_cast<uint64_t>(ks[2]);
  const uint64_t keep = std::min(window, length);
  std::optional<Array> kk, vv;
  if (keep < length) {
    const auto from = static_cast<int32_t>(length - keep);
    KELVO_ASSIGN_OR_RETURN(Array a, k.slice({0, 0, from, 0}, {ks[0], ks[1], ks[2], ks[3]}, {1, 1, 1, 1}, s));
    KELVO_ASSIGN_OR_RETURN(Array b, v.slice({0, 0, from, 0}, {vs[0], vs[1], vs[2], vs[3]}, {1, 1, 1, 1}, s));
    kk.emplace(std::move(a));
    vv.emplace(std::move(b));
  } else {
    KELVO_ASSIGN_OR_RETURN(Array a, k.try_clone());
    KELVO_ASSIGN_OR_RETURN(Array b, v.try_clone());
    kk.emplace(std::move(a));
    vv.emplace(std::move(b));
  }
  // Laid out row by row, so the cache does not hold a strided view into the longer array. Both
  // results are obtained before the cache is touched, so a failure here leaves the old window
  // whole.
  KELVO_ASSIGN_OR_RETURN(Array kc, kk->contiguous(false, s));
  KELVO_ASSIGN_OR_RETURN(Array vc, vv->contiguous(false, s));
  cache.k = std::move(kc);
  cache.v = std::move(vc);
  cache.tokens = keep;
  // The window's first position moves on by the number of tokens dropped, so pos_offset + tokens
  // still names the position after the newest one.
  cache.pos_offset = saturating_sum(offset, length - keep);
  return kelvo::ok_status();
}

// Cuts frames [start, end) out of every bin's row and keeps the bin-by-bin layout. Needs start <=
// end <= row_length and bins * row_length values. With 2 bins, row length 4 and the range 1 to 3
// it copies the elements 1, 2, 5 and 6.
std::vector<float> slice_realtime_mel_window(const std::vector<float>& values, uint64_t bins, uint64_t row_length,
                                             uint64_t start, uint64_t end) {
  std::vector<float> out;
  out.reserve(bins * (end - start));
  for (uint64_t b = 0; b < bins; ++b) {
    const auto row = values.begin() + static_cast<std::ptrdiff_t>(b * row_length);
    out.insert(out.end(), row + static_cast<std::ptrdiff_t>(start), row + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

uint64_t MlxRealtimeRuntime::encoder_sliding_window() const {
  return switches::encoder_sliding_window(config.model_config ? &*config.model_config : nullptr);
}

kelvo::Result<std::tuple<int32_t, int32_t, int32_t>> MlxRealtimeRuntime::encoder_attention_dims(
    int32_t q_dim, int32_t k_dim, int32_t v_dim) const {
  return resolve_encoder_head_geometry(config.model_config, q_dim, k_dim, v_dim);
}

// Returns the head count, the number of key heads and the head width. The configured count is used
// if it divides both q_dim and k_dim; otherwise the count is chosen from the widths. For 1280
// columns a configured 12 leaves a remainder of 8, so the list below decides, and 32 heads of
// width 40 result.
kelvo::Result<std::tuple<int32_t, int32_t, int32_t>> resolve_encoder_head_geometry(
    const std::optional<config::ModelConfigSummary>& summary, int32_t q_dim, int32_t k_dim, int32_t v_dim) {
  int32_t heads = 0;
  if (summary && summary->n_heads && *summary->n_heads > 0 && *summary->n_heads <= static_cast<uint64_t>(kI32Max)) {
    const auto n = static_cast<int32_t>(*summary->n_heads);
    if (q_dim % n == 0 && k_dim % n == 0) heads = n;
  }
  if (heads == 0) {
    heads = 1;
    // Tried from the largest down, and the first common divisor wins. One head remains when none
    // of them fits.
    for (int32_t h : {32, 24, 16, 12, 8, 6, 4, 2}) {
      if (q_dim % h == 0 && k_dim % h == 0) {
        heads = h;
        break;
      }
    }
  }
  const int32_t hd = q_dim / heads;
  // The hd >= 1 test guards the remainders after it: q_dim 0 gives hd 0, which would be a division
  // by zero. The middle value may differ from the first: q_dim 1280 with k_dim 640 gives 32 heads,
  // 16 key heads and width 40.
  if (hd >= 1 && k_dim % hd == 0 && v_dim % hd == 0) return std::make_tuple(heads, k_dim / hd, hd);
  return kelvo::Error::msg("invalid encoder attention dims: q_dim=" + std::to_string(q_dim) +
                           ", k_dim=" + std::to_string(k_dim) + ", v_dim=" + std::to_string(v_dim) +
                           ", n_heads=" + std::to_string(heads) + ", head_dim=" + std::to_string(hd));
}

// Adds the named bias to rows of rank 2. Without such a tensor x comes back as it was, so only the
// biased result goes through the contiguous step.
kelvo::Result<Array> MlxRealtimeRuntime::add_optional_bias(Array x, std::string_view name, const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> bias, optional_bias(*this, x, name, s));
  if (!bias) return x;
  KELVO_ASSIGN_OR_RETURN(Array b, bias->reshape({1, bias->shape()[0]}, s));
  KELVO_ASSIGN_OR_RETURN(Array sum, x.add(b, s));
  return sum.contiguous(false, s).into_result();
}

kelvo::Result<Array> MlxRealtimeRuntime::project_named(const Array& x, std::string_view name, const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight w, load_quantized_linear(name));
  return w.project(x, s);
}

kelvo::Result<std::vector<Array>> MlxRealtimeRuntime::project_named_parts(const Array& x,
                                                                         const std::vector<std::string>& names,
                                                                         const Stream& s) {
  // Filled completely before addresses are taken: the loop below stores pointers into its
  // elements, and a later push_back could move them.
  std::vector<RuntimeQuantizedLinearWeight> weights;
  for (const std::string& name : names) {
    KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight w, load_quantized_linear(name));
    weights.push_back(std::move(w));
  }
  const auto xs = x.shape();
  std::vector<const kelvo_mlx::QuantizedMatrix*> q4;
  for (const RuntimeQuantizedLinearWeight& w : weights) {
    // The joint product needs every matrix to be 4-bit, with one common group size and an input
    // width equal to the last dimension of x. One misfit empties q4, which sends the whole list,
    // and not just that matrix, down the one-by-one path.
    const auto* m = std::get_if<kelvo_mlx::QuantizedMatrix>(&w.matrix);
    if (m == nullptr || m->bits() != 4 || m->group_size() < 1 || xs.empty() || xs.back() != w.in_dim ||
        (!q4.empty() && m->group_size() != q4.front()->group_size())) {
      q4.clear();
      break;
    }
    q4.push_back(m);
  }
  // The joint product is used for up to four matrices. The results follow the order of `names` on
  // either path, and the callers rely on that when they pick them by index.
  if (!q4.empty() && q4.size() <= 4) return x.quantized_matmul_q4_affine_parts(q4, s).into_result();
  // Anything else one by one, with project's checks and errors.
  std::vector<Array> out;
  for (const RuntimeQuantizedLinearWeight& w : weights) {
    KELVO_ASSIGN_OR_RETURN(Array y, w.project(x, s));
    out.push_back(std::move(y));
  }
  return out;
}

kelvo::Result<Array> MlxRealtimeRuntime::gate_up_swiglu(const Array& x, uint64_t layer, const Stream& s) {
  const std::string gate_name = layer_name(layer, "feed_forward_w1"), up_name = layer_name(layer, "feed_forward_w3");
  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight gate, load_quantized_linear(gate_name));
  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight up, load_quantized_linear(up_name));
  const auto* g4 = std::get_if<kelvo_mlx::QuantizedMatrix>(&gate.matrix);
  const auto* u4 = std::get_if<kelvo_mlx::QuantizedMatrix>(&up.matrix);
  const auto xs = x.shape();
  KELVO_ASSIGN_OR_RETURN(DType x_type, x.dtype());
  // The fused node needs both matrices 4-bit with equal group sizes and output widths, and float32
  // rows of the right width. A model that misses one of these still works, through separate
  // products and a SwiGLU step after them.
  if (g4 != nullptr && u4 != nullptr && g4->bits() == 4 && u4->bits() == 4 && g4->group_size() >= 1 &&
      g4->group_size() == u4->group_size() && gate.out_dim == up.out_dim && !xs.empty() &&
      xs.back() == gate.in_dim && xs.back() == up.in_dim && x_type == DType::Float32) {
    // Both products and the SwiGLU in one node, one pool job.
    KELVO_ASSIGN_OR_RETURN(Array g, x.quantized_gate_up_swiglu_q4_affine(*g4, *u4, s));
    KELVO_TRY(profile_mark("ffn_gate_up_swiglu", {&g}));
    return g;
  }
  KELVO_ASSIGN_OR_RETURN(std::vector<Array> gate_up, project_named_parts(x, {gate_name, up_name}, s));
  const Array a = std::move(gate_up[0]), b = std::move(gate_up[1]);
  KELVO_TRY(profile_mark("ffn_up_products", {&a, &b}));
  // The fused path compared the output widths up front; here the two products come back
  // separately, so their shapes are compared before they are multiplied element by element.
  if (a.shape() != b.shape()) {
    return MlxError{-1, "mlx_multiply", "gate " + shape_text(a.shape()) + " against up " + shape_text(b.shape())}.to_error();
  }
  KELVO_ASSIGN_OR_RETURN(Array g, a.swiglu(b, s));
  KELVO_TRY(profile_mark("swiglu", {&g}));
  return g;
}

// ---- The audio-embeddings buffer ---------------------------------------------------------------

kelvo::Status MlxRealtimeRuntime::append_realtime_audio_embeddings(Array rows, const Stream& s) {
  const auto shape = rows.shape();
  // Rows that are not rank 2, or that number zero, are ignored and reported as success, so the
  // buffer and its shape stay as they were.
  if (shape.size() != 2 || shape[0] == 0) return kelvo::ok_status();
  auto& d = decode;
  if (switches::segment_realtime_audio_embeddings_enabled()) {
    KELVO_ASSIGN_OR_RETURN(Array a, rows.contiguous(false, s));
    if (switches::eval_realtime_audio_embeddings_each_append_enabled()) {
      // Evaluated before the buffer cache is cleared, so that the memory used while computing
      // these rows has already been given back and can be released.
      KELVO_TRY(Array::eval_many({&a}));
      clear_mlx_buffer_cache();
    }
    const int32_t k = shape[0], width = shape[1];
    // The recorded shape counts the joined array and the segments together, so the number of rows
    // so far is known without joining anything.
    int64_t n = d.realtime_audio_embedding_shape.empty() ? 0 : d.realtime_audio_embedding_shape[0];
    // Rows of another width cannot be joined to the old ones, so the buffer starts again. The
    // decoder cache was built from the old rows and has to go with them, and n falls to 0 so that
    // the new shape counts just this append.
    if (d.realtime_audio_embedding_shape.size() == 2 && d.realtime_audio_embedding_shape[1] != width) {
      d.realtime_audio_embeddings.reset();
      d.realtime_audio_embedding_segments.clear();
      d.realtime_audio_embedding_pending_tokens = 0;
      d.realtime_audio_embedding_shape.clear();
      invalidate_realtime_decoder_cache("audio_embedding_dim_changed");
      n = 0;
    }
    d.realtime_audio_embedding_segments.push_back(std::move(a));
    // Counts rows that sit in segments and have not been joined;
    // materialize_realtime_audio_embeddings sets it back to 0.
    saturating_add(d.realtime_audio_embedding_pending_tokens, static_cast<uint64_t>(k));
    d.realtime_audio_embedding_shape = {static_cast<int32_t>(std::min<int64_t>(n + k, kI32Max)), width};
    return kelvo::ok_status();
  }
  // Concatenated mode: one array, re-copied at every append. A changed width cannot be joined,
  // so it starts the buffer again, as the segmented mode does.
  std::optional<Array> joined;
  if (d.realtime_audio_embeddings && d.realtime_audio_embeddings->shape().size() == 2 &&
      d.realtime_audio_embeddings->shape()[1] == shape[1]) {
    KELVO_ASSIGN_OR_RETURN(Array c, Array::concatenate({&*d.realtime_audio_embeddings, &rows}, 0, s));
    joined.emplace(std::move(c));
  } else {
    // Reached on the first append too, when there is no old buffer and so nothing the decoder
    // could have cached from it.
    if (d.realtime_audio_embeddings) invalidate_realtime_decoder_cache("audio_embedding_dim_changed");
    KELVO_ASSIGN_OR_RETURN(Array c, rows.try_clone());
    joined.emplace(std::move(c));
  }
  KELVO_ASSIGN_OR_RETURN(Array fresh, joined->contiguous(false, s));
  if (switches::eval_realtime_audio_embeddings_each_append_enabled()) {
    KELVO_TRY(Array::eval_many({&fresh}));
    clear_mlx_buffer_cache();
  }
  // The shape is read before the array is moved into the buffer. Both are replaced after the copy,
  // and the evaluation if it is switched on, have succeeded, so a failure there leaves the old
  // rows and their shape in place.
  d.realtime_audio_embedding_shape = fresh.shape();
  d.realtime_audio_embeddings = std::move(fresh);
  return kelvo::ok_status();
}

// Joins the segments into one array and returns a handle to it, or an empty optional when no rows
// are held. The recorded shape needs no change, because joining alters neither the row count nor
// the width.
kelvo::Result<std::optional<Array>> MlxRealtimeRuntime::materialize_realtime_audio_embeddings(const Stream& s) {
  auto& d = decode;
  std::vector<const Array*> parts;
  // The joined array holds the oldest rows, so it goes first; the segments follow in the order
  // they were appended.
  if (d.realtime_audio_embeddings) parts.push_back(&*d.realtime_audio_embeddings);
  for (const Array& seg : d.realtime_audio_embedding_segments) parts.push_back(&seg);
  if (parts.empty()) return std::optional<Array>();
  if (parts.size() > 1) {
    KELVO_ASSIGN_OR_RETURN(Array joined, Array::concatenate(parts, 0, s));
    KELVO_ASSIGN_OR_RETURN(Array c, joined.contiguous(false, s));
    d.realtime_audio_embeddings = std::move(c);
  } else if (!d.realtime_audio_embeddings) {
    d.realtime_audio_embeddings = std::move(d.realtime_audio_embedding_segments.front());
  }
  d.realtime_audio_embedding_segments.clear();
  d.realtime_audio_embedding_pending_tokens = 0;
  KELVO_ASSIGN_OR_RETURN(Array handle, d.realtime_audio_embeddings->try_clone());
  return std::optional<Array>(std::move(handle));
}

// Gives the whole buffer as one array of the wanted type, backed by a block that is kept between
// calls. Rows converted earlier are reused, so a call converts just the rows added since, and the
// segments need not be joined first.
kelvo::Result<Array> MlxRealtimeRuntime::realtime_audio_embeddings_as(DType type, const Stream& s) {
  auto& d = decode;
  const auto& shape = d.realtime_audio_embedding_shape;
  if (shape.size() != 2 || shape[0] <= 0 || shape[1] <= 0) {
    return kelvo::Error::msg("darsk realtime audio embeddings are empty");
  }
  const uint64_t total = static_cast<uint64_t>(shape[0]), width = static_cast<uint64_t>(shape[1]);
  const uint64_t row_bytes = width * kelvo_mlx::dtype_size(type);
  // Room before the rows: MLX may read a block header there.
  constexpr size_t kHead = 64;
  auto& c = d.session_typed_audio;
  // The kept rows are useless for another type or width. Holding more rows than the buffer now has
  // means the buffer was restarted or rolled back, so the block is dropped then as well.
  if (!c.block || c.dtype != type || c.width != width || c.rows > total) {
    c = RuntimeDecodeState::SessionTypedAudioRows{};
    c.dtype = type;
    c.width = width;
  }
  if (total > c.capacity) {
    // At least doubles, so growing costs little per row over a long session. Needing 300 rows with
    // a capacity of 256 gives 512, and the first block has room for 256 rows or more.
    const uint64_t capacity = std::max<uint64_t>({total, c.capacity * 2, 256});
    auto* raw = static_cast<std::byte*>(std::aligned_alloc(kHead, kHead + capacity * row_bytes));
    if (raw == nullptr) return kelvo::Error::msg("darsk realtime audio rows: out of memory");
    // Memory from aligned_alloc must be released with free, not delete, hence the deleter. The
    // block is shared because the arrays handed out below keep a reference to it.
    std::shared_ptr<std::byte> block(raw, [](std::byte* b) { std::free(b); });
    // Carries the converted rows over to the larger block. The old block lives on for as long as
    // an array returned earlier still refers to it.
    if (c.rows > 0) std::memcpy(block.get() + kHead, c.block.get() + kHead, c.rows * row_bytes);
    c.block = std::move(block);
    c.capacity = capacity;
  }

  // The rows not yet held, part by part, oldest first.
  std::vector<const Array*> parts;
  if (d.realtime_audio_embeddings) parts.push_back(&*d.realtime_audio_embeddings);
  for (const Array& seg : d.realtime_audio_embedding_segments) parts.push_back(&seg);
  uint64_t at = 0;
  for (const Array* part : parts) {
    const auto ps = part->shape();
    if (ps.size() != 2 || static_cast<uint64_t>(std::max(ps[1], 0)) != width) {
      return kelvo::Error::msg("darsk realtime audio rows shape mismatch: " + shape_text(ps));
    }
    const uint64_t n = static_cast<uint64_t>(std::max(ps[0], 0));
    // `at` is the index of this part's first row in the whole buffer. With 10 rows held and parts
    // of 8 and 5, the first part is skipped; the second starts at 8, so lo is 2 and its last three
    // rows are written from row 10 on.
    if (at + n > c.rows) {
      const int32_t lo = static_cast<int32_t>(c.rows > at ? c.rows - at : 0);
      KELVO_ASSIGN_OR_RETURN(Array rows, part->slice({lo, 0}, {ps[0], ps[1]}, {1, 1}, s));
      KELVO_ASSIGN_OR_RETURN(Array typed, rows.astype(type, s));
      KELVO_ASSIGN_OR_RETURN(Array packed, typed.contiguous(false, s));
      // The bytes are read directly below, which needs the lazy array computed first and its
      // layout confirmed as readable from the host.
      KELVO_TRY(Array::eval_many({&packed}));
      KELVO_TRY(packed.check_host_readable({type}, "darsk realtime audio rows layout"));
      const uint64_t first = at + static_cast<uint64_t>(lo);
      // The capacity was sized from the recorded shape. If the parts hold more rows than that
      // shape says, the copy would run past the block, so it stops here.
      if (first + (n - lo) > c.capacity) return kelvo::Error::msg("darsk realtime audio rows exceed the buffer");
      std::memcpy(c.block.get() + kHead + first * row_bytes, packed.raw().data<std::byte>(), (n - lo) * row_bytes);
    }
    at += n;
  }
  // Fewer rows than the recorded shape would leave part of the block unwritten. c.rows still has
  // its old value at this point, so the next call converts the new rows again.
  if (at != total) {
    return kelvo::Error::msg("darsk realtime audio rows count mismatch: " + std::to_string(at) + " against " +
                             std::to_string(total));
  }
  c.rows = total;
  // The array reads the block in place. The callback does nothing when called, but the reference
  // it captures keeps the block alive as long as the array. Later calls write behind the rows
  // counted in c.rows, so rows handed out earlier are not overwritten.
  return Array::from_external(c.block.get() + kHead, {shape[0], shape[1]}, type,
                              [keep = c.block](void*) {})
      .into_result();
}

// ---- One encoder layer ------------------------------------------------------------------------

kelvo::Result<Array> MlxRealtimeRuntime::streaming_encoder_layer_output_from_hidden(uint64_t layer, Array hidden,
                                                                                    const Stream& s) {
  return encoder_layer(layer, std::move(hidden), true, s);
}

// One pre-norm layer: normed rows go through attention and are added to the input, then that sum
// is normed, goes through SwiGLU and is added again. With `streaming` set, the layer also reads
// and replaces its key/value window in decode.encoder_kv_caches; without it no stream state is
// touched.
kelvo::Result<Array> MlxRealtimeRuntime::encoder_layer(uint64_t layer, Array hidden, bool streaming,
                                                       const Stream& s) {
  const Array h = std::move(hidden);
  const auto hs = h.shape();
  if (hs.size() != 2) {
    return kelvo::Error::msg(std::string(streaming ? "streaming encoder" : "encoder") + " hidden shape mismatch: " +
                             shape_text(hs));
  }
  const int32_t t = hs[0];

  // The stages between the products run on native kernels: the norms with the residual adds
  // and output biases folded in, SwiGLU, and (streaming) one attention step that applies RoPE,
  // reads the kept window in place and writes rows in the output projection's layout.
  KELVO_ASSIGN_OR_RETURN(Array attn_norm, f32_tensor(*this, layer_name(layer, "attention_norm.weight"), s));
  // Without a delta there is no sum to return, so the first entry is the normed rows. h itself is
  // kept unnormed for the residual add after attention.
  KELVO_ASSIGN_OR_RETURN(std::vector<Array> xn, residual_norm(h, nullptr, std::nullopt, &attn_norm, s));
  const Array x = std::move(xn[0]);
  KELVO_TRY(profile_mark("norm", {&x}));

  // q, k and v read the same normed rows: one product node, one pool job.
  KELVO_ASSIGN_OR_RETURN(std::vector<Array> qkv,
                         project_named_parts(x,
                                             {layer_name(layer, "attention.wq"), layer_name(layer, "attention.wk"),
                                              layer_name(layer, "attention.wv")},
                                             s));
  Array q = std::move(qkv[0]), k = std::move(qkv[1]), v = std::move(qkv[2]);
  // The q, k and v biases are fetched and checked here but not added: the attention step receives
  // pointers to them and applies them itself. These optionals must therefore outlive the
  // encoder_attention call.
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> q_bias, optional_bias(*this, q, layer_name(layer, "attention.wq.bias"), s));
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> k_bias, optional_bias(*this, k, layer_name(layer, "attention.wk.bias"), s));
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> v_bias, optional_bias(*this, v, layer_name(layer, "attention.wv.bias"), s));
  KELVO_TRY(profile_mark("qkv_products", {&q, &k, &v}));
  const auto qs = q.shape(), ks = k.shape(), vs = v.shape();
  if (qs.size() != 2 || ks.size() != 2 || vs.size() != 2) {
    return kelvo::Error::msg(std::string(streaming ? "streaming encoder" : "encoder") + " qkv shape mismatch: q=" +
                             shape_text(qs) + ", k=" + shape_text(ks) + ", v=" + shape_text(vs));
  }
  KELVO_ASSIGN_OR_RETURN(auto dims, encoder_attention_dims(qs[1], ks[1], vs[1]));
  const int32_t heads = std::get<0>(dims), hd = std::get<2>(dims);
  // The step takes a single head width for keys and values, so the two must be equally wide. The
  // geometry check alone would let through different multiples of hd.
  if (vs[1] != ks[1]) {
    return kelvo::Error::msg("invalid encoder attention dims: q_dim=" + std::to_string(qs[1]) +
                             ", k_dim=" + std::to_string(ks[1]) + ", v_dim=" + std::to_string(vs[1]) +
                             ", n_heads=" + std::to_string(heads) + ", head_dim=" + std::to_string(hd));
  }
  const float theta = rope_theta(config.model_config);
  // The usual scaling of dot-product attention by the head width: hd 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

  // Both paths run the same native attention step; what differs is the window and what is held.
  Array::EncoderAttentionStep step;
  step.n_heads = heads;
  step.rope_theta = theta;
  step.scale = scale;
  step.q_bias = q_bias ? &*q_bias : nullptr;
  step.k_bias = k_bias ? &*k_bias : nullptr;
  step.v_bias = v_bias ? &*v_bias : nullptr;
  std::optional<Array> attended;
  if (streaming) {
    // The slots are made by encode_streaming_frames before it runs the layers; a caller that comes
    // here directly must have sized the vector already.
    if (layer >= decode.encoder_kv_caches.size()) {
      return kelvo::Error::msg("streaming encoder cache slot missing at layer-" + std::to_string(layer));
    }
    EncoderKvCache& entry = decode.encoder_kv_caches[layer];
    std::optional<Array> kc, vc;
    if (entry.filled()) {
      KELVO_ASSIGN_OR_RETURN(Array a, slice_kv_tokens(*entry.k, entry.tokens, s));
      KELVO_ASSIGN_OR_RETURN(Array b, slice_kv_tokens(*entry.v, entry.tokens, s));
      kc.emplace(std::move(a));
      vc.emplace(std::move(b));
    }
    // The absolute position of the first new row: the tokens already dropped plus those held. With
    // pos_offset 100 and 748 tokens held it is 848.
    const uint64_t position = saturating_sum(entry.pos_offset, entry.tokens);
    if (position > static_cast<uint64_t>(kI32Max)) {
      return MlxError{-1, "mlx_fast_rope", "position " + std::to_string(position) + " beyond i32"}.to_error();
    }
    // The sliding causal window by absolute positions; the next window keeps the newest rows.
    const uint64_t window = encoder_sliding_window();
    // Taken from the sliced array and not from entry.tokens, because slice_kv_tokens may return
    // fewer tokens than it was asked for.
    const uint64_t held = kc ? static_cast<uint64_t>(kc->shape()[2]) : 0;
    const uint64_t length = held + static_cast<uint64_t>(t);
    // With window 750, 748 held rows and 4 new ones, length is 752 and 750 rows are kept. The
    // lower bound of 1 keeps the next window from being empty when the window is 0.
    const uint64_t keep = std::min(std::max<uint64_t>(window, 1), length);
    step.n_keep = static_cast<int32_t>(keep);
    step.rope_offset = position;
    step.q_start = position;
    // Keys begin at the oldest held row or, when nothing is held, at the new rows themselves.
    // Window and causality are judged by the distance between q_start and k_start, so the two must
    // count from the same origin.
    step.k_start = kc ? entry.pos_offset : position;
    step.window = window;
    step.held_keys = kc ? &*kc : nullptr;
    step.held_values = vc ? &*vc : nullptr;
    KELVO_ASSIGN_OR_RETURN(std::vector<Array> outs, q.encoder_attention(k, v, step, s));
    attended.emplace(std::move(outs[0]));
    // The step returns the attended rows followed by the keys and values of the next window. Its
    // inputs kc and vc are separate handles, so the entry can be overwritten here.
    entry.k = std::move(outs[1]);
    entry.v = std::move(outs[2]);
    entry.tokens = keep;
    // Moves on by the rows dropped. In the example with offset 100, 748 held and 4 new rows, the
    // offset becomes 102 with 750 tokens, so the next chunk starts at 852, exactly 4 after this
    // one's 848.
    entry.pos_offset = saturating_sum(entry.pos_offset, length - keep);
    KELVO_TRY(profile_mark("attention_rope_window", {&*attended, &*entry.k, &*entry.v}));
  } else {
    // Plainly causal over the whole input: the same attention step with no window and nothing
    // held, so a whole input gives the streaming path's bits wherever the window reaches back to
    // the start; blocked over rows and keys, never the whole score matrix.
    step.n_keep = 1;  // the step's next window, not kept: nothing follows a whole input
    step.window = UINT64_MAX;
    KELVO_ASSIGN_OR_RETURN(std::vector<Array> outs, q.encoder_attention(k, v, step, s));
    attended.emplace(std::move(outs[0]));
  }

  KELVO_ASSIGN_OR_RETURN(Array o, project_named(*attended, layer_name(layer, "attention.wo"), s));
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> o_bias, optional_bias(*this, o, layer_name(layer, "attention.wo.bias"), s));
  KELVO_TRY(profile_mark("wo_product", {&o}));
  // The residual add needs the layer's input shape, so an output projection of the wrong width is
  // refused here and not inside the native kernel.
  if (o.shape() != hs) {
    return MlxError{-1, "mlx_add", "attention output " + shape_text(o.shape()) + " against " + shape_text(hs)}.to_error();
  }
  KELVO_ASSIGN_OR_RETURN(Array ffn_norm, f32_tensor(*this, layer_name(layer, "ffn_norm.weight"), s));
  // Returns the sum first and the normed sum second: h1 is carried on to the next residual add,
  // while x2 feeds the feed-forward part.
  KELVO_ASSIGN_OR_RETURN(std::vector<Array> r1, residual_norm(h, &o, o_bias, &ffn_norm, s));
  const Array h1 = std::move(r1[0]), x2 = std::move(r1[1]);
  KELVO_TRY(profile_mark("residual_norm", {&h1, &x2}));
  KELVO_ASSIGN_OR_RETURN(Array g, gate_up_swiglu(x2, layer, s));
  KELVO_ASSIGN_OR_RETURN(Array f, project_named(g, layer_name(layer, "feed_forward_w2"), s));
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> f_bias,
                         optional_bias(*this, f, layer_name(layer, "feed_forward_w2.bias"), s));
  KELVO_TRY(profile_mark("ffn_down_product", {&f}));
  if (f.shape() != hs) {
    return MlxError{-1, "mlx_add", "feed-forward output " + shape_text(f.shape()) + " against " + shape_text(hs)}.to_error();
  }
  // No norm is given, so just the sum comes back. The next layer's attention_norm, or
  // transformer_norm after the last layer, does the norming.
  KELVO_ASSIGN_OR_RETURN(std::vector<Array> r2, residual_norm(h1, &f, f_bias, nullptr, s));
  KELVO_TRY(profile_mark("residual_norm", {&r2[0]}));
  return std::move(r2[0]);
}

// ---- Streaming ingest -------------------------------------------------------------------------

namespace {

using EncoderStreamSnapshot = EncoderStreamState;

kelvo::Result<std::optional<Array>> clone_opt(const std::optional<Array>& a) {
  if (!a) return std::optional<Array>();
  KELVO_ASSIGN_OR_RETURN(Array c, a->try_clone());
  return std::optional<Array>(std::move(c));
}

// Collects the stream state that encoding a chunk may change, so a failed chunk can be undone. A
// field that encoding changes but that is missing here would keep its half-updated value after a
// rollback. Counters such as ingest_calls and mel_frames are left out, so a failed chunk stays
// counted.
kelvo::Result<EncoderStreamSnapshot> take_snapshot(const RuntimeDecodeState& d) {
  EncoderStreamSnapshot s;
  KELVO_ASSIGN_OR_RETURN(s.conv1_tail, clone_opt(d.conv1_tail));
  KELVO_ASSIGN_OR_RETURN(s.conv2_tail, clone_opt(d.conv2_tail));
  KELVO_ASSIGN_OR_RETURN(s.encoder_ds_buf, clone_opt(d.encoder_ds_buf));
  KELVO_ASSIGN_OR_RETURN(s.realtime_audio_embeddings, clone_opt(d.realtime_audio_embeddings));
  for (const auto& c : d.encoder_kv_caches) {
    KELVO_ASSIGN_OR_RETURN(EncoderKvCache copy, c.clone());
    s.encoder_kv_caches.push_back(std::move(copy));
  }
  for (const auto& seg : d.realtime_audio_embedding_segments) {
    KELVO_ASSIGN_OR_RETURN(Array copy, seg.try_clone());
    s.realtime_audio_embedding_segments.push_back(std::move(copy));
  }
  s.conv1_tail_frames = d.conv1_tail_frames;
  s.conv1_tail_bins = d.conv1_tail_bins;
  s.conv2_tail_frames = d.conv2_tail_frames;
  s.conv2_tail_channels = d.conv2_tail_channels;
  s.conv2_total_conv1_frames = d.conv2_total_conv1_frames;
  s.encoder_ds_buf_frames = d.encoder_ds_buf_frames;
  s.encoder_ds_buf_width = d.encoder_ds_buf_width;
  s.mel_bins = d.mel_bins;
  s.encoder_layers_ran = d.encoder_layers_ran;
  s.realtime_audio_embedding_pending_tokens = d.realtime_audio_embedding_pending_tokens;
  s.realtime_audio_embedding_shape = d.realtime_audio_embedding_shape;
  return s;
}

// Mirrors take_snapshot field by field; the two lists have to be changed together. Arrays and
// their frame counts are put back as pairs, because the encoder uses both to decide what to put in
// front of the next chunk.
void restore_snapshot(RuntimeDecodeState& d, EncoderStreamSnapshot s) {
  d.conv1_tail = std::move(s.conv1_tail);
  d.conv1_tail_frames = s.conv1_tail_frames;
  d.conv1_tail_bins = s.conv1_tail_bins;
  d.conv2_tail = std::move(s.conv2_tail);
  d.conv2_tail_frames = s.conv2_tail_frames;
  d.conv2_tail_channels = s.conv2_tail_channels;
  d.conv2_total_conv1_frames = s.conv2_total_conv1_frames;
  d.encoder_ds_buf = std::move(s.encoder_ds_buf);
  d.encoder_ds_buf_frames = s.encoder_ds_buf_frames;
  d.encoder_ds_buf_width = s.encoder_ds_buf_width;
  d.encoder_kv_caches = std::move(s.encoder_kv_caches);
  d.mel_bins = s.mel_bins;
  d.encoder_layers_ran = s.encoder_layers_ran;
  d.realtime_audio_embeddings = std::move(s.realtime_audio_embeddings);
  d.realtime_audio_embedding_segments = std::move(s.realtime_audio_embedding_segments);
  d.realtime_audio_embedding_pending_tokens = s.realtime_audio_embedding_pending_tokens;
  d.realtime_audio_embedding_shape = std::move(s.realtime_audio_embedding_shape);
}

}  // namespace

kelvo::Result<EncoderStreamState> MlxRealtimeRuntime::encoder_stream_state() const { return take_snapshot(decode); }

void MlxRealtimeRuntime::restore_encoder_stream_state(EncoderStreamState state) {
  restore_snapshot(decode, std::move(state));
}

kelvo::Status MlxRealtimeRuntime::ingest_realtime_mel(const MelChunk& chunk) {
  // The streaming path encodes just the new frames and carries convolution tails and per-layer
  // windows from call to call. The windowed path keeps the whole mel history and encodes a recent
  // stretch of it again.
  if (!switches::realtime_incremental_encoder_enabled()) return ingest_realtime_mel_windowed(chunk);
  return ingest_realtime_mel_streaming(chunk);
}

kelvo::Status MlxRealtimeRuntime::ingest_realtime_mel_streaming(const MelChunk& chunk) {
  auto& d = decode;
  saturating_add(d.ingest_calls, 1);
  // An empty chunk counts as a call but not as a chunk, and leaves the stream state alone.
  if (chunk.frames == 0) return kelvo::ok_status();
  saturating_add(d.mel_chunks, 1);
  saturating_add(d.mel_frames, chunk.frames);
  saturating_add(d.mel_values, chunk.values.size());

  // Taken before the bins are fixed, so a failure forgets a bin count this call set.
  KELVO_ASSIGN_OR_RETURN(EncoderStreamSnapshot snapshot, take_snapshot(d));
  if (d.mel_bins == 0) {
    d.mel_bins = chunk.bins;
  } else if (chunk.bins != d.mel_bins) {
    return kelvo::Error::msg("realtime mel bin mismatch: got " + std::to_string(chunk.bins) + ", expected " +
                             std::to_string(d.mel_bins));
  }
  // Without a configured layer count there is nothing to encode. The counters and the bin count
  // have been recorded by now, and the call succeeds.
  if (!config.model_config || !config.model_config->n_layers) return kelvo::ok_status();

  // Kept in a variable rather than passed to KELVO_TRY, because an early return would skip both
  // the clearing of t_profile and the rollback below.
  kelvo::Status status = ensure_loaded();
  if (status.ok()) {
    std::optional<EncoderStageProfile> profile;
    if (encoder_profile_enabled()) profile.emplace();
    // Points at a local object, so it has to be cleared before this block ends, on failure as well
    // as on success. Left set, the next profile_mark on this thread would follow a dangling
    // pointer.
    t_profile = profile ? &*profile : nullptr;
    status = encode_streaming_frames(chunk, draft_stream());
    t_profile = nullptr;
    if (profile && status.ok()) profile->print();
  }
  if (!status.ok()) restore_snapshot(d, std::move(snapshot));
  return status;
}

// Takes a chunk through the two convolutions, the layers, the final norm, the grouping by four and
// the projection, then appends the result to the embeddings buffer. Each stage stores what the
// next chunk needs in `decode` as it goes, so an error can leave that state half moved on; the
// caller's snapshot undoes it.
kelvo::Status MlxRealtimeRuntime::encode_streaming_frames(const MelChunk& chunk, const Stream& s) {
  auto& d = decode;
  const Clock::time_point start = Clock::now();
  const uint64_t bins = chunk.bins, frames = chunk.frames;
  // Also protects the division in the overflow test that follows.
  if (bins == 0) return kelvo::Error::msg("streaming encoder requires non-empty mel input");
  if (frames > UINT64_MAX / bins) return kelvo::Error::msg("streaming encoder mel shape overflow");
  if (chunk.values.size() != bins * frames) {
    return kelvo::Error::msg("streaming encoder mel value count mismatch: got " + std::to_string(chunk.values.size()) +
                             ", expected " + std::to_string(bins * frames));
  }
  KELVO_ASSIGN_OR_RETURN(Array w0, stem_weight(*this, "encoder.conv_layers_0_conv.conv.weight", s));
  const DType type = DType::Float32;
  KELVO_ASSIGN_OR_RETURN(Array x, mel_input(chunk.values, bins, frames, type, s));
  const auto b = static_cast<int32_t>(bins), f = static_cast<int32_t>(frames);
  KELVO_TRY(check_conv_weight(w0, b, "encoder.conv_layers_0_conv.conv.weight"));
  KELVO_ASSIGN_OR_RETURN(Array b0, f32_tensor(*this, "encoder.conv_layers_0_conv.conv.bias", s));

  // First convolution: two frames of history (zeros at the start of the stream).
  if (d.conv1_tail_bins != 0 && d.conv1_tail_bins != bins) {
    d.conv1_tail.reset();
    d.conv1_tail_frames = 0;
  }
  d.conv1_tail_bins = bins;
  std::optional<Array> in1;
  if (d.conv1_tail) {
    KELVO_ASSIGN_OR_RETURN(Array c, Array::concatenate({&*d.conv1_tail, &x}, 1, s));
    in1.emplace(std::move(c));
  } else {
    // Two frames in front and none behind make the width-3 convolution causal and give as many
    // frames out as in: (f + 2) - 3 + 1 = f.
    KELVO_ASSIGN_OR_RETURN(Array z, zero_frames(2, b, type, s));
    KELVO_ASSIGN_OR_RETURN(Array c, Array::concatenate({&z, &x}, 1, s));
    in1.emplace(std::move(c));
  }
  // Cut from the joined input and not from x, so a chunk of a single frame still leaves two: one
  // from the old tail and the new one.
  KELVO_ASSIGN_OR_RETURN(Array tail1, last_frames(*in1, 2, s));
  d.conv1_tail = std::move(tail1);
  d.conv1_tail_frames = 2;
  KELVO_ASSIGN_OR_RETURN(Array y1, conv_gelu(*in1, w0, b0, 1, s));
  const auto y1s = y1.shape();
  if (y1s.size() != 3 || y1s[0] != 1 || y1s[1] != f) {
    return kelvo::Error::msg("streaming conv1 shape mismatch: " + shape_text(y1s));
  }
  const int32_t e = y1s[2];

  // Second convolution, stride 2: one zero frame in front of the whole stream, and the frames
  // the next output needs carried by the parity of what was consumed.
  KELVO_ASSIGN_OR_RETURN(Array w1, stem_weight(*this, "encoder.conv_layers_1_conv.conv.weight", s));
  KELVO_TRY(check_conv_weight(w1, e, "encoder.conv_layers_1_conv.conv.weight"));
  KELVO_ASSIGN_OR_RETURN(Array b1, f32_tensor(*this, "encoder.conv_layers_1_conv.conv.bias", s));
  if (d.conv2_tail_channels != 0 && d.conv2_tail_channels != static_cast<uint64_t>(e)) {
    d.conv2_tail.reset();
    d.conv2_tail_frames = 0;
    d.conv2_total_conv1_frames = 0;
  }
  d.conv2_tail_channels = static_cast<uint64_t>(e);
  // An output covers three frames and the next one starts two further on. After an even number of
  // consumed frames it needs the last one again, after an odd number the last two. A chunk of 3
  // gives 1 output (zero + 3 = 4 frames), then a chunk of 5 gives 3 (2 + 5 = 7 frames): four in
  // total, as for 8 frames at once.
  const uint64_t parity = d.conv2_total_conv1_frames % 2;
  KELVO_ASSIGN_OR_RETURN(DType y1_type, y1.dtype());
  std::optional<Array> prefix;
  if (d.conv2_total_conv1_frames != 0 && d.conv2_tail && d.conv2_tail_frames >= parity + 1) {
    KELVO_ASSIGN_OR_RETURN(Array p, last_frames(*d.conv2_tail, static_cast<int32_t>(parity + 1), s));
    prefix.emplace(std::move(p));
  } else {
    KELVO_ASSIGN_OR_RETURN(Array z, zero_frames(1, e, y1_type, s));
    prefix.emplace(std::move(z));
  }
  KELVO_ASSIGN_OR_RETURN(Array in2, Array::concatenate({&*prefix, &y1}, 1, s));
  // Two frames cover either parity; the next call takes one or two of them. The tail and the count
  // are stored before the early return below, so a chunk too short for an output is not lost.
  KELVO_ASSIGN_OR_RETURN(Array tail2, last_frames(in2, 2, s));
  d.conv2_tail = std::move(tail2);
  d.conv2_tail_frames = 2;
  saturating_add(d.conv2_total_conv1_frames, frames);
  // A single frame after an even count makes two frames with its prefix, one short of the kernel.
  // That is normal at the start of a stream and not an error.
  if (in2.shape()[1] < 3) return kelvo::ok_status();
  KELVO_ASSIGN_OR_RETURN(Array y2, conv_gelu(in2, w1, b1, 2, s));
  const auto y2s = y2.shape();
  if (y2s.size() != 3 || y2s[0] != 1) {
    return kelvo::Error::msg("streaming encoder conv2 shape mismatch: " + shape_text(y2s));
  }
  if (y2s[1] == 0 || y2s[2] == 0) return kelvo::ok_status();
  const int32_t t = y2s[1], width = y2s[2];

  // The layers, each over its own key/value window.
  d.encoder_kv_caches.resize(kEncoderLayers);
  // Read before the layers replace their windows. The layers take the same rows in step, so the
  // first one's count stands for them in the speed record.
  const uint64_t window_rows = d.encoder_kv_caches.front().filled() ? d.encoder_kv_caches.front().tokens : 0;
  KELVO_ASSIGN_OR_RETURN(Array h2, y2.reshape({t, width}, s));
  KELVO_ASSIGN_OR_RETURN(Array h, h2.contiguous(false, s));
  KELVO_TRY(profile_mark("stem", {&h}));
  for (uint64_t i = 0; i < kEncoderLayers; ++i) {
    KELVO_ASSIGN_OR_RETURN(Array next, streaming_encoder_layer_output_from_hidden(i, std::move(h), s));
    h = std::move(next);
    // After the 8th, 16th and further such layers the work so far is started without waiting, so
    // it runs while the graph of the later layers is still being built. The cache arrays are named
    // as well because h alone does not stand for the stored window.
    if ((i + 1) % 8 == 0) {
      std::vector<const Array*> pending = {&h};
      const auto& cache = d.encoder_kv_caches[i];
      if (cache.k) pending.push_back(&*cache.k);
      if (cache.v) pending.push_back(&*cache.v);
      KELVO_TRY(Array::async_eval_many(pending));
    }
  }

  KELVO_ASSIGN_OR_RETURN(Array norm_w, f32_tensor(*this, "encoder.transformer_norm.weight", s));
  KELVO_ASSIGN_OR_RETURN(Array hn0, h.rms_norm(norm_w, kEncoderNormEps, s));
  KELVO_ASSIGN_OR_RETURN(Array hn, hn0.contiguous(false, s));
  const auto hns = hn.shape();
  if (hns.size() != 2) return kelvo::Error::msg("streaming encoder norm shape mismatch: " + shape_text(hns));
  const int32_t dw = hns[1];

  // Downsample: groups of four rows side by side; up to three rows wait for the next call.
  if (d.encoder_ds_buf_width != 0 && d.encoder_ds_buf_width != static_cast<uint64_t>(dw)) {
    d.encoder_ds_buf.reset();
    d.encoder_ds_buf_frames = 0;
  }
  d.encoder_ds_buf_width = static_cast<uint64_t>(dw);
  std::optional<Array> held = std::move(d.encoder_ds_buf);
  // A moved-from optional still counts as holding a value, so it has to be reset. Otherwise a
  // chunk that leaves no remainder would keep a hollow array as the next call's held rows.
  d.encoder_ds_buf.reset();
  std::optional<Array> rows;
  if (held) {
    KELVO_ASSIGN_OR_RETURN(Array c, Array::concatenate({&*held, &hn}, 0, s));
    rows.emplace(std::move(c));
  } else {
    rows.emplace(std::move(hn));
  }
  // With 3 rows waiting and 6 new ones, n is 9 and m is 8: two groups go on and one row waits.
  const uint64_t n = d.encoder_ds_buf_frames + static_cast<uint64_t>(t);
  const uint64_t m = n - n % kEncoderDownsample;
  const auto n32 = static_cast<int32_t>(n), m32 = static_cast<int32_t>(m);
  if (n > m) {
    KELVO_ASSIGN_OR_RETURN(Array rest, rows->slice({m32, 0}, {n32, dw}, {1, 1}, s));
    d.encoder_ds_buf = std::move(rest);
  }
  d.encoder_ds_buf_frames = n - m;
  // Too few rows for a group is an ordinary outcome. The layers did run, so their time is still
  // recorded.
  if (m == 0) {
    d.encoder_layers_ran = kEncoderLayers;
    record_streaming_speed(static_cast<uint64_t>(t), window_rows, elapsed_us(start));
    return kelvo::ok_status();
  }
  KELVO_ASSIGN_OR_RETURN(Array first, rows->slice({0, 0}, {m32, dw}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(Array firstc, first.contiguous(false, s));
  // Four consecutive rows become one wide row: [8, 1280] turns into [2, 5120]. The 4 written here
  // has to agree with kEncoderDownsample, which decided m.
  KELVO_ASSIGN_OR_RETURN(Array grouped, firstc.reshape({m32 / 4, 4 * dw}, s));

  KELVO_ASSIGN_OR_RETURN(Array e0, project_named(grouped, "encoder.audio_language_projection_0", s));
  // GELU alone; the null pointer means there is no bias to add.
  KELVO_ASSIGN_OR_RETURN(Array e1, e0.bias_gelu(nullptr, s));
  KELVO_ASSIGN_OR_RETURN(Array e1c, e1.contiguous(false, s));
  KELVO_ASSIGN_OR_RETURN(Array e2, project_named(e1c, "encoder.audio_language_projection_2", s));
  KELVO_ASSIGN_OR_RETURN(Array embeddings, e2.contiguous(false, s));
  KELVO_TRY(profile_mark("final_norm_adapter", {&embeddings}));
  // Built before the rows are moved into the buffer on the next line, since `embeddings` may not
  // be used after that.
  KELVO_ASSIGN_OR_RETURN(Array finite, embeddings.all_finite(s));
  KELVO_TRY(append_realtime_audio_embeddings(std::move(embeddings), s));
  d.encoder_layers_ran = kEncoderLayers;
  record_streaming_speed(static_cast<uint64_t>(t), window_rows, elapsed_us(start));
  // Checked once the time is taken, so the figures stay the encoder's own; a failure rolls the
  // stream back (the caller restores its snapshot), so no broken row stays behind.
  return require_finite({&finite}, "audio encoder rows");
}

void MlxRealtimeRuntime::record_streaming_speed(uint64_t frames, uint64_t held, uint64_t us) {
  auto& d = decode;
  d.encoder_last_us = us;
  saturating_add(d.encoder_total_us, us);
  // Row i of the chunk attends the held rows and the new ones up to itself, within the window.
  const uint64_t window = std::max<uint64_t>(encoder_sliding_window(), 1);
  uint64_t pairs = 0;
  // Counts the query-key pairs the window allows. With window 10, 8 rows held and 4 new ones it
  // adds 9 + 10 + 10 + 10 = 39.
  for (uint64_t i = 0; i < frames; ++i) saturating_add(pairs, std::min(window, saturating_sum(held, i + 1)));
  MeasuredDraftSpeed::Encoder& e = measured_speed.streaming;
  saturating_add(e.frames, frames);
  saturating_add(e.pairs, pairs);
  saturating_add(e.other_us, us);
}

// ---- Whole-input encoder ----------------------------------------------------------------------

kelvo::Result<EncoderAudioEmbeddingsArrays> MlxRealtimeRuntime::encoder_audio_embeddings_arrays_from_mel_values(
    const std::vector<float>& values, uint64_t bins, uint64_t frames, const Stream& s) {
  // Encodes a complete input with the same stem, layers and projection as the streaming path, but
  // reads and changes no stream state, so calls do not depend on each other. The padding is what a
  // stream gets at its very start: two zero frames, then one.
  if (bins == 0 || frames == 0) return kelvo::Error::msg("encoder conv probe requires non-empty mel input");
  if (frames > UINT64_MAX / bins) return kelvo::Error::msg("encoder mel shape overflow");
  if (values.size() != bins * frames) {
    return kelvo::Error::msg("encoder mel value count mismatch: got " + std::to_string(values.size()) +
                             ", expected " + std::to_string(bins * frames));
  }
  if (bins > static_cast<uint64_t>(kI32Max) || frames > static_cast<uint64_t>(kI32Max)) {
    return MlxError::check("Array::from_f32_slice shape").to_error();
  }
  KELVO_ASSIGN_OR_RETURN(Array w0, stem_weight(*this, "encoder.conv_layers_0_conv.conv.weight", s));
  KELVO_ASSIGN_OR_RETURN(Array b0, f32_tensor(*this, "encoder.conv_layers_0_conv.conv.bias", s));
  const DType type = DType::Float32;
  KELVO_ASSIGN_OR_RETURN(Array x, mel_input(values, bins, frames, type, s));
  KELVO_TRY(check_conv_weight(w0, static_cast<int32_t>(bins), "encoder.conv_layers_0_conv.conv.weight"));
  KELVO_ASSIGN_OR_RETURN(Array z2, zero_frames(2, static_cast<int32_t>(bins), type, s));
  KELVO_ASSIGN_OR_RETURN(Array in1, Array::concatenate({&z2, &x}, 1, s));
  KELVO_ASSIGN_OR_RETURN(Array y1, conv_gelu(in1, w0, b0, 1, s));
  const auto y1s = y1.shape();

  KELVO_ASSIGN_OR_RETURN(Array w1, stem_weight(*this, "encoder.conv_layers_1_conv.conv.weight", s));
  KELVO_ASSIGN_OR_RETURN(Array b1, f32_tensor(*this, "encoder.conv_layers_1_conv.conv.bias", s));
  // A result of the wrong rank passes -1, which no weight's channel count equals. The check then
  // fails here, before y1s[2] is read further down.
  KELVO_TRY(check_conv_weight(w1, y1s.size() == 3 ? y1s[2] : -1, "encoder.conv_layers_1_conv.conv.weight"));
  KELVO_ASSIGN_OR_RETURN(DType y1_type, y1.dtype());
  KELVO_ASSIGN_OR_RETURN(Array z1, zero_frames(1, y1s[2], y1_type, s));
  KELVO_ASSIGN_OR_RETURN(Array in2, Array::concatenate({&z1, &y1}, 1, s));
  std::optional<Array> y2;
  if (in2.shape()[1] >= 3) {
    KELVO_ASSIGN_OR_RETURN(Array c, conv_gelu(in2, w1, b1, 2, s));
    y2.emplace(std::move(c));
  } else {
    // One input frame is too short for the second convolution. An empty array of the right width
    // lets the shape code below run on, and the input then ends in the "zero audio tokens" error.
    KELVO_ASSIGN_OR_RETURN(Array c, Array::zeros({1, 0, w1.shape()[0]}, DType::Float32, s));
    y2.emplace(std::move(c));
  }
  const auto y2s = y2->shape();
  if (y2s.size() != 3 || y2s[0] != 1) return kelvo::Error::msg("encoder conv2 shape mismatch: " + shape_text(y2s));
  const int32_t t = y2s[1], width = y2s[2];

  KELVO_ASSIGN_OR_RETURN(Array h2, y2->reshape({t, width}, s));
  KELVO_ASSIGN_OR_RETURN(Array h, h2.contiguous(false, s));
  if (t > 0) {
    for (uint64_t i = 0; i < kEncoderLayers; ++i) {
      KELVO_ASSIGN_OR_RETURN(Array next, encoder_layer(i, std::move(h), false, s));
      h = std::move(next);
      // Unlike the streaming path this waits for the result, so the pending graph of a long input
      // covers no more than eight layers at a time.
      if ((i + 1) % 8 == 0) {
        KELVO_TRY(Array::eval_many({&h}).context("mlx_array_eval"));
      }
    }
  }
  const std::vector<int32_t> hidden_shape = h.shape();
  KELVO_ASSIGN_OR_RETURN(Array norm_w, f32_tensor(*this, "encoder.transformer_norm.weight", s));
  KELVO_ASSIGN_OR_RETURN(Array hn0, h.rms_norm(norm_w, kEncoderNormEps, s));
  KELVO_ASSIGN_OR_RETURN(Array hn, hn0.contiguous(false, s));
  const auto hns = hn.shape();
  if (hns.size() != 2) return kelvo::Error::msg("encoder norm shape mismatch: " + shape_text(hns));
  const int32_t rows = hns[0], dw = hns[1];
  // Fewer than four rows cannot form one group. ingest_realtime_mel_windowed looks for "produced
  // zero audio tokens" in this message and treats it as nothing to do yet, so the wording must
  // stay the same in both places.
  if (rows <= 3) return kelvo::Error::msg("encoder audio embedding probe produced zero audio tokens");
  // Up to three rows at the end are dropped: 7 rows give one group of four. In a stream they would
  // wait for the next chunk.
  const int32_t m = rows - rows % 4;
  KELVO_ASSIGN_OR_RETURN(Array first, hn.slice({0, 0}, {m, dw}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(Array firstc, first.contiguous(false, s));
  KELVO_ASSIGN_OR_RETURN(Array grouped, firstc.reshape({m / 4, 4 * dw}, s));
  KELVO_ASSIGN_OR_RETURN(Array e0, project_named(grouped, "encoder.audio_language_projection_0", s));
  KELVO_ASSIGN_OR_RETURN(Array e1, e0.bias_gelu(nullptr, s));
  KELVO_ASSIGN_OR_RETURN(Array projected, e1.contiguous(false, s));
  KELVO_ASSIGN_OR_RETURN(Array e2, project_named(projected, "encoder.audio_language_projection_2", s));
  KELVO_ASSIGN_OR_RETURN(Array embeddings, e2.contiguous(false, s));
  // A broken model's rows are an error here, before a decoder reads them.
  KELVO_ASSIGN_OR_RETURN(Array finite, embeddings.all_finite(s));
  KELVO_TRY(require_finite({&finite}, "audio encoder rows"));
  return EncoderAudioEmbeddingsArrays{hidden_shape,         kEncoderLayers,         std::move(hn),
                                      std::move(grouped),   std::move(projected),   std::move(embeddings)};
}

// ---- Windowed re-encoding ---------------------------------------------------------------------

kelvo::Status MlxRealtimeRuntime::ingest_realtime_mel_windowed(const MelChunk& chunk) {
  // Joins the chunk to the mel history, encodes a recent window of it from scratch and appends
  // just the rows the embeddings buffer does not have yet. Rows appended earlier stay as they were
  // first encoded.
  auto& d = decode;
  saturating_add(d.ingest_calls, 1);
  if (chunk.frames == 0) return kelvo::ok_status();
  saturating_add(d.mel_chunks, 1);
  saturating_add(d.mel_frames, chunk.frames);
  saturating_add(d.mel_values, chunk.values.size());
  const uint64_t bins = chunk.bins, frames = chunk.frames;
  // Checked before the values are stored, because the joining below walks the chunk by bins and
  // frames. Ruling out 0 bins first also protects the division.
  if (bins == 0 || frames > UINT64_MAX / bins || chunk.values.size() != bins * frames) {
    return kelvo::Error::msg("realtime mel chunk shape mismatch: bins=" + std::to_string(bins) +
                             ", frames=" + std::to_string(frames) + ", values=" + std::to_string(chunk.values.size()));
  }
  if (d.realtime_mel_values.empty()) {
    d.mel_bins = bins;
    d.realtime_mel_values = chunk.values;
  } else {
    if (bins != d.mel_bins) {
      return kelvo::Error::msg("realtime mel bin mismatch: got " + std::to_string(bins) + ", expected " +
                               std::to_string(d.mel_bins));
    }
    const uint64_t held = d.realtime_mel_values.size() / bins;
    std::vector<float> joined;
    joined.reserve(d.realtime_mel_values.size() + chunk.values.size());
    // The history is one row of frames per bin, so new frames go at the end of each row. Joining
    // {a0, a1, b0, b1} with {a2, b2} must give {a0, a1, a2, b0, b1, b2}; a plain append would put
    // a2 into the second bin's row.
    for (uint64_t b = 0; b < bins; ++b) {
      const auto old_row = d.realtime_mel_values.begin() + static_cast<std::ptrdiff_t>(b * held);
      joined.insert(joined.end(), old_row, old_row + static_cast<std::ptrdiff_t>(held));
      const auto new_row = chunk.values.begin() + static_cast<std::ptrdiff_t>(b * frames);
      joined.insert(joined.end(), new_row, new_row + static_cast<std::ptrdiff_t>(frames));
    }
    d.realtime_mel_values = std::move(joined);
  }
  if (!config.model_config || !config.model_config->n_layers) return kelvo::ok_status();

  const uint64_t total = d.mel_frames;
  // The cutting below relies on the history being exactly mel_bins rows of `total` frames. If the
  // two disagree, the call ends without encoding.
  if (d.mel_bins == 0 || total == 0 || total > UINT64_MAX / d.mel_bins ||
      d.realtime_mel_values.size() != d.mel_bins * total) {
    return kelvo::ok_status();
  }
  const uint64_t have = d.realtime_audio_embedding_shape.empty()
                            ? 0
                            : static_cast<uint64_t>(std::max(0, d.realtime_audio_embedding_shape[0]));
  // One embedding row covers eight mel frames: stride 2 in the second convolution times groups of
  // four. 23 frames therefore make two full rows, and nothing is encoded until a further row is
  // complete.
  if (total / 8 <= have) return kelvo::ok_status();
  const uint64_t window_frames = switches::realtime_encoder_window_frames();
  uint64_t start = total < window_frames ? 0 : total - window_frames;
  // Rounds down to a multiple of 8, so that the window's rows line up with rows of the whole
  // stream. Row i of the window is then row start / 8 + i of the stream.
  start &= ~uint64_t{7};
  // Does not start later than the first missing row, even if the window grows beyond its usual
  // length; otherwise rows would be left out. With 50 rows held, the start is at frame 400 at the
  // latest.
  start = std::min(start, have > UINT64_MAX / 8 ? UINT64_MAX : have * 8);
  const uint64_t start_row = start / 8;
  // Rows at the front of the window that the buffer already has. With 1000 frames, a window of 300
  // and 100 rows held, the start is 696 and start_row 87, so 13 rows are skipped. Of the 38
  // available, 25 are new, which makes 125 = 1000 / 8.
  const uint64_t skip = have > start_row ? have - start_row : 0;
  const uint64_t avail = total / 8 > start_row ? total / 8 - start_row : 0;
  if (avail <= skip) return kelvo::ok_status();
  const auto window = slice_realtime_mel_window(d.realtime_mel_values, d.mel_bins, total, start, total);

  // Done before the clock starts, so the time to load the weights is not counted as encoding time.
  KELVO_TRY(ensure_loaded());
  const Stream& s = draft_stream();
  const Clock::time_point clock = Clock::now();
  // Kept as a result and not unwrapped at once, so the time is recorded for a failed encoding too
  // and the error text can be looked at.
  auto encoded = encoder_audio_embeddings_arrays_from_mel_values(window, d.mel_bins, total - start, s);
  const uint64_t us = elapsed_us(clock);
  d.encoder_last_us = us;
  saturating_add(d.encoder_total_us, us);
  if (!encoded.ok()) {
    if (encoded.error().to_string().find("produced zero audio tokens") != std::string::npos) return kelvo::ok_status();
    return std::move(encoded).error();
  }
  const auto es = encoded->audio_embeddings.shape();
  if (es.size() != 2) return kelvo::Error::msg("realtime window audio embedding shape mismatch: " + shape_text(es));
  // Capped at the rows the complete frames account for, so the buffer cannot run ahead of total /
  // 8, from which later calls work out what is missing.
  const uint64_t rows = std::min<uint64_t>(static_cast<uint64_t>(es[0]), avail);
  if (skip >= rows) return kelvo::ok_status();
  // The skipped rows serve as context for the new ones; they were appended by earlier calls and
  // would be doubled if they were added again.
  KELVO_ASSIGN_OR_RETURN(Array fresh, encoded->audio_embeddings.slice({static_cast<int32_t>(skip), 0},
                                                                      {static_cast<int32_t>(rows), es[1]}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(Array freshc, fresh.contiguous(false, s));
  d.encoder_layers_ran = encoded->layers_ran;
  return append_realtime_audio_embeddings(std::move(freshc), s);
}

}  // namespace mlx_voxtral_realtime::darsk_backend
