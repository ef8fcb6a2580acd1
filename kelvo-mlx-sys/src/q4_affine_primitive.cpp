/*
 * Builds lazy MLX nodes that multiply a float input by 4-bit affine-quantized matrices on the CPU:
 * one matrix, up to four sharing an input, or a gate/up pair finished with SwiGLU. The *_node
 * functions check shapes and types first, flatten the input to two-dimensional float32, request
 * row-contiguous operands and restore the caller's leading shape afterwards. When MLX evaluates a
 * node, its eval_cpu allocates the outputs and queues a task that turns the arrays into
 * raw-pointer descriptors for the native product routines. Input order is the contract between the
 * two halves: x first, then w, scales and biases for each matrix. Two process-wide counters record
 * evaluations.
 */
#include "kelvo_mlx_sys/q4_affine_primitive.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include "kelvo_mlx_sys/encoder_kernels.h"
#include "kelvo_mlx_sys/q4_affine.h"
#include "primitive_util.h"

namespace kelvo_mlx_sys {

namespace mx = mlx::core;

namespace {

// Counts eval_cpu calls of all three primitives, one per node however many matrices it holds.
// Relaxed ordering is enough because no other data is published through the counters.
std::atomic<uint64_t> g_eval_count{0};
// A subset of g_eval_count: evaluating a Q4GateUpSwiglu node raises both.
std::atomic<uint64_t> g_gate_up_swiglu_count{0};

ScaleType scale_type_of(mx::Dtype t) {
  if (t == mx::float16) return ScaleType::F16;
  if (t == mx::bfloat16) return ScaleType::BF16;
  // The fallback stands for float32 alone, because check_matrix admits just the three types. A
  // newly admitted type needs its own case here, or its data would be read as float32.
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
    // The native routine gets bare pointers and row lengths, no MLX strides, so a transposed or
    // sliced view would be read in the wrong order. q4_affine_matmul_node wraps its operands in
    // mx::contiguous, and this check holds that assumption at evaluation time.
    for (const mx::array& in : inputs) {
      if (!in.flags().row_contiguous) {
        throw std::runtime_error("[KelvoQ4AffineMatmul] inputs must be row-contiguous");
      }
    }
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const mx::array& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    // The copies do not own their buffers, which MLX's evaluator has to keep alive until the task
    // has run. group_size is copied as well, so the task does not touch the primitive.
    encoder.dispatch([x = mx::array::unsafe_weak_copy(inputs[0]),
                      w = mx::array::unsafe_weak_copy(inputs[1]),
                      scales = mx::array::unsafe_weak_copy(inputs[2]),
                      biases = mx::array::unsafe_weak_copy(inputs[3]),
                      out = mx::array::unsafe_weak_copy(out), group_size = group_size_]() mutable {
      Q4AffineWeights weights;
      weights.w = reinterpret_cast<const uint8_t*>(w.data<uint32_t>());
      weights.scales = scales.data<void>();
      weights.biases = biases.data<void>();
      // One type describes both scales and biases; check_matrix rejects a pair whose types differ.
      weights.scale_type = scale_type_of(scales.dtype());
      weights.out_dim = w.shape(0);
      // A uint32 word packs eight 4-bit weights, so a matrix with 128 words per row has an input
      // width of 1024. Widening first keeps the product in 64 bits.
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
    // Operand sizes are visible from the inputs, so group_size is the only state to compare.
    // `other` must already be known to be of this class, as the cast does not check it.
    return group_size_ == static_cast<const Q4AffineMatmul&>(other).group_size_;
  }

  const char* name() const override { return "KelvoQ4AffineMatmul"; }

 private:
  int group_size_;
};

// The matrix of inputs w, scales, biases (as Q4AffineMatmul's).
Q4AffineWeights weights_of(mx::array& w, mx::array& scales, mx::array& biases, int group_size) {
  Q4AffineWeights q;
  q.w = reinterpret_cast<const uint8_t*>(w.data<uint32_t>());
  q.scales = scales.data<void>();
  q.biases = biases.data<void>();
  q.scale_type = scale_type_of(scales.dtype());
  q.out_dim = w.shape(0);
  q.in_dim = static_cast<int64_t>(w.shape(1)) * 8;
  q.group_size = group_size;
  return q;
}

// Inputs: x float32 [M, K], then w, scales, biases per matrix (as Q4AffineMatmul's); outputs:
// float32 [M, N_i] per matrix, computed in one pool job (q4_affine_matmul_parts).
class Q4AffineMatmulParts : public mx::Primitive {
 public:
  Q4AffineMatmulParts(mx::Stream stream, int group_size)
      : mx::Primitive(stream), group_size_(group_size) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    g_eval_count.fetch_add(1, std::memory_order_relaxed);
    for (const mx::array& in : inputs) {
      if (!in.flags().row_contiguous) {
        throw std::runtime_error("[KelvoQ4AffineMatmulParts] inputs must be row-contiguous");
      }
    }
    // Outputs need their buffers before the weak copies below are made, since a copy takes the
    // pointer present at that moment.
    for (mx::array& out : outputs) out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const mx::array& in : inputs) encoder.set_input_array(in);
    for (mx::array& out : outputs) encoder.set_output_array(out);
    std::vector<mx::array> in, out;
    for (const mx::array& a : inputs) in.push_back(mx::array::unsafe_weak_copy(a));
    for (const mx::array& a : outputs) out.push_back(mx::array::unsafe_weak_copy(a));
    encoder.dispatch([in = std::move(in), out = std::move(out), group_size = group_size_]() mutable {
      std::vector<Q4AffinePart> parts(out.size());
      for (size_t i = 0; i < out.size(); ++i) {
        Q4AffinePart& p = parts[i];
        // Input 0 is x, so matrix i starts at 1 + 3 * i: matrix 2 has w, scales and biases at 7, 8
        // and 9. q4_affine_matmul_parts_node pushes them in this order.
        p.w = weights_of(in[1 + 3 * i], in[2 + 3 * i], in[3 + 3 * i], group_size);
        p.out = out[i].data<float>();
        // Each product goes to its own tightly packed output, so the distance between its rows
        // equals that matrix's output width, which may differ from part to part.
        p.ldo = p.w.out_dim;
      }
      mx::array& x = in[0];
      kelvo::Status status = q4_affine_matmul_parts(parts.data(), static_cast<int>(parts.size()),
                                                    x.data<float>(), x.shape(1), x.shape(0));
      if (!status.ok()) throw std::runtime_error(status.error().to_string());
    });
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[KelvoQ4AffineMatmulParts] runs on the CPU only");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    std::vector<mx::Shape> shapes;
    // Steps over the w of each triple; `i + 2 < size` requires the whole triple to be present.
    // With 7 inputs, i takes the values 1 and 4, giving two shapes.
    for (size_t i = 1; i + 2 < inputs.size(); i += 3) shapes.push_back({inputs[0].shape(0), inputs[i].shape(0)});
    return shapes;
  }

