#include "kelvo_mlx_sys/q4_affine_primitive.h"

#include <atomic>
#include <stdexcept>
#include <string>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include "kelvo_mlx_sys/q4_affine.h"

namespace kelvo_mlx_sys {

namespace mx = mlx::core;

namespace {

std::atomic<uint64_t> g_eval_count{0};

ScaleType scale_type_of(mx::Dtype t) {
  if (t == mx::float16) return ScaleType::F16;
  if (t == mx::bfloat16) return ScaleType::BF16;
  return ScaleType::F32;
}

// Inputs: x float32 [M, K], w uint32 [N, K / 8], scales, biases [N, K / G]; all row-contiguous.
// Output: float32 [M, N].
class Q4AffineMatmul : public mx::UnaryPrimitive {
 public:
  Q4AffineMatmul(mx::Stream stream, int group_size)
      : mx::UnaryPrimitive(stream), group_size_(group_size) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    g_eval_count.fetch_add(1, std::memory_order_relaxed);
    for (const mx::array& in : inputs) {
      if (!in.flags().row_contiguous) {
        throw std::runtime_error("[KelvoQ4AffineMatmul] inputs must be row-contiguous");
      }
    }
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const mx::array& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    encoder.dispatch([x = mx::array::unsafe_weak_copy(inputs[0]),
                      w = mx::array::unsafe_weak_copy(inputs[1]),
                      scales = mx::array::unsafe_weak_copy(inputs[2]),
                      biases = mx::array::unsafe_weak_copy(inputs[3]),
                      out = mx::array::unsafe_weak_copy(out), group_size = group_size_]() mutable {
      Q4AffineWeights weights;
      weights.w = reinterpret_cast<const uint8_t*>(w.data<uint32_t>());
      weights.scales = scales.data<void>();
      weights.biases = biases.data<void>();
      weights.scale_type = scale_type_of(scales.dtype());
      weights.out_dim = w.shape(0);
      weights.in_dim = static_cast<int64_t>(w.shape(1)) * 8;
      weights.group_size = group_size;
      const int64_t m = x.shape(0);
      kelvo::Status status = q4_affine_matmul(weights, x.data<float>(), weights.in_dim, m,
                                              out.data<float>(), weights.out_dim);
      if (!status.ok()) throw std::runtime_error(status.error().to_string());
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KelvoQ4AffineMatmul] runs on the CPU only");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    return {{inputs[0].shape(0), inputs[1].shape(0)}};
  }

  bool is_equivalent(const mx::Primitive& other) const override {
    return group_size_ == static_cast<const Q4AffineMatmul&>(other).group_size_;
  }

  const char* name() const override { return "KelvoQ4AffineMatmul"; }

 private:
  int group_size_;
};

[[noreturn]] void misfit(const std::string& what) {
  throw std::invalid_argument("[kelvo q4_affine_matmul] " + what);
}

std::string shape_text(const mx::array& a) {
  std::string s = "(";
  for (size_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) s += ",";
    s += std::to_string(a.shape(static_cast<int>(i)));
  }
  return s + ")";
}

bool is_param_type(mx::Dtype t) {
  return t == mx::float32 || t == mx::float16 || t == mx::bfloat16;
}

}  // namespace

mx::array q4_affine_matmul_node(const mx::array& x, const mx::array& w, const mx::array& scales,
                                const mx::array& biases, int group_size, mx::Stream stream) {
  if (group_size < 1) misfit("group size " + std::to_string(group_size) + " is below 1");
  if (w.dtype() != mx::uint32 || w.ndim() != 2) {
    misfit("weight must be uint32 [out, in / 8], got " + shape_text(w));
  }
  const int64_t out_dim = w.shape(0);
  const int64_t in_dim = static_cast<int64_t>(w.shape(1)) * 8;
  if (in_dim % group_size != 0) {
    misfit("input width " + std::to_string(in_dim) + " is not a multiple of the group size " +
           std::to_string(group_size));
  }
  const int64_t groups = in_dim / group_size;
  for (const mx::array* p : {&scales, &biases}) {
    if (p->ndim() != 2 || p->shape(0) != out_dim || p->shape(1) != groups) {
      misfit("scales and biases must be [" + std::to_string(out_dim) + ", " +
             std::to_string(groups) + "], got " + shape_text(*p));
    }
    if (!is_param_type(p->dtype())) misfit("scales and biases must be float32/float16/bfloat16");
  }
  if (scales.dtype() != biases.dtype()) misfit("scales and biases differ in type");
  if (x.ndim() < 1 || x.shape(-1) != in_dim) {
    misfit("input " + shape_text(x) + " does not end in the matrix's input width " +
           std::to_string(in_dim));
  }
  if (!mx::issubdtype(x.dtype(), mx::floating)) misfit("input must be a floating-point array");

  const mx::Dtype out_type = mx::promote_types(x.dtype(), scales.dtype());
  const int64_t rows = x.size() / in_dim;
  mx::array x2 = mx::contiguous(
      mx::reshape(mx::astype(x, mx::float32, stream), {static_cast<int>(rows), static_cast<int>(in_dim)},
                  stream),
      false, stream);
  mx::array y(mx::Shape{static_cast<int>(rows), static_cast<int>(out_dim)}, mx::float32,
              std::make_shared<Q4AffineMatmul>(stream, group_size),
              {x2, mx::contiguous(w, false, stream), mx::contiguous(scales, false, stream),
               mx::contiguous(biases, false, stream)});
  mx::Shape out_shape = x.shape();
  out_shape.back() = static_cast<int>(out_dim);
  y = mx::reshape(y, out_shape, stream);
  if (out_type != mx::float32) y = mx::astype(y, out_type, stream);
  return y;
}

uint64_t q4_affine_primitive_eval_count() { return g_eval_count.load(std::memory_order_relaxed); }

}  // namespace kelvo_mlx_sys
