// The encoder stage kernels as MLX graph nodes.
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "kelvo_mlx_sys/encoder_kernels.h"
#include "primitive_util.h"

namespace kelvo_mlx_sys {

namespace mx = mlx::core;

namespace {

// Relaxed ordering is enough because these are independent tallies that guard no other data. They
// go up when a node is evaluated, before its queued task has necessarily run.
std::atomic<uint64_t> g_norm_evals{0}, g_swiglu_evals{0}, g_attention_evals{0}, g_gelu_evals{0};
// Whole microseconds spent inside encoder_attention, added by the queued task itself once the
// kernel returns.
std::atomic<uint64_t> g_attention_us{0};

// Brings an input into the form the kernels read: float32 in row-major order. Half-precision input
// is widened; integer, boolean and complex input is refused rather than converted.
mx::array prepared(const mx::array& a, mx::Stream stream) {
  if (!mx::issubdtype(a.dtype(), mx::floating)) {
    throw std::invalid_argument("[kelvo encoder kernels] inputs must be floating-point arrays, got " + shape_text(a));
  }
  // The false argument rules out column-major layout, which MLX would otherwise accept as
  // contiguous and which check_row_contiguous would reject later. Both steps are lazy graph
  // operations on the given stream.
  return mx::contiguous(mx::astype(a, mx::float32, stream), false, stream);
}

// The kernels receive bare pointers and sizes without strides, so an array in another layout would
// be read in the wrong order. The node builders pass their inputs through prepared, which makes
// this a check on that contract.
void check_row_contiguous(const std::vector<mx::array>& inputs, const char* name) {
  for (const mx::array& in : inputs) {
    if (!in.flags().row_contiguous) throw std::runtime_error(std::string("[") + name + "] inputs must be row-contiguous");
  }
}

// Allocates the outputs and registers every array with the stream's encoder.
mx::cpu::CommandEncoder& begin_eval(mx::Stream stream, const std::vector<mx::array>& inputs,
                                    std::vector<mx::array>& outputs) {
  // Memory has to exist before the callers make weak copies of the outputs, because a weak copy
  // takes over the buffer pointer present at that moment.
  for (mx::array& out : outputs) out.set_data(mx::allocator::malloc(out.nbytes()));
  auto& encoder = mx::cpu::get_command_encoder(stream);
  for (const mx::array& in : inputs) encoder.set_input_array(in);
  for (mx::array& out : outputs) encoder.set_output_array(out);
  return encoder;
}

// Makes non-owning views for capture in a queued task. They carry shape and data pointer but do
// not keep the buffer alive, so the buffers must outlast the task.
std::vector<mx::array> weak_copies(const std::vector<mx::array>& arrays) {
  std::vector<mx::array> w;
  w.reserve(arrays.size());
  for (const mx::array& a : arrays) w.push_back(mx::array::unsafe_weak_copy(a));
  return w;
}

// Inputs: h, then delta, bias and weight as flagged, all float32 row-contiguous.
class ResidualRmsNorm : public mx::Primitive {
 public:
  // The three flags record which optional inputs are present. They must match the input list
  // exactly, since eval_cpu finds each array by its position alone.
  ResidualRmsNorm(mx::Stream stream, bool delta, bool bias, bool weight, float eps)
      : mx::Primitive(stream), delta_(delta), bias_(bias), weight_(weight), eps_(eps) {}

