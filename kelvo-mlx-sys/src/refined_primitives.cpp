/*
 * Builds lazy MLX graph nodes that multiply a floating-point input by a 6-bit affine or a
 * half-precision matrix with CPU kernels. The two node functions check shapes and types while the
 * graph is built, then make_node flattens the input to float32 rows, attaches a NativeMatmul and
 * restores the shape and type of its result. On evaluation NativeMatmul queues a task on its
 * stream's encoder, and that task calls run_q6 or run_half. Both read their inputs by position, so
 * the order in which the node functions list the arrays must match.
 */
#include "kelvo_mlx_sys/refined_primitives.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelvo_mlx_sys/half_dense.h"
#include "kelvo_mlx_sys/q6_affine.h"
#include "primitive_util.h"

namespace kelvo_mlx_sys {

namespace mx = mlx::core;

namespace {

// Relaxed atomics are enough here because the counts order no other data.
std::atomic<uint64_t> g_q6_evals{0};
std::atomic<uint64_t> g_half_evals{0};

ScaleType scale_type_of(mx::Dtype t) {
  if (t == mx::float16) return ScaleType::F16;
  if (t == mx::bfloat16) return ScaleType::BF16;
  // The fallback stands for float32 alone, since q6_affine_matmul_node refuses parameter types
  // outside is_param_type.
  return ScaleType::F32;
}

// Runs a kernel on the evaluated inputs; `param` is the primitive's own parameter.
using ProductFn = kelvo::Status (*)(const std::vector<mx::array>& in, mx::array& out, int param);

// Inputs: x float32 [M, K] then the matrix's arrays, all row-contiguous. Output: float32 [M, N]
// with N the first dimension of inputs[1].
class NativeMatmul : public mx::UnaryPrimitive {
 public:
  // The name is kept as a bare pointer and must outlive the primitive, which the string literals
  // passed below do.
  NativeMatmul(mx::Stream stream, const char* name, std::atomic<uint64_t>* counter, ProductFn product,
               int param)
      : mx::UnaryPrimitive(stream), name_(name), counter_(counter), product_(product), param_(param) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    // Counted when the evaluation starts, before the layout check and before the queued product
    // has run.
    counter_->fetch_add(1, std::memory_order_relaxed);
    // The kernels receive pointers and dimensions but no MLX strides, so a transposed or sliced
    // view would be read in the wrong order.
    for (const mx::array& in : inputs) {
      if (!in.flags().row_contiguous) {
        throw std::runtime_error(std::string("[") + name_ + "] inputs must be row-contiguous");
      }
    }
    // The output needs its buffer before the weak copy below is taken, because that copy carries
    // the data pointer into the task.
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    std::vector<mx::array> held;
    for (const mx::array& in : inputs) {
      encoder.set_input_array(in);
      held.push_back(mx::array::unsafe_weak_copy(in));
    }
    encoder.set_output_array(out);
    // The function and parameter are captured by value, so the task does not reach back into the
    // primitive.
    encoder.dispatch([held = std::move(held), out = mx::array::unsafe_weak_copy(out), product = product_,
                      param = param_]() mutable {
      kelvo::Status status = product(held, out, param);
      if (!status.ok()) throw std::runtime_error(status.error().to_string());
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error(std::string("[") + name_ + "] runs on the CPU only");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    // Inputs are already flat here: x [6, 256] with packed w [128, 48] gives [6, 128]. The packed
    // width is not K, which is why only the first dimension of w is used.
    return {{inputs[0].shape(0), inputs[1].shape(0)}};
  }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const NativeMatmul&>(other);
    // Both products share this class, so the name tells them apart and the parameter separates
    // group sizes. The matrix arrays are graph inputs, not state of the primitive.
    return std::string_view(name_) == o.name_ && param_ == o.param_;
  }

  const char* name() const override { return name_; }

