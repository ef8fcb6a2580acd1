/*
 * Wraps packed weights with their scales, and biases where the format has them, into matrices that
 * can be expanded to dense arrays or multiplied with an Array. The from_parts functions admit only
 * the bit width and group sizes of their format, and the quantized products check these again
 * before building anything. The 4-bit and 6-bit products go to the project's own graph nodes,
 * except the untransposed 4-bit case, while mxfp8 goes to MLX. Operations run inside mlx_call
 * wrappers, which return an MlxResult under the given name.
 */
#include "kelvo_mlx/quantized.h"

#include <mlx/ops.h>

#include "kelvo_mlx_sys/q4_affine_primitive.h"
#include "kelvo_mlx_sys/refined_primitives.h"
#include "mlx_call.h"

namespace kelvo_mlx {

namespace mx = mlx::core;
using detail::mlx_call;

namespace {

bool q4_params_ok(int32_t group_size, int32_t bits) { return group_size >= 1 && bits == 4; }
bool q6_params_ok(int32_t group_size, int32_t bits) { return group_size >= 1 && bits == 6; }
// Unlike the affine formats, mxfp8 has a single valid pair, which lets the code below pass 32 and
// 8 as constants.
bool mxfp8_params_ok(int32_t group_size, int32_t bits) { return group_size == 32 && bits == 8; }

}  // namespace

// Takes the arrays by value, so a caller that moves them in gives them up on success and on
// failure alike. Only group size and bits are checked; matching shapes and types are a
// precondition.
MlxResult<QuantizedMatrix> QuantizedMatrix::from_parts_q4_affine(Array weight, Array scales,
                                                                 Array biases,
                                                                 int32_t group_size,
                                                                 int32_t bits) {
  if (!q4_params_ok(group_size, bits)) {
    // Released here, biases first, so the caller keeps nothing.
    { Array released = std::move(biases); }
    { Array released = std::move(scales); }
    { Array released = std::move(weight); }
    return MlxError::check("QuantizedMatrix::from_parts_q4_affine params");
  }
  return QuantizedMatrix(std::move(weight), std::move(scales), std::move(biases), group_size, 4);
}

// Same ownership as the 4-bit factory, but the stored width is 6, so the 4-bit products and
// dequantize_q4_affine will refuse the matrix.
MlxResult<QuantizedMatrix> QuantizedMatrix::from_parts_q6_affine(Array weight, Array scales,
                                                                 Array biases,
                                                                 int32_t group_size,
                                                                 int32_t bits) {
  if (!q6_params_ok(group_size, bits)) {
    { Array released = std::move(biases); }
    { Array released = std::move(scales); }
    { Array released = std::move(weight); }
    return MlxError::check("QuantizedMatrix::from_parts_q6_affine params");
  }
  return QuantizedMatrix(std::move(weight), std::move(scales), std::move(biases), group_size, 6);
}

// The stored width is tested because one class carries both formats; a 4-bit matrix read as 6-bit
// codes would split the words at the wrong places.
MlxResult<Array> QuantizedMatrix::dequantize_q6_affine(const Stream& stream) const {
  if (!q6_params_ok(group_size_, bits_)) {
    return MlxError::check("QuantizedMatrix::dequantize_q6_affine params");
  }
  return mlx_call("mlx_dequantize", [&] {
    return mx::dequantize(weight_.raw(), scales_.raw(), biases_.raw(), group_size_, 6, "affine",
                          std::nullopt, std::nullopt, stream.raw());
  });
}

MlxResult<Array> QuantizedMatrix::dequantize_q4_affine(const Stream& stream) const {
  if (!q4_params_ok(group_size_, bits_)) {
    return MlxError::check("QuantizedMatrix::dequantize_q4_affine params");
  }
  return mlx_call("mlx_dequantize", [&] {
    return mx::dequantize(weight_.raw(), scales_.raw(), biases_.raw(), group_size_, 4, "affine",
                          std::nullopt, std::nullopt, stream.raw());
  });
}

// Rows of the packed weight are the outputs, as packing shortens only the second dimension. A
// weight that is not two-dimensional gives 0.
int64_t QuantizedMatrix::out_dim() const {
  const auto s = weight_.shape();
  return s.size() == 2 ? s[0] : 0;
}

int64_t QuantizedMatrix::in_dim() const {
  const auto s = weight_.shape();
  // A column is a 32-bit word, so 96 columns mean 96 * 32 / 4 = 768 inputs at 4 bits and 512 at 6
  // bits. The bits_ test keeps the division from seeing zero.
  return s.size() == 2 && bits_ > 0 ? static_cast<int64_t>(s[1]) * 32 / bits_ : 0;
}

// There are no biases in this format, so two arrays are owned and released rather than three.
MlxResult<Mxfp8Matrix> Mxfp8Matrix::from_parts_mxfp8(Array weight, Array scales,
                                                     int32_t group_size, int32_t bits) {
  if (!mxfp8_params_ok(group_size, bits)) {
    { Array released = std::move(scales); }
    { Array released = std::move(weight); }
    return MlxError::check("Mxfp8Matrix::from_parts_mxfp8 params");
  }
  return Mxfp8Matrix(std::move(weight), std::move(scales), 32, 8);
}

MlxResult<Array> Mxfp8Matrix::dequantize_mxfp8(const Stream& stream) const {
  return mlx_call("mlx_dequantize", [&] {
    return mx::dequantize(weight_.raw(), scales_.raw(), std::nullopt, 32, 8, "mxfp8",
                          std::nullopt, std::nullopt, stream.raw());
  });
}

MlxResult<Array> Array::quantized_matmul_q4_affine(const QuantizedMatrix& matrix, bool transpose,
                                                   const Stream& stream) const {
  if (!q4_params_ok(matrix.group_size(), matrix.bits())) {
    return MlxError::check("Array::quantized_matmul_q4_affine params");
  }
  if (!transpose) {
    // x @ W with W [in, out] quantized along its rows: not a layout the draft model stores, so
    // it is expanded and multiplied densely (MLX's float product, not its quantized kernel).
    return mlx_call("mlx_quantized_matmul", [&] {
      mx::array dense = mx::dequantize(matrix.weight().raw(), matrix.scales().raw(),
                                       matrix.biases().raw(), matrix.group_size(), 4, "affine",
                                       std::nullopt, mx::float32, stream.raw());
      // The product is computed in float32, but the caller gets the type that x and the scales
      // promote to: float16 with float16 scales is cast back to float16.
      const mx::Dtype out_type = mx::promote_types(array_.dtype(), matrix.scales().raw().dtype());
      mx::array y = mx::matmul(mx::astype(array_, mx::float32, stream.raw()), dense, stream.raw());
      return out_type == mx::float32 ? y : mx::astype(y, out_type, stream.raw());
    });
  }
  return mlx_call("mlx_quantized_matmul", [&] {
    return kelvo_mlx_sys::q4_affine_matmul_node(array_, matrix.weight().raw(),
                                                matrix.scales().raw(), matrix.biases().raw(),
                                                matrix.group_size(), stream.raw());
  });
}

// Hands one input and several matrices to a single node, so they must agree on group size, the
// node taking just one.
MlxResult<std::vector<Array>> Array::quantized_matmul_q4_affine_parts(
    const std::vector<const QuantizedMatrix*>& matrices, const Stream& stream) const {
  if (matrices.empty()) return MlxError::check("Array::quantized_matmul_q4_affine params");
  for (const QuantizedMatrix* m : matrices) {
    // The null test comes first in each round, and index 0 is the first round, so matrices[0] is
    // known to be non-null before its group size is read.
    if (m == nullptr || !q4_params_ok(m->group_size(), m->bits()) ||
        m->group_size() != matrices[0]->group_size()) {
      return MlxError::check("Array::quantized_matmul_q4_affine params");
    }
  }
  return detail::mlx_call_many("mlx_quantized_matmul", [&] {
    std::vector<kelvo_mlx_sys::Q4AffineNodeMatrix> parts;
    for (const QuantizedMatrix* m : matrices) {
      parts.push_back({m->weight().raw(), m->scales().raw(), m->biases().raw()});
    }
    return kelvo_mlx_sys::q4_affine_matmul_parts_node(array_, parts, matrices[0]->group_size(),
                                                      stream.raw());
  });
}

// Feeds the same input to both matrices in one node, which takes one group size for the pair. The
// check name is that of the q4 matmul, so the label alone does not tell the two apart.
MlxResult<Array> Array::quantized_gate_up_swiglu_q4_affine(const QuantizedMatrix& gate,
                                                           const QuantizedMatrix& up,
                                                           const Stream& stream) const {
  if (!q4_params_ok(gate.group_size(), gate.bits()) || !q4_params_ok(up.group_size(), up.bits()) ||
      gate.group_size() != up.group_size()) {
    return MlxError::check("Array::quantized_matmul_q4_affine params");
  }
  return mlx_call("mlx_quantized_matmul", [&] {
    return kelvo_mlx_sys::q4_gate_up_swiglu_node(
        array_, {gate.weight().raw(), gate.scales().raw(), gate.biases().raw()},
        {up.weight().raw(), up.scales().raw(), up.biases().raw()}, gate.group_size(), stream.raw());
  });
}

MlxResult<Array> Array::quantized_matmul_q6_affine(const QuantizedMatrix& matrix,
                                                   const Stream& stream) const {
  if (!q6_params_ok(matrix.group_size(), matrix.bits())) {
    return MlxError::check("Array::quantized_matmul_q6_affine params");
  }
  return mlx_call("mlx_quantized_matmul", [&] {
    return kelvo_mlx_sys::q6_affine_matmul_node(array_, matrix.weight().raw(),
                                                matrix.scales().raw(), matrix.biases().raw(),
                                                matrix.group_size(), stream.raw());
  });
}

MlxResult<Array> Array::matmul_transposed_half(const Array& weight, const Stream& stream) const {
  return mlx_call("mlx_matmul", [&] {
    return kelvo_mlx_sys::half_dense_matmul_node(array_, weight.raw(), stream.raw());
  });
}

MlxResult<Array> Array::quantized_matmul_mxfp8(const Mxfp8Matrix& matrix, bool transpose,
                                               const Stream& stream) const {
  if (!mxfp8_params_ok(matrix.group_size(), matrix.bits())) {
    return MlxError::check("Array::quantized_matmul_mxfp8 params");
  }
  // MLX's own kernel: correct but single-threaded and scalar on this CPU.
  return mlx_call("mlx_quantized_matmul", [&] {
    // The empty optional stands where the affine formats pass biases, and transpose goes straight
    // to MLX instead of choosing a route.
    return mx::quantized_matmul(array_, matrix.weight().raw(), matrix.scales().raw(), std::nullopt,
                                transpose, 32, 8, "mxfp8", stream.raw());
  });
}

}  // namespace kelvo_mlx
