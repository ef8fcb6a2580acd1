/*
 * Wraps the MLX C++ API so that failures come back as Result or Status values instead of
 * exceptions, and lets weights be used in place from a mapped file. A thread calls init_mlx first;
 * that stores a CPU stream in thread-local state, and an operation that needs a stream returns an
 * error on a thread without one. Operations mostly just add a node to MLX's lazy graph, so numeric
 * work happens later, when eval, all_finite or one of the to_vec methods forces it. Mapped arrays
 * share ownership of their Mapping, which keeps the file's pages available for as long as MLX
 * holds the data.
 */
#include "kelvo_mlx_cohere/array.h"

#include <mlx/fast.h>
#include <mlx/memory.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>
#include <sys/mman.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <string>

#include "kelvo_mlx_sys/external_array.h"
#include "kelvo_mlx_sys/refined_primitives.h"

namespace kelvo_mlx_cohere {

namespace mx = mlx::core;
using kelvo::Error;
using kelvo::Result;

namespace {

mx::Dtype to_mlx(DType dtype) {
  switch (dtype) {
    case DType::U32:
      return mx::uint32;
    case DType::I32:
      return mx::int32;
    case DType::F16:
      return mx::float16;
    case DType::F32:
      return mx::float32;
    case DType::BF16:
      return mx::bfloat16;
  }
  // Reached only by a value that none of the cases names; it gives the function a result on that
  // path.
  return mx::float32;
}

int32_t code_of(mx::Dtype dtype) { return static_cast<int32_t>(dtype.val()); }

// The status error of a failed MLX call, MLX's message as its cause.
Error status_error(const char* function, const char* what) {
  return Error::msg(what).context(std::string(function) + " failed with status 1");
}

// Runs f, which must yield an mx::array, and turns anything it throws into an error labelled with
// the given function name. Since MLX is lazy, this catches faults found while the graph is built,
// such as shapes that do not match; a fault during computation appears at the later evaluation.
template <typename F>
Result<Array> call(const char* function, F&& f) {
  try {
    return Array(f());
  } catch (const std::exception& e) {
    return status_error(function, e.what());
  } catch (...) {
    return status_error(function, "unknown exception");
  }
}

// The counterpart of call for work that yields no array. Evaluation goes through here, so errors
// from the deferred computation are caught as well.
template <typename F>
kelvo::Status status_call(const char* function, F&& f) {
  try {
    f();
    return kelvo::ok_status();
  } catch (const std::exception& e) {
    return status_error(function, e.what());
  } catch (...) {
    return status_error(function, "unknown exception");
  }
}

// Count of a shape: "negative array dimension {d}", "array element count overflow".
Result<uint64_t> element_count(const std::vector<int32_t>& shape) {
  // The product starts at 1, so an empty shape counts as one element, a scalar. {2, 3} gives 6,
  // and a shape with a zero dimension that does not overflow before reaching it gives 0.
  uint64_t count = 1;
  for (int32_t d : shape) {
    // All signs are checked before any multiplication, because a negative dimension cast to
    // uint64_t would become a huge factor and be reported as an overflow.
    if (d < 0) return Error::msg("negative array dimension " + std::to_string(d));
  }
  for (int32_t d : shape) {
    // Dividing the limit by d tests the product before it is formed, as unsigned multiplication
    // would wrap silently. The d != 0 test comes first to avoid a division by zero.
    if (d != 0 && count > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) {
      return Error::msg("array element count overflow");
    }
    count *= static_cast<uint64_t>(d);
  }
  return count;
}

mx::Shape to_shape(const std::vector<int32_t>& v) { return mx::Shape(v.begin(), v.end()); }

struct ThreadContext {
  std::optional<mx::Stream> stream;
};
// One context per thread: a stream set up by init_mlx on one thread is not visible on another, so
// each thread that runs operations has to initialise itself.
thread_local ThreadContext CONTEXT;

Result<mx::Stream> stream_or_error() {
  if (!CONTEXT.stream) return Error::msg("MLX is not initialised on this thread");
  return *CONTEXT.stream;
}

// The stream, or the error returned from the enclosing function.
#define COHERE_STREAM(s) KELVO_ASSIGN_OR_RETURN(const mx::Stream s, stream_or_error())

}  // namespace

int32_t mlx_code(DType dtype) { return code_of(to_mlx(dtype)); }

// Inverts mlx_code by trying the five supported types, so to_mlx stays the single table of
// correspondences. MLX types outside that set, such as bool, give an error.
Result<DType> dtype_of_code(int32_t code) {
  for (DType t : {DType::U32, DType::I32, DType::F16, DType::F32, DType::BF16}) {
    if (mlx_code(t) == code) return t;
  }
  return Error::msg("unsupported MLX dtype " + std::to_string(code));
}

// ---- mapping ----

Result<std::shared_ptr<Mapping>> Mapping::map_file(int fd, uint64_t length) {
  // mmap rejects a length of zero, so an empty file gets a null base and length 0. The destructor
  // uses the null base to know there is nothing to unmap.
  if (length == 0) return std::shared_ptr<Mapping>(new Mapping(nullptr, 0));
  // Read-only: MLX reuses an input's buffer for an output only when it allocated that buffer
  // itself, and arrays over this mapping carry their own deleter, so nothing writes here.
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  // errno is read straight away, before another call can overwrite it. On success the mapping no
  // longer depends on fd, which the caller may close.
  if (base == MAP_FAILED) return Error::os(errno, "cannot map weights file");
  return std::shared_ptr<Mapping>(new Mapping(static_cast<uint8_t*>(base), length));
}

Mapping::~Mapping() {
  // Runs when the last shared owner goes, which can be an MLX array released long after the loader
  // dropped its own pointer.
  if (base_ != nullptr) ::munmap(base_, length_);
}

namespace array {

// Makes an array over a byte range of the mapping after checking that the range exists. For shape
// {2, 3} of F32 at offset 16, count is 6, bytes is 24 and end is 40, so the mapping must hold at
// least 40 bytes.
Result<Array> Array::from_mmap(const std::shared_ptr<Mapping>& mapping, uint64_t offset,
                               const std::vector<int32_t>& shape, DType dtype) {
  KELVO_ASSIGN_OR_RETURN(const uint64_t count, element_count(shape));
  const uint64_t size = dtype_size(dtype);
  // This check and the one on offset come before the arithmetic they guard. A wrapped product or
  // sum could look small and pass the comparison with the mapping's length.
  if (count > std::numeric_limits<uint64_t>::max() / size)
    return Error::msg("mmap tensor byte length overflow");
  const uint64_t bytes = count * size;
  if (offset > std::numeric_limits<uint64_t>::max() - bytes) return Error::msg("mmap tensor offset overflow");
  const uint64_t end = offset + bytes;
  if (end > mapping->length()) {
    return Error::msg("mmap tensor range " + std::to_string(offset) + ".." + std::to_string(end) +
                      " exceeds file length " + std::to_string(mapping->length()));
  }
  const uint8_t* address = mapping->base() + offset;
  // The mapping starts on a page boundary, so the offset decides the alignment: an F32 tensor at
  // offset 18 leaves a remainder of 2 and is refused.
  if (reinterpret_cast<uintptr_t>(address) % size != 0) {
    return Error::msg("mmap tensor at offset " + std::to_string(offset) + " is not dtype aligned");
  }
  // MLX's in-place form reads the 8 bytes in front of the data as a block header; at the very
  // start of the mapping there are none, so such a tensor (never the case in a safetensors file,
  // whose header comes first) is copied instead.
  auto* payload = new std::shared_ptr<Mapping>(mapping);
  // The heap-allocated shared_ptr is one extra owner of the mapping, held on behalf of the array.
  // Deleting it in the callback gives up that share, so the pages cannot be unmapped while MLX
  // still uses them.
  auto release = [payload](void*) { delete payload; };
  if (offset < sizeof(size_t)) {
    delete payload;
    return call("mlx_array_new_data_managed_payload", [&] {
      return mx::array(const_cast<uint8_t*>(address), to_shape(shape), to_mlx(dtype), [](void*) {});
    });
  }
  try {
    return Array(kelvo_mlx_sys::external_array(const_cast<uint8_t*>(address), to_shape(shape), to_mlx(dtype),
                                               release));
  } catch (const std::exception& e) {
    return status_error("mlx_array_new_data_managed_payload", e.what());
  }
}

Result<Array> Array::from_data_f32(std::span<const float> values, const std::vector<int32_t>& shape) {
  KELVO_ASSIGN_OR_RETURN(const uint64_t count, element_count(shape));
  // The count must match exactly, because MLX reads as many elements as the shape asks for,
  // whatever the span's size. The values are copied, so the span need only live until this
  // returns.
  if (count != values.size()) return Error::msg("f32 data length does not match shape");
  return call("mlx_array_new_data", [&] { return mx::array(values.data(), to_shape(shape), mx::float32); });
}

Result<Array> Array::from_data_i32(std::span<const int32_t> values, const std::vector<int32_t>& shape) {
  KELVO_ASSIGN_OR_RETURN(const uint64_t count, element_count(shape));
  if (count != values.size()) return Error::msg("i32 data length does not match shape");
  return call("mlx_array_new_data", [&] { return mx::array(values.data(), to_shape(shape), mx::int32); });
}

namespace {

// A row-contiguous evaluated copy (or the array itself when it already is one).
Result<mx::array> row_contiguous(const mx::array& a) {
  // Copying an mx::array copies a handle to the same node, so evaluating out also evaluates the
  // caller's array.
  mx::array out = a;
  KELVO_TRY(status_call("mlx_array_eval", [&] { out.eval(); }));
  // The flags describe the actual buffer and mean something only after evaluation. A transposed
  // view, for example, may have its elements in memory in another order, and reading it linearly
  // would give them in the wrong sequence.
  if (out.flags().row_contiguous) return out;
  KELVO_TRY(status_call("mlx_contiguous", [&] {
    // Falls back to the default CPU stream, so this copy does not itself require init_mlx on the
    // reading thread.
    out = mx::contiguous(out, false, CONTEXT.stream ? *CONTEXT.stream : mx::default_stream(mx::Device::cpu));
    out.eval();
  }));
  return out;
}

}  // namespace

Result<std::vector<float>> Array::to_vec_f32() const {
  const mx::Dtype t = array_.dtype();
  if (t != mx::float32) {
    // Separates a supported type that is merely wrong here from one this library does not handle
    // at all. No conversion is done: a half-precision array must go through astype first.
    if (t == mx::uint32 || t == mx::int32 || t == mx::float16 || t == mx::bfloat16) {
      return Error::msg("to_vec_f32 requires a float32 array");
    }
    return Error::msg("unsupported MLX dtype " + std::to_string(code_of(t)));
  }
  KELVO_ASSIGN_OR_RETURN(const mx::array a, row_contiguous(array_));
  const float* data = a.data<float>();
  // A null pointer is acceptable for an empty array, where the range below is empty and the result
  // is an empty vector.
  if (data == nullptr && a.size() != 0) return Error::msg("mlx_array_data_float32 returned null");
  return std::vector<float>(data, data + a.size());
}

Result<std::vector<int32_t>> Array::to_vec_i32() const {
  const mx::Dtype t = array_.dtype();
  if (t == mx::float16 || t == mx::float32 || t == mx::bfloat16) {
    return Error::msg("to_vec_i32 requires an integer array");
  }
  if (t != mx::int32 && t != mx::uint32)
    return Error::msg("unsupported MLX dtype " + std::to_string(code_of(t)));
  KELVO_ASSIGN_OR_RETURN(const mx::array a, row_contiguous(array_));
  if (t == mx::int32) {
    const int32_t* data = a.data<int32_t>();
    return std::vector<int32_t>(data, data + a.size());
  }
  const uint32_t* data = a.data<uint32_t>();
  std::vector<int32_t> out;
  out.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Unsigned values are checked one by one instead of wrapping to negatives: 2147483647 passes,
    // while 2147483648 fails the whole read.
    if (data[i] > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      return Error::msg("number too large to fit in target type");
    }
    out.push_back(static_cast<int32_t>(data[i]));
  }
  return out;
}

Result<int32_t> Array::dim(int32_t axis) const {
  const int32_t rank = ndim();
  // Negative axes count from the end: for rank 3, -1 becomes 2. An axis of -4 becomes -1 and is
  // rejected, and the error shows that adjusted value.
  const int32_t adjusted = axis < 0 ? axis + rank : axis;
  if (adjusted < 0 || adjusted >= rank) {
    return Error::msg("axis " + std::to_string(adjusted) + " out of range for rank " + std::to_string(rank));
  }
  return static_cast<int32_t>(array_.shape(adjusted));
}

Result<DType> Array::dtype() const { return dtype_of_code(code_of(array_.dtype())); }

std::vector<int32_t> Array::shape() const {
  return std::vector<int32_t>(array_.shape().begin(), array_.shape().end());
}

kelvo::Status Array::eval() const {
  // mx::array::eval is not const, so it is called on a temporary handle. The handle shares its
  // node with array_, which therefore holds the computed data afterwards.
  return status_call("mlx_array_eval", [&] { mx::array(array_).eval(); });
}

}  // namespace array

