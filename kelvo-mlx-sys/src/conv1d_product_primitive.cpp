/*
 * Puts a strided 1-D convolution into the MLX graph as a lazy node evaluated on the CPU. The
 * builder checks shapes and types on the calling thread, then hands the primitive row-contiguous
 * inputs, x as float32 and the weight in its own type. Evaluation allocates the output and queues
 * a task on the stream's encoder, which passes raw pointers and sizes to the kernel.
 */
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "kelvo_mlx_sys/conv1d_product.h"
#include "primitive_util.h"

namespace kelvo_mlx_sys {

namespace mx = mlx::core;

namespace {

// Relaxed order is enough for a bare tally. It rises on entry to eval_cpu, before the queued task
// has run.
std::atomic<uint64_t> g_eval_count{0};

// Inputs: x float32 [1, L, C], weight [O, K, C] (float32, float16 or bfloat16), row-contiguous.
class Conv1dProduct : public mx::UnaryPrimitive {
 public:
  Conv1dProduct(mx::Stream stream, int stride) : mx::UnaryPrimitive(stream), stride_(stride) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    g_eval_count.fetch_add(1, std::memory_order_relaxed);
    for (const mx::array& in : inputs) {
      // The kernel receives sizes but no strides, so any other layout would be read as the wrong
      // elements.
      if (!in.flags().row_contiguous)
        throw std::runtime_error("[KelvoConv1dProduct] inputs must be row-contiguous");
    }
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const mx::array& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    // The task may run after eval_cpu returns, so it captures the stride by value instead of this.
    // The weak copies own no buffers; MLX's evaluator keeps those alive until the task is done.
    encoder.dispatch([x = mx::array::unsafe_weak_copy(inputs[0]), w = mx::array::unsafe_weak_copy(inputs[1]),
                      out = mx::array::unsafe_weak_copy(out), stride = stride_]() mutable {
      Conv1dProductArgs a;
      a.x = x.data<float>();
      a.length = x.shape(1);
      a.channels = x.shape(2);
      a.w = w.data<void>();
      // The F32 fallback is exact because the builder admits just these three weight types.
      a.w_type = w.dtype() == mx::float16    ? ScaleType::F16
                 : w.dtype() == mx::bfloat16 ? ScaleType::BF16
                                             : ScaleType::F32;
      a.out_channels = w.shape(0);
      a.kernel = w.shape(1);
      a.stride = stride;
      a.out = out.data<float>();
      conv1d_product(a);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KelvoConv1dProduct] runs on the CPU only");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    const auto frames = conv1d_product_frames(inputs[0].shape(1), inputs[1].shape(1), stride_);
    return {{1, static_cast<int>(frames), inputs[1].shape(0)}};
  }

  bool is_equivalent(const mx::Primitive& other) const override {
    // The cast relies on MLX comparing the primitives' types first.
    return stride_ == static_cast<const Conv1dProduct&>(other).stride_;
  }

  const char* name() const override { return "KelvoConv1dProduct"; }

 private:
  int stride_;
};

}  // namespace

mx::array conv1d_product_node(const mx::array& x, const mx::array& weight, int stride, mx::Stream stream) {
  // Throws every time, so later checks can rely on earlier ones: x.shape(2) is read only once x is
  // known to have three dimensions.
  const auto misfit = [&](const std::string& what) {
    throw std::invalid_argument("[kelvo conv1d_product] " + what + ": x=" + shape_text(x) +
                                ", weight=" + shape_text(weight) + ", stride=" + std::to_string(stride));
  };
  if (x.ndim() != 3 || x.shape(0) != 1) misfit("input must be [1, L, C]");
  if (weight.ndim() != 3 || weight.shape(2) != x.shape(2))
    misfit("weight must be [O, K, C] with the input's C");
  if (stride < 1) misfit("stride below 1");
  if (weight.shape(0) < 1 || weight.shape(1) < 1 || x.shape(2) < 1) misfit("empty convolution");
  if (!mx::issubdtype(x.dtype(), mx::floating)) misfit("input must be a floating-point array");
  const mx::Dtype wt = weight.dtype();
  if (wt != mx::float32 && wt != mx::float16 && wt != mx::bfloat16)
    misfit("weight must be float32/float16/bfloat16");
  const auto frames = conv1d_product_frames(x.shape(1), weight.shape(1), stride);
  return mx::array(mx::Shape{1, static_cast<int>(frames), weight.shape(0)}, mx::float32,
                   std::make_shared<Conv1dProduct>(stream, stride),
                   {mx::contiguous(mx::astype(x, mx::float32, stream), false, stream),
                    mx::contiguous(weight, false, stream)});
}

uint64_t conv1d_product_eval_count() { return g_eval_count.load(std::memory_order_relaxed); }

}  // namespace kelvo_mlx_sys
