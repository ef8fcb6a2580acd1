// The refined model's array layer: an owning handle over one MLX array, the operations the
// model is written in (module `ops`), and the calling thread's MLX context (module `stream`).
//
// Every operation only adds a node to MLX's lazy graph; work happens in Array::eval,
// Array::to_vec_f32, Array::to_vec_i32 and stream::synchronize. A failing MLX call becomes the
// error "{function} failed with status 1" (the flat-interface name of the call, such as
// "mlx_add") with MLX's own message beneath it; no MLX exception escapes this interface.
//
// Thread safety: operations run on the calling thread's context, which another thread never
// sees. An Array may be released on any thread.
#pragma once

#include <mlx/array.h>
#include <mlx/stream.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/dtype.h"

namespace kelvo_mlx_cohere {

// MLX's dtype code of a type (uint32 3, int32 7, float16 9, float32 10, bfloat16 12).
int32_t mlx_code(DType dtype);
// The type of an MLX code; any other fails "unsupported MLX dtype {code}".
kelvo::Result<DType> dtype_of_code(int32_t code);

// One read-only shared mapping of a whole weights file. Arrays over it hold a
// shared handle, so it stays mapped while any of them lives.
class Mapping {
 public:
  // Maps the open file `fd` of `length` bytes; the OS error on failure.
  static kelvo::Result<std::shared_ptr<Mapping>> map_file(int fd, uint64_t length);
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const uint8_t* base() const { return base_; }
  uint64_t length() const { return length_; }

 private:
  Mapping(uint8_t* base, uint64_t length) : base_(base), length_(length) {}
  uint8_t* base_;
  uint64_t length_;
};

namespace array {

class Array {
 public:
  explicit Array(mlx::core::array array) : array_(std::move(array)) {}
  Array(Array&&) noexcept = default;
  Array& operator=(Array&&) noexcept = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // A zero-copy array over the mapped bytes at `offset` (from the file's start). Checks in
  // order: "negative array dimension {d}", "array element count overflow", "mmap tensor byte
  // length overflow", "mmap tensor offset overflow", "mmap tensor range {offset}..{end} exceeds
  // file length {length}", "mmap tensor at offset {offset} is not dtype aligned".
  static kelvo::Result<Array> from_mmap(const std::shared_ptr<Mapping>& mapping, uint64_t offset,
                                        const std::vector<int32_t>& shape, DType dtype);
  // A float32 array holding a copy of `values`; "f32 data length does not match shape" unless
  // the count equals the shape's (one value for an empty shape).
  static kelvo::Result<Array> from_data_f32(std::span<const float> values, const std::vector<int32_t>& shape);
  // An int32 array holding a copy of `values` (same checks, "i32 data length does not match shape").
  static kelvo::Result<Array> from_data_i32(std::span<const int32_t> values,
                                            const std::vector<int32_t>& shape);

  // Evaluates and copies all elements in row order; a view (transposed, sliced, broadcast) is
  // made row-contiguous first. Non-float32 types fail "to_vec_f32 requires a float32 array".
  kelvo::Result<std::vector<float>> to_vec_f32() const;
  // int32 as is; uint32 converted (a value above 2^31 - 1 fails "number too large to fit in
  // target type"); float types fail "to_vec_i32 requires an integer array".
  kelvo::Result<std::vector<int32_t>> to_vec_i32() const;
  // Negative axes count from the end; "axis {adjusted} out of range for rank {rank}".
  kelvo::Result<int32_t> dim(int32_t axis) const;
  kelvo::Result<DType> dtype() const;
  std::vector<int32_t> shape() const;
  int32_t ndim() const { return static_cast<int32_t>(array_.ndim()); }
  kelvo::Status eval() const;
  // A second handle on the same MLX array; no data is copied.
  Array shallow_clone() const { return Array(array_); }

  const mlx::core::array& raw() const { return array_; }

 private:
  mlx::core::array array_;
};

}  // namespace array

using array::Array;

namespace stream {

// Makes the calling thread's MLX context (the CPU device and its stream for this thread) unless
// it has one. `gpu` is accepted for the interface's sake: there is no GPU here, the device is
// always the CPU.
kelvo::Status init_mlx(bool gpu);
// Whether the calling thread has a context.
bool has_context();
// The calling thread's stream, or "MLX is not initialised on this thread".
kelvo::Result<mlx::core::Stream> current();
// Waits for the thread's stream ("mlx_synchronize").
kelvo::Status synchronize();
// Releases MLX's cached buffers ("mlx_clear_cache"); needs no context.
kelvo::Status clear_cache();

}  // namespace stream

namespace ops {

using kelvo::Result;

Result<Array> layer_norm(const Array& x, const Array& weight, const Array& bias, float eps);
// A scalar of `reference`'s type.
Result<Array> scalar_for(const Array& reference, float value);
Result<Array> expand_dims(const Array& x, const std::vector<int32_t>& axes);
// "zeros does not accept negative dimensions".
Result<Array> zeros_dtype(const std::vector<int32_t>& shape, DType dtype);
Result<Array> random_normal(const std::vector<int32_t>& shape, uint64_t seed);
// "transpose_last2 requires rank 2 or greater".
Result<Array> transpose_last2(const Array& x);
// x · dequantize(w)ᵀ (+ bias) for 6-bit affine group-64 weights, on the native kernels.
Result<Array> quantized_linear_6bit(const Array& x, const Array& w, const Array& scales, const Array& biases,
                                    const Array* bias);
// The rows `ids` of a 6-bit matrix, dequantized (the scales' type).
Result<Array> quantized_embedding_6bit(const Array& ids, const Array& w, const Array& scales,
                                       const Array& biases);
Result<Array> scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                           const Array* mask);
Result<Array> add(const Array& a, const Array& b);
Result<Array> sub(const Array& a, const Array& b);
Result<Array> mul(const Array& a, const Array& b);
// "cat requires at least one array".
Result<Array> cat(const std::vector<const Array*>& arrays, int32_t axis);
Result<Array> relu(const Array& x);
Result<Array> silu(const Array& x);
Result<Array> take(const Array& x, const Array& indices, int32_t axis);
Result<Array> rsqrt(const Array& x);
Result<Array> scale(const Array& x, float factor);
// "slice bounds do not match array rank".
Result<Array> slice(const Array& x, const std::vector<int32_t>& start, const std::vector<int32_t>& stop);
Result<Array> argmax(const Array& x, int32_t axis, bool keep_dims);
Result<Array> astype(const Array& x, DType dtype);
Result<Array> conv1d(const Array& x, const Array& weight, int32_t stride, int32_t pad, int32_t groups);
Result<Array> conv2d(const Array& x, const Array& weight, std::pair<int32_t, int32_t> stride,
                     std::pair<int32_t, int32_t> pad, int32_t groups);
// x · weightᵀ (+ bias). float16 and bfloat16 weights are read in place by the native kernels.
Result<Array> linear(const Array& x, const Array& weight, const Array* bias);
Result<Array> matmul(const Array& a, const Array& b);
Result<Array> reshape(const Array& x, const std::vector<int32_t>& shape);
Result<Array> sigmoid(const Array& x);
// Softmax along the last axis.
Result<Array> softmax_last(const Array& x);
// Whether every element is finite (no NaN, no infinity); evaluates the reduction.
Result<bool> all_finite(const Array& x);
// "transpose axes do not match array rank".
Result<Array> transpose(const Array& x, const std::vector<int32_t>& axes);

}  // namespace ops

}  // namespace kelvo_mlx_cohere