namespace stream {

kelvo::Status init_mlx(bool /*gpu*/) {
  // Repeated calls on a thread keep the first stream. The stream is made on the CPU device
  // whatever the argument.
  if (CONTEXT.stream) return kelvo::ok_status();
  // A stream any thread may evaluate on, made once for this thread (MLX keeps its worker).
  return status_call("mlx_get_default_stream",
                     [&] { CONTEXT.stream = mx::new_thread_unsafe_stream(mx::Device::cpu); });
}

bool has_context() { return CONTEXT.stream.has_value(); }

Result<mx::Stream> current() { return stream_or_error(); }

kelvo::Status synchronize() {
  COHERE_STREAM(s);
  return status_call("mlx_synchronize", [&] { mx::synchronize(s); });
}

kelvo::Status clear_cache() {
  return status_call("mlx_clear_cache", [] { mx::clear_cache(); });
}

}  // namespace stream

namespace ops {

Result<Array> layer_norm(const Array& x, const Array& weight, const Array& bias, float eps) {
  COHERE_STREAM(s);
  return call("mlx_fast_layer_norm",
              [&] { return mx::fast::layer_norm(x.raw(), weight.raw(), bias.raw(), eps, s); });
}

// Makes a scalar of the reference's element type. MLX promotes mixed operands, so a float32 scalar
// combined with an F16 array would turn the result, and what follows from it, into float32.
Result<Array> scalar_for(const Array& reference, float value) {
  KELVO_ASSIGN_OR_RETURN(const DType t, reference.dtype());
  Array scalar(mx::array(value, mx::float32));
  if (t == DType::F32) return scalar;
  return astype(scalar, t);
}

Result<Array> expand_dims(const Array& x, const std::vector<int32_t>& axes) {
  COHERE_STREAM(s);
  if (axes.size() == 1) return call("mlx_expand_dims", [&] { return mx::expand_dims(x.raw(), axes[0], s); });
  return call("mlx_expand_dims_axes",
              [&] { return mx::expand_dims(x.raw(), std::vector<int>(axes.begin(), axes.end()), s); });
}

Result<Array> zeros_dtype(const std::vector<int32_t>& shape, DType dtype) {
  for (int32_t d : shape) {
    if (d < 0) return Error::msg("zeros does not accept negative dimensions");
  }
  COHERE_STREAM(s);
  return call("mlx_zeros", [&] { return mx::zeros(to_shape(shape), to_mlx(dtype), s); });
}

Result<Array> random_normal(const std::vector<int32_t>& shape, uint64_t seed) {
  COHERE_STREAM(s);
  // The key comes from the seed alone and not from MLX's global random state, so the same seed and
  // shape repeat the same values regardless of earlier draws.
  KELVO_ASSIGN_OR_RETURN(Array key, call("mlx_random_key", [&] { return mx::random::key(seed); }));
  return call("mlx_random_normal",
              [&] { return mx::random::normal(to_shape(shape), mx::float32, 0.0f, 1.0f, key.raw(), s); });
}

Result<Array> transpose_last2(const Array& x) {
  const int32_t n = x.ndim();
  if (n < 2) return Error::msg("transpose_last2 requires rank 2 or greater");
  std::vector<int32_t> axes;
  // The leading axes stay in place and the last two swap: rank 4 gives {0, 1, 3, 2}.
  for (int32_t i = 0; i < n - 2; ++i) axes.push_back(i);
  axes.push_back(n - 1);
  axes.push_back(n - 2);
  return transpose(x, axes);
}

// Multiplies by a weight matrix stored in 6 bits, in groups of 64. The biases argument belongs to
// the quantisation, along with scales; bias is the layer's own optional additive term, and null
// leaves it out.
Result<Array> quantized_linear_6bit(const Array& x, const Array& w, const Array& scales, const Array& biases,
                                    const Array* bias) {
  COHERE_STREAM(s);
  KELVO_ASSIGN_OR_RETURN(Array y, call("mlx_quantized_matmul", [&] {
                           return kelvo_mlx_sys::q6_affine_matmul_node(x.raw(), w.raw(), scales.raw(),
                                                                       biases.raw(), 64, s);
                         }));
  if (bias == nullptr) return y;
  return add(y, *bias);
}

Result<Array> quantized_embedding_6bit(const Array& ids, const Array& w, const Array& scales,
                                       const Array& biases) {
  // Rows are picked before dequantising, so only the requested ones are expanded and not the whole
  // table. The same ids index all three arrays, which keeps each packed row with its own scales
  // and biases.
  KELVO_ASSIGN_OR_RETURN(Array rows, take(w, ids, 0));
  KELVO_ASSIGN_OR_RETURN(Array row_scales, take(scales, ids, 0));
  KELVO_ASSIGN_OR_RETURN(Array row_biases, take(biases, ids, 0));
  COHERE_STREAM(s);
  return call("mlx_dequantize", [&] {
    // Each group of 64 values shares one scale and one bias and packs into 64 x 6 / 32 = 12 words
    // of 32 bits. A row of 1024 values thus has 192 words, 16 scales and 16 biases.
    return mx::dequantize(rows.raw(), row_scales.raw(), row_biases.raw(), 64, 6, "affine", std::nullopt,
                          std::nullopt, s);
  });
}

Result<Array> scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                           const Array* mask) {
  COHERE_STREAM(s);
  return call("mlx_fast_scaled_dot_product_attention", [&] {
    // The mode string has to agree with the mask argument: "array" makes MLX apply the given mask,
    // and the empty mode applies none, so a caller that needs causal attention must pass a mask
    // for it.
    if (mask != nullptr) {
      return mx::fast::scaled_dot_product_attention(q.raw(), k.raw(), v.raw(), scale, "array", mask->raw(),
                                                    std::nullopt, false, s);
    }
    return mx::fast::scaled_dot_product_attention(q.raw(), k.raw(), v.raw(), scale, "", std::nullopt,
                                                  std::nullopt, false, s);
  });
}