  bool is_equivalent(const mx::Primitive& other) const override {
    return group_size_ == static_cast<const Q4AffineMatmulParts&>(other).group_size_;
  }

  const char* name() const override { return "KelvoQ4AffineMatmulParts"; }

 private:
  int group_size_;
};

// Inputs: x float32 [M, K], then the gate's and the up matrix's w, scales, biases; output:
// float32 [M, F], silu(x W_gate^T) * (x W_up^T) with the products and swiglu's arithmetic in one
// pool job (each task's rows of both products, then their SwiGLU, on one thread).
class Q4GateUpSwiglu : public mx::UnaryPrimitive {
 public:
  Q4GateUpSwiglu(mx::Stream stream, int group_size)
      : mx::UnaryPrimitive(stream), group_size_(group_size) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    g_eval_count.fetch_add(1, std::memory_order_relaxed);
    g_gate_up_swiglu_count.fetch_add(1, std::memory_order_relaxed);
    for (const mx::array& in : inputs) {
      if (!in.flags().row_contiguous) {
        throw std::runtime_error("[KelvoQ4GateUpSwiglu] inputs must be row-contiguous");
      }
    }
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const mx::array& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    std::vector<mx::array> in;
    for (const mx::array& a : inputs) in.push_back(mx::array::unsafe_weak_copy(a));
    encoder.dispatch([in = std::move(in), out = mx::array::unsafe_weak_copy(out),
                      group_size = group_size_]() mutable {
      // Inputs 1 to 3 are the gate and 4 to 6 the up matrix. Swapping them would keep the shapes
      // valid but change the result, since silu is applied to the gate product alone.
      const Q4AffineWeights gate = weights_of(in[1], in[2], in[3], group_size);
      const Q4AffineWeights up = weights_of(in[4], in[5], in[6], group_size);
      // f serves both matrices as output width and row distance, which holds because
      // q4_gate_up_swiglu_node rejects a pair with different widths.
      const int64_t m = in[0].shape(0), f = gate.out_dim;
      // The products' rows, each written by the task that reads it back (so grown only, never
      // cleared).
      thread_local std::vector<float> gate_rows, up_rows;
      const size_t floats = static_cast<size_t>(m * f);
      // The buffers belong to the thread running this task and keep their largest size between
      // evaluations, so later calls of the same size or smaller allocate nothing. Resizing may
      // move the storage, so it has to come before the data pointers are taken.
      if (gate_rows.size() < floats) gate_rows.resize(floats);
      if (up_rows.size() < floats) up_rows.resize(floats);
      // Plain pointers: inside the tasks the thread_local names would be the pool threads' own.
      const float* g = gate_rows.data();
      const float* u = up_rows.data();
      const Q4AffinePart parts[2] = {{gate, gate_rows.data(), f}, {up, up_rows.data(), f}};
      float* y = out.data<float>();
      // Called with a range [r0, r1) of output columns and n input rows from m0, once both
      // products are there for that block. Row i starts at i * f: with f = 8, i = 2, r0 = 4 and r1
      // = 8, it handles 4 floats from offset 20 in both scratch buffers and in y. Blocks must not
      // overlap, as tasks write y without locking.
      const Q4RowsDone swiglu_rows = [g, u, y, f](int64_t r0, int64_t r1, int64_t m0, int32_t n) {
        for (int64_t i = m0; i < m0 + n; ++i) {
          swiglu_span(g + i * f + r0, u + i * f + r0, y + i * f + r0, r1 - r0);
        }
      };
      // swiglu_rows and the parts are locals passed by address, so the call has to finish its pool
      // tasks before it returns.
      kelvo::Status status =
          q4_affine_matmul_parts(parts, 2, in[0].data<float>(), in[0].shape(1), m, 0, nullptr, &swiglu_rows);
      if (!status.ok()) throw std::runtime_error(status.error().to_string());
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KelvoQ4GateUpSwiglu] runs on the CPU only");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    return {{inputs[0].shape(0), inputs[1].shape(0)}};
  }