  // Allocates the outputs at once but only queues the arithmetic on the stream's encoder, so the
  // output data is not ready when this returns.
  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    g_norm_evals.fetch_add(1, std::memory_order_relaxed);
    check_row_contiguous(inputs, name());
    auto& encoder = begin_eval(stream(), inputs, outputs);
    // Parameters are captured by value, so the task does not depend on this primitive still
    // existing. The lambda is mutable because writable data pointers need non-const arrays.
    encoder.dispatch([in = weak_copies(inputs), out = weak_copies(outputs), delta = delta_, bias = bias_,
                      weight = weight_, eps = eps_]() mutable {
      ResidualNormArgs a;
      // Walks the inputs in the order the builder pushed them. With delta absent and bias and
      // weight present, bias is input 1 and weight is input 2.
      size_t i = 0;
      a.h = in[i++].data<float>();
      if (delta) a.delta = in[i++].data<float>();
      if (bias) a.bias = in[i++].data<float>();
      if (weight) a.weight = in[i++].data<float>();
      // The sum comes first if there is one, so normed is output 1 after a sum and output 0 when
      // weight is the only optional input.
      size_t o = 0;
      if (delta || bias) a.sum = out[o++].data<float>();
      if (weight) a.normed = out[o++].data<float>();
      a.cols = in[0].shape(-1);
      // All leading dimensions are folded into rows: a [2, 3, 4] input has 24 elements and 4
      // columns, giving 6 rows. The zero test avoids dividing by zero.
      a.rows = a.cols == 0 ? 0 : static_cast<int64_t>(in[0].size()) / a.cols;
      a.eps = eps;
      residual_rms_norm(a);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[KelvoResidualRmsNorm] runs on the CPU only");
  }

  // Must list the same outputs in the same order as eval_cpu fills them and residual_rms_norm_node
  // declares them.
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    std::vector<mx::Shape> shapes;
    if (delta_ || bias_) shapes.push_back(inputs[0].shape());
    if (weight_) shapes.push_back(inputs[0].shape());
    return shapes;
  }

  // Lets MLX merge duplicate nodes, so every field that affects the result has to be compared. The
  // cast is unchecked and requires other to be of this same class.
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const ResidualRmsNorm&>(other);
    return delta_ == o.delta_ && bias_ == o.bias_ && weight_ == o.weight_ && eps_ == o.eps_;
  }

  const char* name() const override { return "KelvoResidualRmsNorm"; }

 private:
  bool delta_, bias_, weight_;
  float eps_;
};

// Elementwise node over two arrays of equal shape. Rows do not matter to it, so the kernel gets
// only the total element count.
class Swiglu : public mx::UnaryPrimitive {
 public:
  explicit Swiglu(mx::Stream stream) : mx::UnaryPrimitive(stream) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    g_swiglu_evals.fetch_add(1, std::memory_order_relaxed);
    check_row_contiguous(inputs, name());
    // Copying an mx::array copies a handle, so the allocation begin_eval makes through this vector
    // also shows up in out. The weak copy of out must therefore come after it.
    std::vector<mx::array> outputs = {out};
    auto& encoder = begin_eval(stream(), inputs, outputs);
    encoder.dispatch([a = mx::array::unsafe_weak_copy(inputs[0]), b = mx::array::unsafe_weak_copy(inputs[1]),
                      out = mx::array::unsafe_weak_copy(out)]() mutable {
      swiglu(a.data<float>(), b.data<float>(), out.data<float>(), static_cast<int64_t>(a.size()));
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KelvoSwiglu] runs on the CPU only");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }

  // There are no parameters to compare; two of these nodes can differ only in their inputs.
  bool is_equivalent(const mx::Primitive&) const override { return true; }

  const char* name() const override { return "KelvoSwiglu"; }
};

// Inputs: x, then the bias if flagged.
class BiasGelu : public mx::UnaryPrimitive {
 public:
  BiasGelu(mx::Stream stream, bool bias) : mx::UnaryPrimitive(stream), bias_(bias) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    g_gelu_evals.fetch_add(1, std::memory_order_relaxed);
    check_row_contiguous(inputs, name());
    std::vector<mx::array> outputs = {out};
    auto& encoder = begin_eval(stream(), inputs, outputs);
    // The bias flag travels with the task because in[1] exists only when it is set; otherwise the
    // kernel is handed a null bias.
    encoder.dispatch([in = weak_copies(inputs), out = mx::array::unsafe_weak_copy(out), bias = bias_]() mutable {
      const int64_t cols = in[0].shape(-1);
      const int64_t rows = cols == 0 ? 0 : static_cast<int64_t>(in[0].size()) / cols;
      bias_gelu(in[0].data<float>(), bias ? in[1].data<float>() : nullptr, out.data<float>(), rows, cols);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KelvoBiasGelu] runs on the CPU only");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }

  bool is_equivalent(const mx::Primitive& other) const override {
    return bias_ == static_cast<const BiasGelu&>(other).bias_;
  }

  const char* name() const override { return "KelvoBiasGelu"; }

 private:
  bool bias_;
};

// Inputs: q, k, v, then the biases and the held window as flagged.
class EncoderAttention : public mx::Primitive {
 public:
  // The flags describe which optional inputs follow q, k and v. One held flag covers two arrays,
  // as held keys and values are accepted only as a pair.
  EncoderAttention(mx::Stream stream, const EncoderAttentionParams& p, bool q_bias, bool k_bias, bool v_bias,
                   bool held)
      : mx::Primitive(stream), p_(p), q_bias_(q_bias), k_bias_(k_bias), v_bias_(v_bias), held_(held) {}