Result<Array> add(const Array& a, const Array& b) {
  COHERE_STREAM(s);
  return call("mlx_add", [&] { return mx::add(a.raw(), b.raw(), s); });
}

Result<Array> sub(const Array& a, const Array& b) {
  COHERE_STREAM(s);
  return call("mlx_subtract", [&] { return mx::subtract(a.raw(), b.raw(), s); });
}

Result<Array> mul(const Array& a, const Array& b) {
  COHERE_STREAM(s);
  return call("mlx_multiply", [&] { return mx::multiply(a.raw(), b.raw(), s); });
}

Result<Array> cat(const std::vector<const Array*>& arrays, int32_t axis) {
  if (arrays.empty()) return Error::msg("cat requires at least one array");
  COHERE_STREAM(s);
  std::vector<mx::array> raw;
  raw.reserve(arrays.size());
  // Only handles are gathered here, in the caller's order, which is also the order of the joined
  // result.
  for (const Array* a : arrays) raw.push_back(a->raw());
  return call("mlx_concatenate_axis", [&] { return mx::concatenate(raw, axis, s); });
}

Result<Array> relu(const Array& x) {
  // The zero takes x's element type, so the maximum keeps that type.
  KELVO_ASSIGN_OR_RETURN(Array zero, scalar_for(x, 0.0f));
  COHERE_STREAM(s);
  return call("mlx_maximum", [&] { return mx::maximum(x.raw(), zero.raw(), s); });
}

