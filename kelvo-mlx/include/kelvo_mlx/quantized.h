// Quantized matrices of the draft model: 4-bit affine (MLX's "affine" mode) and MXFP8.
//
// QuantizedMatrix: weight uint32 [out, in / 8] (eight 4-bit values per word, lowest nibble
// first) or, with 6 bits, [out, in * 3 / 16] (four values per 3 bytes, little-endian, lowest
// first), scales and biases [out, in / group_size] (BF16 or F16 in weight files; float32 is
// accepted too). Value q of group g in row r stands for scales[r][g] * q + biases[r][g].
// Mxfp8Matrix: weight uint32 [out, in / 4] (four FP8 E4M3 values per word), scales uint8
// [out, in / 32] (E8M0), group size 32, bits 8.
#pragma once

#include <cstdint>

#include "kelvo_mlx/array.h"

namespace kelvo_mlx {

class QuantizedMatrix {
 public:
  // Takes the three arrays. bits must be 4 and group_size >= 1, else
  // "QuantizedMatrix::from_parts_q4_affine params" (the arrays are released).
  static MlxResult<QuantizedMatrix> from_parts_q4_affine(Array weight, Array scales, Array biases,
                                                         int32_t group_size, int32_t bits);

  // The same with 6 bits: bits must be 6 and group_size >= 1, else
  // "QuantizedMatrix::from_parts_q6_affine params" (the arrays are released).
  static MlxResult<QuantizedMatrix> from_parts_q6_affine(Array weight, Array scales, Array biases,
                                                         int32_t group_size, int32_t bits);

  // The dense [out, in] matrix (MLX's default output type for the mode); checks group size >= 1
  // and bits 4 first ("QuantizedMatrix::dequantize_q4_affine params").
  MlxResult<Array> dequantize_q4_affine(const Stream& stream) const;
  // The same with 6 bits ("QuantizedMatrix::dequantize_q6_affine params").
  MlxResult<Array> dequantize_q6_affine(const Stream& stream) const;

  const Array& weight() const { return weight_; }
  const Array& scales() const { return scales_; }
  const Array& biases() const { return biases_; }
  int32_t group_size() const { return group_size_; }
  int32_t bits() const { return bits_; }

  // Output rows and input columns as the weight's shape and the bits say ([out, in * bits / 32]);
  // 0 for a weight that is not two-dimensional.
  int64_t out_dim() const;
  int64_t in_dim() const;

  // Only for tests that must reach the use-time checks with parameters from_parts refuses.
  static QuantizedMatrix unchecked_for_tests(Array weight, Array scales, Array biases,
                                             int32_t group_size, int32_t bits) {
    return QuantizedMatrix(std::move(weight), std::move(scales), std::move(biases), group_size,
                           bits);
  }

 private:
  QuantizedMatrix(Array weight, Array scales, Array biases, int32_t group_size, int32_t bits)
      : weight_(std::move(weight)),
        scales_(std::move(scales)),
        biases_(std::move(biases)),
        group_size_(group_size),
        bits_(bits) {}

  Array weight_;
  Array scales_;
  Array biases_;
  int32_t group_size_;
  int32_t bits_;
};

class Mxfp8Matrix {
 public:
  // Takes the two arrays. group_size must be 32 and bits 8, else
  // "Mxfp8Matrix::from_parts_mxfp8 params" (the arrays are released).
  static MlxResult<Mxfp8Matrix> from_parts_mxfp8(Array weight, Array scales, int32_t group_size,
                                                 int32_t bits);

  MlxResult<Array> dequantize_mxfp8(const Stream& stream) const;

  const Array& weight() const { return weight_; }
  const Array& scales() const { return scales_; }
  int32_t group_size() const { return group_size_; }
  int32_t bits() const { return bits_; }

  static Mxfp8Matrix unchecked_for_tests(Array weight, Array scales, int32_t group_size,
                                         int32_t bits) {
    return Mxfp8Matrix(std::move(weight), std::move(scales), group_size, bits);
  }

 private:
  Mxfp8Matrix(Array weight, Array scales, int32_t group_size, int32_t bits)
      : weight_(std::move(weight)),
        scales_(std::move(scales)),
        group_size_(group_size),
        bits_(bits) {}

  Array weight_;
  Array scales_;
  int32_t group_size_;
  int32_t bits_;
};

}  // namespace kelvo_mlx