  // Queues one attention pass with three results: the output rows, then the key window and the
  // value window. Sizes are recovered from the input shapes, relying on the checks in
  // encoder_attention_node.
  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    g_attention_evals.fetch_add(1, std::memory_order_relaxed);
    check_row_contiguous(inputs, name());
    auto& encoder = begin_eval(stream(), inputs, outputs);
    encoder.dispatch([in = weak_copies(inputs), out = weak_copies(outputs), p = p_, q_bias = q_bias_,
                      k_bias = k_bias_, v_bias = v_bias_, held = held_]() mutable {
      EncoderAttentionArgs a;
      size_t i = 0;
      a.q = in[i++].data<float>();
      a.k = in[i++].data<float>();
      a.v = in[i++].data<float>();
      if (q_bias) a.q_bias = in[i++].data<float>();
      if (k_bias) a.k_bias = in[i++].data<float>();
      if (v_bias) a.v_bias = in[i++].data<float>();
      // Here i points just past the last bias present: 3 with no biases and 6 with all three. The
      // held pair is last, so i need not advance.
      if (held) {
        a.k_held = in[i].data<float>();
        a.v_held = in[i + 1].data<float>();
        // Dimension 2 of [1, Hkv, Lh, D] is the number of held rows.
        a.n_held = in[i].shape(2);
      }
      a.out = out[0].data<float>();
      a.k_window = out[1].data<float>();
      a.v_window = out[2].data<float>();
      a.n_heads = p.n_heads;
      a.n_q = in[0].shape(0);
      // The head size comes from the query width, and the key width then gives the number of key
      // heads. With 16 heads, a query width of 1024 gives 64, and a key width of 512 gives 8 key
      // heads.
      a.head_dim = in[0].shape(1) / p.n_heads;
      a.n_kv_heads = in[1].shape(1) / a.head_dim;
      a.n_keep = p.n_keep;
      a.rope_offset = p.rope_offset;
      a.q_start = p.q_start;
      a.k_start = p.k_start;
      a.window = p.window;
      a.rope_theta = p.rope_theta;
      a.scale = p.scale;
      // The clock is read inside the task, so time spent waiting in the stream's queue is not
      // counted.
      const auto start = std::chrono::steady_clock::now();
      encoder_attention(a);
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      // The clamp keeps a negative count from turning into a huge unsigned value. Durations are
      // cut to whole microseconds, so a 900 ns run adds 0.
      g_attention_us.fetch_add(static_cast<uint64_t>(std::max<int64_t>(us.count(), 0)), std::memory_order_relaxed);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[KelvoEncoderAttention] runs on the CPU only");
  }

  // Repeats the shape arithmetic of encoder_attention_node, and the two must stay in step. Each
  // window holds n_keep rows per key head, whatever the number of new rows.
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    const int d = inputs[0].shape(1) / p_.n_heads;
    const mx::Shape window = {1, inputs[1].shape(1) / d, p_.n_keep, d};
    return {inputs[0].shape(), window, window};
  }

  // A field added to the parameters must also be compared here if it affects the result, or MLX
  // could merge two nodes that compute different things.
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const EncoderAttention&>(other);
    return p_.n_heads == o.p_.n_heads && p_.n_keep == o.p_.n_keep && p_.rope_offset == o.p_.rope_offset &&
           p_.q_start == o.p_.q_start && p_.k_start == o.p_.k_start && p_.window == o.p_.window &&
           p_.rope_theta == o.p_.rope_theta && p_.scale == o.p_.scale && q_bias_ == o.q_bias_ &&
           k_bias_ == o.k_bias_ && v_bias_ == o.v_bias_ && held_ == o.held_;
  }

  const char* name() const override { return "KelvoEncoderAttention"; }