Result<Array> silu(const Array& x) {
  KELVO_ASSIGN_OR_RETURN(Array gate, sigmoid(x));
  return mul(x, gate);
}

Result<Array> take(const Array& x, const Array& indices, int32_t axis) {
  COHERE_STREAM(s);
  return call("mlx_take_axis", [&] { return mx::take(x.raw(), indices.raw(), axis, s); });
}

Result<Array> rsqrt(const Array& x) {
  COHERE_STREAM(s);
  return call("mlx_rsqrt", [&] { return mx::rsqrt(x.raw(), s); });
}

Result<Array> scale(const Array& x, float factor) {
  // The factor is converted to x's type before multiplying, so F16 stays F16. For an integer x the
  // factor loses its fraction: 0.5 becomes 0.
  KELVO_ASSIGN_OR_RETURN(Array f, scalar_for(x, factor));
  return mul(x, f);
}

Result<Array> slice(const Array& x, const std::vector<int32_t>& start, const std::vector<int32_t>& stop) {
  // Both bounds need one entry per axis, even for axes taken whole. The stop is exclusive: start
  // {0, 2} with stop {3, 5} selects a 3 by 3 block.
  if (start.size() != static_cast<size_t>(x.ndim()) || stop.size() != start.size()) {
    return Error::msg("slice bounds do not match array rank");
  }
  COHERE_STREAM(s);
  return call("mlx_slice", [&] { return mx::slice(x.raw(), to_shape(start), to_shape(stop), s); });
}