  bool is_equivalent(const mx::Primitive& other) const override {
    return group_size_ == static_cast<const Q4GateUpSwiglu&>(other).group_size_;
  }

  const char* name() const override { return "KelvoQ4GateUpSwiglu"; }

 private:
  int group_size_;
};

// Thrown while a node is being built, so a bad shape reaches the caller at once and not at some
// later evaluation.
[[noreturn]] void misfit(const std::string& what) {
  throw std::invalid_argument("[kelvo q4_affine_matmul] " + what);
}

bool is_param_type(mx::Dtype t) {
  return t == mx::float32 || t == mx::float16 || t == mx::bfloat16;
}

}  // namespace

namespace {

// Checks one matrix against the input and the group size (see q4_affine_matmul_node); returns
// its output width.
int64_t check_matrix(const mx::array& x, const mx::array& w, const mx::array& scales,
                     const mx::array& biases, int group_size) {
  // The order of the checks matters: group_size is used as a divisor further down, and w must be
  // known to have two dimensions before its shape is read. For w [4096, 128] and group size 64,
  // the input width is 1024, there are 16 groups, and scales and biases must both be [4096, 16].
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
  // The rank test comes first because shape(-1) needs at least one dimension. Leading dimensions
  // are free, so a plain vector is accepted too.
  if (x.ndim() < 1 || x.shape(-1) != in_dim) {
    misfit("input " + shape_text(x) + " does not end in the matrix's input width " +
           std::to_string(in_dim));
  }
  if (!mx::issubdtype(x.dtype(), mx::floating)) misfit("input must be a floating-point array");
  return out_dim;
}

// x as float32 [rows, in], row-contiguous.
mx::array flat_input(const mx::array& x, mx::Stream stream) {
  // Leading dimensions collapse into rows: [2, 5, 1024] becomes [10, 1024] and a vector [1024]
  // becomes [1, 1024]. It relies on check_matrix having accepted x, because it reads the last
  // dimension.
  const int64_t in_dim = x.shape(-1);
  const int64_t rows = x.size() / in_dim;
  // The `false` rules out column-major results, which mx::contiguous could otherwise let through
  // and the row_contiguous checks in eval_cpu would reject.
  return mx::contiguous(mx::reshape(mx::astype(x, mx::float32, stream),
                                    {static_cast<int>(rows), static_cast<int>(in_dim)}, stream),
                        false, stream);
}

// y [rows, out] back in x's leading shape and MLX's type for the product.
mx::array shaped_output(mx::array y, const mx::array& x, const mx::array& scales, int64_t out_dim,
                        mx::Stream stream) {
  // The product is computed in float32 and converted only if promotion asks for less: float16 x
  // with float16 scales gives float16, while a float32 on either side leaves y as it is.
  const mx::Dtype out_type = mx::promote_types(x.dtype(), scales.dtype());
  mx::Shape out_shape = x.shape();
  out_shape.back() = static_cast<int>(out_dim);
  y = mx::reshape(y, out_shape, stream);
  if (out_type != mx::float32) y = mx::astype(y, out_type, stream);
  return y;
}

}  // namespace