 private:
  EncoderAttentionParams p_;
  bool q_bias_, k_bias_, v_bias_, held_;
};

}  // namespace

// Checks the shapes, then builds a lazy node returning the sum, the normed rows or both, in that
// order. A null pointer means the input is absent, and no arithmetic happens until MLX evaluates
// the outputs.
std::vector<mx::array> residual_rms_norm_node(const mx::array& h, const mx::array* delta, const mx::array* bias,
                                              const mx::array* weight, float eps, mx::Stream stream) {
  // Always throws, so each check below can rely on the earlier ones having passed.
  const auto misfit = [&](const std::string& what) {
    throw std::invalid_argument("[kelvo residual_rms_norm] " + what + ": h=" + shape_text(h));
  };
  if (delta == nullptr && bias == nullptr && weight == nullptr) misfit("nothing to compute");
  // The dimension count is tested first because a scalar has no last dimension to ask for.
  if (h.ndim() < 1 || h.shape(-1) < 1) misfit("rows must have at least one column");
  const int cols = h.shape(-1);
  if (delta != nullptr && delta->shape() != h.shape()) misfit("delta " + shape_text(*delta) + " differs in shape");
  for (const mx::array* per_column : {bias, weight}) {
    if (per_column != nullptr && (per_column->ndim() != 1 || per_column->shape(0) != cols)) {
      misfit("per-column input " + shape_text(*per_column) + " must be [" + std::to_string(cols) + "]");
    }
  }
  std::vector<mx::array> inputs = {prepared(h, stream)};
  // This order is the one ResidualRmsNorm::eval_cpu reads back; changing one without the other
  // would swap arrays silently when their sizes agree.
  for (const mx::array* a : {delta, bias, weight}) {
    if (a != nullptr) inputs.push_back(prepared(*a, stream));
  }
  // Delta and bias feed a single sum, so having both still counts as one output. Delta, bias and
  // weight together give 2 outputs, and bias alone gives 1.
  const int n_out = (delta != nullptr || bias != nullptr ? 1 : 0) + (weight != nullptr ? 1 : 0);
  // The outputs are siblings of one shared primitive, so a single evaluation fills them all.
  return mx::array::make_arrays(std::vector<mx::Shape>(n_out, h.shape()), std::vector<mx::Dtype>(n_out, mx::float32),
                                std::make_shared<ResidualRmsNorm>(stream, delta != nullptr, bias != nullptr,
                                                                  weight != nullptr, eps),
                                inputs);
}

// Shapes must be equal because nothing is broadcast: the kernel walks both arrays with one element
// count.
mx::array swiglu_node(const mx::array& a, const mx::array& b, mx::Stream stream) {
  if (a.shape() != b.shape()) {
    throw std::invalid_argument("[kelvo swiglu] gate " + shape_text(a) + " against up " + shape_text(b));
  }
  return mx::array(a.shape(), mx::float32, std::make_shared<Swiglu>(stream), {prepared(a, stream), prepared(b, stream)});
}

mx::array bias_gelu_node(const mx::array& x, const mx::array* bias, mx::Stream stream) {
  if (x.ndim() < 1 || x.shape(-1) < 1) {
    throw std::invalid_argument("[kelvo bias_gelu] rows must have at least one column: x=" + shape_text(x));
  }
  // Only a 1-D bias with one value per column is accepted, so a [1, cols] bias is refused even
  // though it would broadcast.
  if (bias != nullptr && (bias->ndim() != 1 || bias->shape(0) != x.shape(-1))) {
    throw std::invalid_argument("[kelvo bias_gelu] bias " + shape_text(*bias) + " must be [" +
                                std::to_string(x.shape(-1)) + "]: x=" + shape_text(x));
  }
  std::vector<mx::array> inputs = {prepared(x, stream)};
  if (bias != nullptr) inputs.push_back(prepared(*bias, stream));
  return mx::array(x.shape(), mx::float32, std::make_shared<BiasGelu>(stream, bias != nullptr), std::move(inputs));
}

// Validates everything eval_cpu later takes for granted, then builds the node. It returns the
// output rows shaped like q, followed by key and value windows of [1, Hkv, n_keep, D].
std::vector<mx::array> encoder_attention_node(const mx::array& q, const mx::array& k, const mx::array& v,
                                              const mx::array* q_bias, const mx::array* k_bias,
                                              const mx::array* v_bias, const mx::array* k_held,
                                              const mx::array* v_held, const EncoderAttentionParams& p,
                                              mx::Stream stream) {
  const auto misfit = [&](const std::string& what) {
    throw std::invalid_argument("[kelvo encoder_attention] " + what + ": q=" + shape_text(q) + ", k=" + shape_text(k) +
                                ", v=" + shape_text(v) + ", heads=" + std::to_string(p.n_heads));
  };
  if (q.ndim() != 2 || k.ndim() != 2 || v.ndim() != 2) misfit("rows must be 2-D");
  if (k.shape() != v.shape() || q.shape(0) != k.shape(0) || q.shape(0) < 1) misfit("row counts differ or are 0");
  if (p.n_heads < 1 || q.shape(1) % p.n_heads != 0) misfit("query width must split into the heads");
  const int d = q.shape(1) / p.n_heads;
  // Also stops a zero query width, which passes the split test above, before the next check takes
  // a remainder by d.
  if (d < 2 || d % 2 != 0) misfit("head dim must be even");
  // The middle test runs before the last so that the remainder is never taken by zero. With 8
  // query heads, 4 key heads pass and 3 fail.
  if (k.shape(1) % d != 0 || k.shape(1) / d < 1 || p.n_heads % (k.shape(1) / d) != 0) {
    misfit("key heads must divide the query heads");
  }
  const int kv_heads = k.shape(1) / d;
  const std::pair<const mx::array*, int> biases[] = {{q_bias, q.shape(1)}, {k_bias, k.shape(1)}, {v_bias, v.shape(1)}};
  for (const auto& [bias, width] : biases) {
    if (bias != nullptr && (bias->ndim() != 1 || bias->shape(0) != width)) {
      misfit("bias " + shape_text(*bias) + " must be [" + std::to_string(width) + "]");
    }
  }
  // The shape check below dereferences v_held after testing only k_held, so it depends on this
  // pairing.
  if ((k_held == nullptr) != (v_held == nullptr)) misfit("held keys and values come together");
  int held_rows = 0;
  if (k_held != nullptr) {
    if (k_held->ndim() != 4 || k_held->shape() != v_held->shape() || k_held->shape(0) != 1 ||
        k_held->shape(1) != kv_heads || k_held->shape(3) != d || k_held->shape(2) < 1) {
      misfit("held keys and values " + shape_text(*k_held) + " must be [1, Hkv, Lh, D]");
    }
    held_rows = k_held->shape(2);
  }
  // The windows can keep no more rows than exist: 5 held and 3 new rows allow 1 to 8. Widening to
  // 64 bits keeps the comparison from overflowing.
  if (p.n_keep < 1 || static_cast<int64_t>(p.n_keep) > static_cast<int64_t>(held_rows) + q.shape(0)) {
    misfit("kept rows " + std::to_string(p.n_keep) + " outside 1.." + std::to_string(held_rows + q.shape(0)));
  }
  std::vector<mx::array> inputs = {prepared(q, stream), prepared(k, stream), prepared(v, stream)};
  // Skipping null entries closes the gaps, so positions depend on the flags given to the
  // primitive. The order must match the reads in EncoderAttention::eval_cpu.
  for (const mx::array* a : {q_bias, k_bias, v_bias, k_held, v_held}) {
    if (a != nullptr) inputs.push_back(prepared(*a, stream));
  }
  const mx::Shape window = {1, kv_heads, p.n_keep, d};
  return mx::array::make_arrays(
      {q.shape(), window, window}, {mx::float32, mx::float32, mx::float32},
      std::make_shared<EncoderAttention>(stream, p, q_bias != nullptr, k_bias != nullptr, v_bias != nullptr,
                                         k_held != nullptr),
      inputs);
}

uint64_t residual_rms_norm_eval_count() { return g_norm_evals.load(std::memory_order_relaxed); }
uint64_t swiglu_eval_count() { return g_swiglu_evals.load(std::memory_order_relaxed); }
uint64_t encoder_attention_eval_count() { return g_attention_evals.load(std::memory_order_relaxed); }
// Time is added when a task finishes but the count when its node is evaluated, so an average is
// exact only once the queued work is done.
uint64_t encoder_attention_eval_us() { return g_attention_us.load(std::memory_order_relaxed); }
uint64_t bias_gelu_eval_count() { return g_gelu_evals.load(std::memory_order_relaxed); }

}  // namespace kelvo_mlx_sys