// MLX returns the indices as uint32, a type that to_vec_i32 accepts.
Result<Array> argmax(const Array& x, int32_t axis, bool keep_dims) {
  COHERE_STREAM(s);
  return call("mlx_argmax_axis", [&] { return mx::argmax(x.raw(), axis, keep_dims, s); });
}

Result<Array> astype(const Array& x, DType dtype) {
  COHERE_STREAM(s);
  return call("mlx_astype", [&] { return mx::astype(x.raw(), to_mlx(dtype), s); });
}

// MLX convolutions keep channels last, so x is {batch, length, channels}. Dilation is fixed at 1:
// length 10 with a kernel of 3, stride 2 and pad 1 gives (10 + 2 - 3) / 2 + 1 = 5 steps, the
// division rounding down.
Result<Array> conv1d(const Array& x, const Array& weight, int32_t stride, int32_t pad, int32_t groups) {
  COHERE_STREAM(s);
  return call("mlx_conv1d", [&] { return mx::conv1d(x.raw(), weight.raw(), stride, pad, 1, groups, s); });
}

// The first of each pair applies to the height axis and the second to the width, following MLX's
// {batch, height, width, channels} layout. Dilation is 1 on both.
Result<Array> conv2d(const Array& x, const Array& weight, std::pair<int32_t, int32_t> stride,
                     std::pair<int32_t, int32_t> pad, int32_t groups) {
  COHERE_STREAM(s);
  return call("mlx_conv2d", [&] {
    return mx::conv2d(x.raw(), weight.raw(), {stride.first, stride.second}, {pad.first, pad.second}, {1, 1},
                      groups, s);
  });
}