mx::array q4_affine_matmul_node(const mx::array& x, const mx::array& w, const mx::array& scales,
                                const mx::array& biases, int group_size, mx::Stream stream) {
  const int64_t out_dim = check_matrix(x, w, scales, biases, group_size);
  mx::array x2 = flat_input(x, stream);
  // The node's shape is the flattened one, [rows, out_dim]; x's own leading shape comes back
  // through shaped_output.
  mx::array y(mx::Shape{x2.shape(0), static_cast<int>(out_dim)}, mx::float32,
              std::make_shared<Q4AffineMatmul>(stream, group_size),
              {x2, mx::contiguous(w, false, stream), mx::contiguous(scales, false, stream),
               mx::contiguous(biases, false, stream)});
  return shaped_output(std::move(y), x, scales, out_dim, stream);
}

std::vector<mx::array> q4_affine_matmul_parts_node(const mx::array& x,
                                                   const std::vector<Q4AffineNodeMatrix>& matrices,
                                                   int group_size, mx::Stream stream) {
  if (matrices.empty() || matrices.size() > 4) {
    misfit("1 to 4 matrices per node, got " + std::to_string(matrices.size()));
  }
  // Every matrix is checked against the same x, so they share input width and group size, while
  // output widths and scale types may differ. The widths are kept for the node's shapes and for
  // the final reshape.
  std::vector<int64_t> out_dims;
  for (const Q4AffineNodeMatrix& m : matrices) {
    out_dims.push_back(check_matrix(x, m.w, m.scales, m.biases, group_size));
  }
  mx::array x2 = flat_input(x, stream);
  std::vector<mx::array> inputs = {x2};
  std::vector<mx::Shape> shapes;
  for (size_t i = 0; i < matrices.size(); ++i) {
    inputs.push_back(mx::contiguous(matrices[i].w, false, stream));
    inputs.push_back(mx::contiguous(matrices[i].scales, false, stream));
    inputs.push_back(mx::contiguous(matrices[i].biases, false, stream));
    shapes.push_back({x2.shape(0), static_cast<int>(out_dims[i])});
  }
  // The arrays returned are siblings of one primitive, so evaluating one of them computes the
  // products for all, in the order of `matrices`.
  std::vector<mx::array> ys = mx::array::make_arrays(
      std::move(shapes), std::vector<mx::Dtype>(matrices.size(), mx::float32),
      std::make_shared<Q4AffineMatmulParts>(stream, group_size), std::move(inputs));
  for (size_t i = 0; i < ys.size(); ++i) {
    // The result type is decided per matrix from its own scales, so outputs of one node can differ
    // in type when x is not float32.
    ys[i] = shaped_output(std::move(ys[i]), x, matrices[i].scales, out_dims[i], stream);
  }
  return ys;
}

mx::array q4_gate_up_swiglu_node(const mx::array& x, const Q4AffineNodeMatrix& gate,
                                 const Q4AffineNodeMatrix& up, int group_size, mx::Stream stream) {
  const int64_t f = check_matrix(x, gate.w, gate.scales, gate.biases, group_size);
  if (check_matrix(x, up.w, up.scales, up.biases, group_size) != f) {
    misfit("gate " + shape_text(gate.w) + " against up " + shape_text(up.w));
  }
  // With a float32 x the promoted type is float32 whatever the scales are, so the end of this
  // function needs just a reshape and no conversion as in shaped_output.
  if (x.dtype() != mx::float32) misfit("gate/up with SwiGLU takes a float32 input");
  mx::array x2 = flat_input(x, stream);
  std::vector<mx::array> inputs = {x2};
  // Gate first, then up: the task in Q4GateUpSwiglu reads inputs 1 to 6 by position.
  for (const Q4AffineNodeMatrix* m : {&gate, &up}) {
    inputs.push_back(mx::contiguous(m->w, false, stream));
    inputs.push_back(mx::contiguous(m->scales, false, stream));
    inputs.push_back(mx::contiguous(m->biases, false, stream));
  }
  mx::array y(mx::Shape{x2.shape(0), static_cast<int>(f)}, mx::float32,
              std::make_shared<Q4GateUpSwiglu>(stream, group_size), std::move(inputs));
  mx::Shape out_shape = x.shape();
  out_shape.back() = static_cast<int>(f);
  return mx::reshape(y, out_shape, stream);
}

// A running total since process start. It rises on evaluation, not when a node is built, so
// evaluate the result before comparing two readings.
uint64_t q4_affine_primitive_eval_count() { return g_eval_count.load(std::memory_order_relaxed); }

uint64_t q4_gate_up_swiglu_eval_count() {
  return g_gate_up_swiglu_count.load(std::memory_order_relaxed);
}

}  // namespace kelvo_mlx_sys