 private:
  const char* name_;
  std::atomic<uint64_t>* counter_;
  ProductFn product_;
  int param_;
};

kelvo::Status run_q6(const std::vector<mx::array>& in, mx::array& out, int group_size) {
  const mx::array& x = in[0];
  const mx::array& w = in[1];
  Q6AffineWeights weights;
  weights.w = reinterpret_cast<const uint8_t*>(w.data<uint32_t>());
  weights.scales = in[2].data<void>();
  weights.biases = in[3].data<void>();
  // One type describes scales and biases alike; the node function rejects a pair that differs.
  weights.scale_type = scale_type_of(in[2].dtype());
  weights.out_dim = w.shape(0);
  // Three 32-bit words hold 96 bits, or sixteen 6-bit values, so 48 words give 48 * 16 / 3 = 256
  // inputs. Widening first keeps the multiplication out of 32-bit range.
  weights.in_dim = static_cast<int64_t>(w.shape(1)) * 16 / 3;
  weights.group_size = group_size;
  return q6_affine_matmul(weights, x.data<float>(), weights.in_dim, x.shape(0), out.data<float>(),
                          weights.out_dim);
}

kelvo::Status run_half(const std::vector<mx::array>& in, mx::array& out, int) {
  const mx::array& x = in[0];
  const mx::array& w = in[1];
  HalfDenseWeights weights;
  weights.w = w.data<uint16_t>();
  // Only float16 and bfloat16 pass half_dense_matmul_node, so anything that is not float16 is
  // bfloat16.
  weights.type = w.dtype() == mx::float16 ? HalfType::F16 : HalfType::BF16;
  weights.out_dim = w.shape(0);
  weights.in_dim = w.shape(1);
  return half_dense_matmul(weights, x.data<float>(), weights.in_dim, x.shape(0), out.data<float>(),
                           weights.out_dim);
}

[[noreturn]] void misfit(const char* op, const std::string& what) {
  throw std::invalid_argument(std::string("[kelvo ") + op + "] " + what);
}

bool is_param_type(mx::Dtype t) { return t == mx::float32 || t == mx::float16 || t == mx::bfloat16; }

void check_input(const char* op, const mx::array& x, int64_t in_dim) {
  // A scalar has no last axis, so the rank is tested before shape(-1) is read.
  if (x.ndim() < 1 || x.shape(-1) != in_dim) {
    misfit(op,
           "input " + shape_text(x) + " does not end in the matrix's input width " + std::to_string(in_dim));
  }
  if (!mx::issubdtype(x.dtype(), mx::floating)) misfit(op, "input must be a floating-point array");
}

// Flattens x to float32 [rows, in], makes the node, restores x's leading axes and the type.
mx::array make_node(const mx::array& x, int64_t in_dim, int64_t out_dim, mx::Dtype out_type,
                    std::shared_ptr<mx::Primitive> primitive, std::vector<mx::array> matrix,
                    mx::Stream stream) {
  // For x [2, 3, 256] and a matrix with 128 outputs, 1536 / 256 gives 6 rows and the final shape
  // is [2, 3, 128].
  const int64_t rows = x.size() / in_dim;
  mx::Shape out_shape = x.shape();
  out_shape.back() = static_cast<int>(out_dim);
  // Nothing to multiply: an empty batch or matrix has no data the kernel could read.
  if (rows == 0 || out_dim == 0) return mx::zeros(out_shape, out_type, stream);
  std::vector<mx::array> inputs = {
      mx::contiguous(mx::reshape(mx::astype(x, mx::float32, stream),
                                 {static_cast<int>(rows), static_cast<int>(in_dim)}, stream),
                     false, stream)};
  // Weights are normally evaluated and row-contiguous already (mapped tensors): pass them as they
  // are, since a contiguous node would copy the whole matrix on every product.
  for (mx::array& a : matrix) {
    // Availability is tested first because the layout flags of an array mean nothing until it has
    // been evaluated.
    const bool ready = a.is_available() && a.flags().row_contiguous;
    inputs.push_back(ready ? a : mx::contiguous(a, false, stream));
  }
  mx::array y(mx::Shape{static_cast<int>(rows), static_cast<int>(out_dim)}, mx::float32, std::move(primitive),
              std::move(inputs));
  // The kernel result is float32 [rows, out_dim]; the leading axes return first, then the promoted
  // type.
  y = mx::reshape(y, out_shape, stream);
  if (out_type != mx::float32) y = mx::astype(y, out_type, stream);
  return y;
}

}  // namespace

mx::array q6_affine_matmul_node(const mx::array& x, const mx::array& w, const mx::array& scales,
                                const mx::array& biases, int group_size, mx::Stream stream) {
  constexpr const char* kOp = "q6_affine_matmul";
  // Rejecting values below 1 here also protects the modulo and division by group_size further
  // down.
  if (group_size < 1) misfit(kOp, "group size " + std::to_string(group_size) + " is below 1");
  if (w.dtype() != mx::uint32 || w.ndim() != 2 || w.shape(1) % 3 != 0) {
    misfit(kOp, "weight must be uint32 [out, in * 3 / 16], got " + shape_text(w));
  }
  const int64_t out_dim = w.shape(0);
  const int64_t in_dim = static_cast<int64_t>(w.shape(1)) * 16 / 3;
  if (in_dim % group_size != 0) {
    misfit(kOp, "input width " + std::to_string(in_dim) + " is not a multiple of the group size " +
                    std::to_string(group_size));
  }
  // Each output row has one scale and one bias per group: 256 inputs in groups of 64 need [out,
  // 4].
  const int64_t groups = in_dim / group_size;
  for (const mx::array* p : {&scales, &biases}) {
    if (p->ndim() != 2 || p->shape(0) != out_dim || p->shape(1) != groups) {
      misfit(kOp, "scales and biases must be [" + std::to_string(out_dim) + ", " + std::to_string(groups) +
                      "], got " + shape_text(*p));
    }
    if (!is_param_type(p->dtype())) {
      misfit(kOp, "scales and biases must be float32/float16/bfloat16");
    }
  }
  if (scales.dtype() != biases.dtype()) misfit(kOp, "scales and biases differ in type");
  check_input(kOp, x, in_dim);
  auto primitive =
      std::make_shared<NativeMatmul>(stream, "KelvoQ6AffineMatmul", &g_q6_evals, run_q6, group_size);
  // Float16 input with float16 scales yields float16, while float32 input keeps float32. The list
  // order w, scales, biases becomes in[1] to in[3] in run_q6.
  return make_node(x, in_dim, out_dim, mx::promote_types(x.dtype(), scales.dtype()), std::move(primitive),
                   {w, scales, biases}, stream);
}

mx::array half_dense_matmul_node(const mx::array& x, const mx::array& w, mx::Stream stream) {
  constexpr const char* kOp = "half_dense_matmul";
  // An empty width is refused because make_node divides by it to find the row count.
  if ((w.dtype() != mx::float16 && w.dtype() != mx::bfloat16) || w.ndim() != 2 || w.shape(1) < 1) {
    misfit(kOp, "weight must be float16 or bfloat16 [out, in], got " + shape_text(w));
  }
  const int64_t in_dim = w.shape(1);
  check_input(kOp, x, in_dim);
  // run_half ignores its parameter, so a constant 0 keeps all half-precision nodes comparable.
  auto primitive = std::make_shared<NativeMatmul>(stream, "KelvoHalfDenseMatmul", &g_half_evals, run_half, 0);
  return make_node(x, in_dim, w.shape(0), mx::promote_types(x.dtype(), w.dtype()), std::move(primitive), {w},
                   stream);
}

uint64_t q6_affine_primitive_eval_count() { return g_q6_evals.load(std::memory_order_relaxed); }
uint64_t half_dense_primitive_eval_count() { return g_half_evals.load(std::memory_order_relaxed); }

}  // namespace kelvo_mlx_sys