// The weight is stored as {outputs, inputs}, hence the transpose before multiplying: x of {2, 5,
// 8} with a weight of {16, 8} gives {2, 5, 16}. Half-precision weights go untransposed to a node
// of their own, and both routes report errors as mlx_matmul.
Result<Array> linear(const Array& x, const Array& weight, const Array* bias) {
  COHERE_STREAM(s);
  const mx::Dtype wt = weight.raw().dtype();
  Result<Array> y =
      (wt == mx::float16 || wt == mx::bfloat16)
          ? call("mlx_matmul",
                 [&] { return kelvo_mlx_sys::half_dense_matmul_node(x.raw(), weight.raw(), s); })
          : call("mlx_matmul", [&] {
              return mx::matmul(x.raw(), mx::transpose(weight.raw(), {1, 0}, s), s);
            });
  // A failed product is returned before y is dereferenced for the addition.
  if (!y.ok() || bias == nullptr) return y;
  return add(*y, *bias);
}

Result<Array> matmul(const Array& a, const Array& b) {
  COHERE_STREAM(s);
  return call("mlx_matmul", [&] { return mx::matmul(a.raw(), b.raw(), s); });
}

Result<Array> reshape(const Array& x, const std::vector<int32_t>& shape) {
  COHERE_STREAM(s);
  return call("mlx_reshape", [&] { return mx::reshape(x.raw(), to_shape(shape), s); });
}

