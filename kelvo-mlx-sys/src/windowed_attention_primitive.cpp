/*
 * Wraps the windowed attention kernel as a lazy MLX operation for the CPU. windowed_attention_node
 * checks the shapes, brings the inputs to row-contiguous float32 and returns an array that
 * computes nothing until MLX evaluates it. Evaluation then reaches eval_cpu, which allocates the
 * output and queues a task on the stream's encoder; that task fills the kernel's arguments and
 * runs it. Both sides rely on the same input order, where five inputs instead of three mean that
 * held keys and values are present.
 */
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "kelvo_mlx_sys/windowed_attention.h"
#include "primitive_util.h"

namespace kelvo_mlx_sys {

namespace mx = mlx::core;

namespace {

// Shared by every node in the process. Relaxed order is enough because no other data is published
// through it.
std::atomic<uint64_t> g_eval_count{0};

// Inputs: q float32 [1, H, T, D], k and v float32 [1, Hkv, L, D], then optionally the held k and
// v [1, Hkv, Lh, D], all row-contiguous.
class WindowedAttention : public mx::UnaryPrimitive {
 public:
  WindowedAttention(mx::Stream stream, float scale, uint64_t q_start, uint64_t k_start, uint64_t window)
      : mx::UnaryPrimitive(stream), scale_(scale), q_start_(q_start), k_start_(k_start), window_(window) {}

  // Only queues the work: the kernel runs later, when the stream reaches the task, so the counter
  // may rise before the result exists.
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    g_eval_count.fetch_add(1, std::memory_order_relaxed);
    for (const mx::array& in : inputs) {
      // The kernel gets bare pointers and dimensions but no strides, so any other layout would be
      // read in the wrong order.
      if (!in.flags().row_contiguous) {
        throw std::runtime_error("[KelvoWindowedAttention] inputs must be row-contiguous");
      }
    }
    // The buffer must exist before the dispatch below, because the weak copy of `out` takes over
    // its data pointer.
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const mx::array& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    // Weak copies hold no reference, so the buffers have to stay alive until the task has run.
    // Without held inputs, k and v merely fill the two held captures, and `held` keeps them from
    // being used.
    encoder.dispatch([q = mx::array::unsafe_weak_copy(inputs[0]), k = mx::array::unsafe_weak_copy(inputs[1]),
                      v = mx::array::unsafe_weak_copy(inputs[2]),
                      k_held = mx::array::unsafe_weak_copy(inputs.size() == 5 ? inputs[3] : inputs[1]),
                      v_held = mx::array::unsafe_weak_copy(inputs.size() == 5 ? inputs[4] : inputs[2]),
                      held = inputs.size() == 5, out = mx::array::unsafe_weak_copy(out), scale = scale_,
                      q_start = q_start_, k_start = k_start_, window = window_]() mutable {
      WindowedAttentionArgs a;
      a.q = q.data<float>();
      a.k = k.data<float>();
      a.v = v.data<float>();
      a.out = out.data<float>();
      a.n_heads = q.shape(1);
      a.n_q = q.shape(2);
      a.head_dim = q.shape(3);
      a.n_kv_heads = k.shape(1);
      a.n_k = k.shape(2);
      if (held) {
        a.k_held = k_held.data<float>();
        a.v_held = v_held.data<float>();
        a.n_held = k_held.shape(2);
      }
      a.q_start = q_start;
      a.k_start = k_start;
      a.window = window;
      a.scale = scale;
      windowed_attention(a);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KelvoWindowedAttention] runs on the CPU only");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    return {inputs[0].shape()};
  }

  // The cast is valid only if `other` is a WindowedAttention too. All four parameters count, since
  // nodes that differ in one of them can give different results and must not be merged.
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const WindowedAttention&>(other);
    return scale_ == o.scale_ && q_start_ == o.q_start_ && k_start_ == o.k_start_ && window_ == o.window_;
  }

  const char* name() const override { return "KelvoWindowedAttention"; }

 private:
  float scale_;
  uint64_t q_start_, k_start_, window_;
};

}  // namespace

mx::array windowed_attention_node(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                                  uint64_t q_start, uint64_t k_start, uint64_t window, mx::Stream stream,
                                  const mx::array* k_held, const mx::array* v_held) {
  // Always throws, so each check below can rely on the ones before it; the rank test has to come
  // first because the others index the shapes.
  const auto misfit = [&](const std::string& what) {
    throw std::invalid_argument("[kelvo windowed_attention] " + what + ": q=" + shape_text(q) +
                                ", k=" + shape_text(k) + ", v=" + shape_text(v));
  };
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4) misfit("queries, keys and values must be 4-D");
  if (q.shape(0) != 1 || k.shape(0) != 1 || v.shape(0) != 1) misfit("batch must be 1");
  if (k.shape() != v.shape()) misfit("keys and values differ in shape");
  if (q.shape(3) != k.shape(3)) misfit("head dims differ");
  // Zero key heads are refused before the remainder is taken, which would otherwise divide by
  // zero. 8 query heads over 2 key heads pass; 8 over 3 do not.
  if (q.shape(1) < 1 || k.shape(1) < 1 || q.shape(1) % k.shape(1) != 0) {
    misfit("query heads must be a multiple of the key heads");
  }
  if (q.shape(2) < 1 || k.shape(2) < 1 || q.shape(3) < 1) misfit("empty attention");
  // From here on, testing k_held alone is enough before using both pointers.
  if ((k_held == nullptr) != (v_held == nullptr)) misfit("held keys and values come together");
  if (k_held != nullptr) {
    // The held length Lh may differ from the keys' length; heads and head dim may not. Comparing
    // the two held shapes also covers the rank of v_held.
    if (k_held->ndim() != 4 || k_held->shape() != v_held->shape() || k_held->shape(0) != 1 ||
        k_held->shape(1) != k.shape(1) || k_held->shape(3) != k.shape(3) || k_held->shape(2) < 1) {
      misfit("held keys and values must be [1, Hkv, Lh, D] like the keys");
    }
    if (!mx::issubdtype(k_held->dtype(), mx::floating) || !mx::issubdtype(v_held->dtype(), mx::floating)) {
      misfit("inputs must be floating-point arrays");
    }
  }
  for (const mx::array* a : {&q, &k, &v}) {
    if (!mx::issubdtype(a->dtype(), mx::floating)) misfit("inputs must be floating-point arrays");
  }
  const auto prepared = [&](const mx::array& a) {
    // The `false` refuses column-major layout, which MLX would otherwise accept as contiguous but
    // eval_cpu rejects.
    return mx::contiguous(mx::astype(a, mx::float32, stream), false, stream);
  };
  // eval_cpu picks its inputs by position, so held keys must be at index 3 and held values at 4.
  std::vector<mx::array> inputs = {prepared(q), prepared(k), prepared(v)};
  if (k_held != nullptr) {
    inputs.push_back(prepared(*k_held));
    inputs.push_back(prepared(*v_held));
  }
  // The result has the queries' shape and is float32 whatever the input type, so a caller working
  // in half precision has to cast it back.
  return mx::array(q.shape(), mx::float32,
                   std::make_shared<WindowedAttention>(stream, scale, q_start, k_start, window),
                   std::move(inputs));
}

uint64_t windowed_attention_eval_count() { return g_eval_count.load(std::memory_order_relaxed); }

}  // namespace kelvo_mlx_sys