Result<Array> sigmoid(const Array& x) {
  COHERE_STREAM(s);
  return call("mlx_sigmoid", [&] { return mx::sigmoid(x.raw(), s); });
}

Result<Array> softmax_last(const Array& x) {
  COHERE_STREAM(s);
  // The true argument asks for MLX's precise mode, which computes half-precision input at higher
  // precision internally, where the sum of exponentials would otherwise lose accuracy.
  return call("mlx_softmax_axis", [&] { return mx::softmax(x.raw(), -1, true, s); });
}

// Unlike the operations that only extend the graph, this one computes x and everything it depends
// on, so calling it often breaks up lazy evaluation. An empty array counts as finite.
Result<bool> all_finite(const Array& x) {
  COHERE_STREAM(s);
  KELVO_ASSIGN_OR_RETURN(Array all, call("mlx_all", [&] { return mx::all(mx::isfinite(x.raw(), s), false, s); }));
  // Evaluating first sends computation errors through the usual status path; item then only reads
  // the finished scalar.
  KELVO_TRY(all.eval());
  try {
    return all.raw().item<bool>();
  } catch (const std::exception& e) {
    return status_error("mlx_array_item_bool", e.what());
  }
}

Result<Array> transpose(const Array& x, const std::vector<int32_t>& axes) {
  // Axes must list each dimension of x once, as a full permutation. Only the count is checked
  // here; a repeated or out-of-range axis is left for MLX to reject.
  if (axes.size() != static_cast<size_t>(x.ndim()))
    return Error::msg("transpose axes do not match array rank");
  COHERE_STREAM(s);
  return call("mlx_transpose_axes",
              [&] { return mx::transpose(x.raw(), std::vector<int>(axes.begin(), axes.end()), s); });
}

}  // namespace ops

}  // namespace kelvo_mlx_cohere
