/*
 * Puts MLX's array operations behind methods that report failure as a value. The operations run
 * inside the detail call helpers, under a context string naming the MLX call; arguments MLX would
 * not judge itself, or that are cheap to judge early, are checked first under a context of their
 * own. Operations only add nodes to MLX's lazy graph, so a result costs little until eval_many,
 * async_eval_many or a reading method forces it. The to_vec methods evaluate first, then check
 * type and layout, then copy the elements out.
 */
#include "kelvo_mlx/array.h"

#include <cstring>
#include <limits>

#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "kelvo/utf8.h"
#include "kelvo_mlx_sys/external_array.h"
#include "kelvo_mlx_sys/conv1d_product.h"
#include "kelvo_mlx_sys/encoder_kernels.h"
#include "kelvo_mlx_sys/windowed_attention.h"
#include "mlx_call.h"

namespace kelvo_mlx {

namespace mx = mlx::core;
using detail::mlx_call;
using detail::mlx_status_call;
using detail::raw_list;
using detail::to_shape;

namespace {

// Every dimension >= 0, the running product never overflows 64 bits and equals `n`. An empty
// shape is a scalar: one element.
bool shape_holds(const std::vector<int32_t>& shape, size_t n) {
  // The product starts at 1 so that an empty shape needs n == 1. {2, 3} needs n == 6, and {0, 5}
  // gives 0 and so needs n == 0.
  uint64_t product = 1;
  for (int32_t d : shape) {
    if (d < 0) return false;
    // Dividing the limit by d tests for overflow before multiplying, when a wrapped product could
    // still pass for n. Three dimensions of 2^31 - 1 are refused at the third. The d != 0 test
    // keeps the division defined.
    if (d != 0 && product > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) {
      return false;
    }
    product *= static_cast<uint64_t>(d);
  }
  return product == n;
}

// Shared by the four typed constructors, which differ only in element type and context. MLX copies
// n elements out of data while constructing the array, so the caller's buffer may go away
// afterwards. The shape must match n first, because MLX reads as many elements as the shape says,
// whatever the buffer holds.
template <typename T>
MlxResult<Array> from_data(const T* data, size_t n, const std::vector<int32_t>& shape,
                           mx::Dtype dtype, const char* check) {
  if (!shape_holds(shape, n)) return MlxError::check(check);
  return mlx_call("mlx_array_new_data", [&] { return mx::array(data, to_shape(shape), dtype); });
}

}  // namespace

// ---- construction and reading back ----

MlxResult<Array> Array::from_f32_slice(const std::vector<float>& data,
                                       const std::vector<int32_t>& shape) {
  return from_data(data.data(), data.size(), shape, mx::float32, "Array::from_f32_slice shape");
}

MlxResult<Array> Array::from_i32_slice(const std::vector<int32_t>& data,
                                       const std::vector<int32_t>& shape) {
  return from_data(data.data(), data.size(), shape, mx::int32, "Array::from_i32_slice shape");
}

// Takes a bare pointer, so n is the only bound on the read and must not exceed what data holds. A
// shape failure carries the same context as the slice form.
MlxResult<Array> Array::from_f32_data(const float* data, size_t n,
                                      const std::vector<int32_t>& shape) {
  return from_data(data, n, shape, mx::float32, "Array::from_f32_slice shape");
}

MlxResult<Array> Array::from_i32_data(const int32_t* data, size_t n,
                                      const std::vector<int32_t>& shape) {
  return from_data(data, n, shape, mx::int32, "Array::from_i32_slice shape");
}

// Wraps memory the caller owns, with deleter as the way to give it back. Ownership passes in at
// the call, even when the shape is refused, so the caller must not release data after a shape
// failure. With dimensions {4, 8} and Float32, data has to hold 32 elements, or 128 bytes; no
// length is passed in to compare against.
MlxResult<Array> Array::from_external(void* data, const std::vector<int32_t>& shape, DType dtype,
                                      std::function<void(void*)> deleter) {
  // The element count only has to be representable; the caller vouches for the bytes.
  uint64_t product = 1;
  bool shape_ok = true;
  for (int32_t d : shape) {
    if (d < 0 || (d != 0 && product > std::numeric_limits<uint64_t>::max() / d)) {
      shape_ok = false;
      break;
    }
    product *= static_cast<uint64_t>(d);
  }
  if (!shape_ok) {
    // The array that would have run the deleter is never made on this path, so it runs here;
    // otherwise a mapping or buffer would stay held. An empty deleter is skipped because calling
    // an empty std::function throws.
    if (deleter) deleter(data);
    return MlxError::check("Array::from_external shape");
  }
  return mlx_call("mlx_array_new_data_managed", [&] {
    return kelvo_mlx_sys::external_array(data, to_shape(shape), to_mlx_dtype(dtype), std::move(deleter));
  });
}

MlxResult<Array> Array::zeros(const std::vector<int32_t>& shape, DType dtype,
                              const Stream& stream) {
  for (int32_t d : shape) {
    if (d < 0) return MlxError::check("Array::zeros shape");
  }
  return mlx_call("mlx_zeros",
                  [&] { return mx::zeros(to_shape(shape), to_mlx_dtype(dtype), stream.raw()); });
}

// Accepts an array whose elements lie row-major without gaps, which is what a flat copy from its
// data pointer needs. Strides count elements, not bytes, and are walked from the last dimension:
// [2, 3, 4] must have strides [12, 4, 1]. A transposed [2, 3] has shape [3, 2] with strides [1, 3]
// and fails at once, since 3 is not 1. Call it after evaluation, because evaluation settles the
// strides.
MlxStatus Array::check_host_readable(const std::vector<DType>& accepted,
                                     const char* context) const {
  KELVO_ASSIGN_OR_RETURN(DType type, dtype());
  bool type_ok = false;
  for (DType t : accepted) type_ok = type_ok || t == type;
  if (!type_ok) return MlxError::check(context);
  // A scalar has no strides, and the test below would refuse it for that.
  if (array_.ndim() == 0) return mlx_ok();
  const auto& shape = array_.shape();
  const auto& strides = array_.strides();
  if (strides.empty() || strides.size() != shape.size()) return MlxError::check(context);
  uint64_t expected = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    const uint64_t dim = static_cast<uint64_t>(shape[i]);
    // The stride of a dimension of size 1 is never stepped over, so its value does not matter and
    // is not compared. A broadcast dimension has stride 0 and is refused here.
    if (dim > 1 && static_cast<uint64_t>(strides[i]) != expected) return MlxError::check(context);
    // A zero dimension counts as 1, which keeps the division below defined and the expected
    // strides of the outer dimensions nonzero.
    const uint64_t step = dim < 1 ? 1 : dim;
    expected = expected > std::numeric_limits<uint64_t>::max() / step
                   ? std::numeric_limits<uint64_t>::max()
                   : expected * step;
  }
  return mlx_ok();
}

// Evaluating a copy is enough: MLX array handles share one underlying node, so the data also
// appears behind array_, and this method can stay const. The order matters, since neither the
// layout nor the data pointer can be relied on before evaluation.
MlxResult<std::vector<float>> Array::to_vec_f32() const {
  KELVO_TRY(mlx_status_call("mlx_array_eval", [&] { mx::array(array_).eval(); }));
  KELVO_TRY(check_host_readable({DType::Float32}, "to_vec_f32: needs contiguous Float32"));
  const size_t n = array_.size();
  const float* data = array_.data<float>();
  // A null pointer is an error even when n is 0.
  if (data == nullptr) return MlxError::check("mlx_array_data_float32");
  return std::vector<float>(data, data + n);
}

// Uint32 elements are read through an int32_t pointer with their bits unchanged, so a value above
// 2147483647 comes back negative: 4294967295 reads as -1. Token ids and argmax indices below that
// limit are unaffected.
MlxResult<std::vector<int32_t>> Array::to_vec_i32() const {
  KELVO_TRY(mlx_status_call("mlx_array_eval", [&] { mx::array(array_).eval(); }));
  KELVO_TRY(check_host_readable({DType::Int32, DType::Uint32},
                                "to_vec_i32: needs contiguous Int32/Uint32"));
  const size_t n = array_.size();
  const int32_t* data = array_.data<int32_t>();
  if (data == nullptr) return MlxError::check("mlx_array_data_int32");
  return std::vector<int32_t>(data, data + n);
}

// The local copy is non-const so that MLX's evaluating item overload is chosen; the const one
// refuses an array that has not been evaluated. MLX throws unless the array holds exactly one
// element. The type is not checked here, so the array should already be Float32.
MlxResult<float> Array::item_f32() const {
  float value = 0.0f;
  KELVO_TRY(mlx_status_call("mlx_array_item_float32", [&] {
    mx::array a(array_);
    value = a.item<float>();
  }));
  return value;
}

MlxResult<bool> Array::item_bool() const {
  bool value = false;
  KELVO_TRY(mlx_status_call("mlx_array_item_bool", [&] {
    mx::array a(array_);
    value = a.item<bool>();
  }));
  return value;
}

std::vector<int32_t> Array::shape() const {
  const auto& s = array_.shape();
  return std::vector<int32_t>(s.begin(), s.end());
}

// Goes through dtype_from_code rather than a plain cast, so a type code outside the table becomes
// an error instead of an index past its end.
MlxResult<DType> Array::dtype() const {
  auto type = dtype_from_code(static_cast<int>(array_.dtype().val()));
  if (!type) return MlxError::check("mlx_array_dtype unknown");
  return *type;
}

// ---- shape, layout and type ----

MlxResult<Array> Array::reshape(const std::vector<int32_t>& shape, const Stream& stream) const {
  // Negative dimensions are not refused here, because MLX takes a single -1 to mean the size left
  // over: 12 elements reshaped to {3, -1} become [3, 4].
  return mlx_call("mlx_reshape",
                  [&] { return mx::reshape(array_, to_shape(shape), stream.raw()); });
}

// Reverses the order of all axes, so [2, 3, 4] becomes [4, 3, 2]; use transpose_axes for any other
// order.
MlxResult<Array> Array::transpose(const Stream& stream) const {
  return mlx_call("mlx_transpose", [&] { return mx::transpose(array_, stream.raw()); });
}

MlxResult<Array> Array::transpose_axes(const std::vector<int32_t>& axes,
                                       const Stream& stream) const {
  return mlx_call("mlx_transpose_axes", [&] {
    return mx::transpose(array_, std::vector<int>(axes.begin(), axes.end()), stream.raw());
  });
}

// Takes one start, stop and stride per dimension. Only the agreement of the three lengths is
// checked here; whether they fit the array's rank is left to MLX. On an [8, 8] array, start {0,
// 2}, stop {4, 8} and strides {1, 2} give [4, 3].
MlxResult<Array> Array::slice(const std::vector<int32_t>& start, const std::vector<int32_t>& stop,
                              const std::vector<int32_t>& strides, const Stream& stream) const {
  if (start.size() != stop.size() || start.size() != strides.size()) {
    return MlxError::check("Array::slice shape");
  }
  return mlx_call("mlx_slice", [&] {
    return mx::slice(array_, to_shape(start), to_shape(stop), to_shape(strides), stream.raw());
  });
}

// Returns a new array with the region replaced; this array keeps its values, so the result has to
// be used in its place. MLX broadcasts the update to the region's shape.
MlxResult<Array> Array::slice_update(const Array& update, const std::vector<int32_t>& start,
                                     const std::vector<int32_t>& stop,
                                     const std::vector<int32_t>& strides,
                                     const Stream& stream) const {
  if (start.size() != stop.size() || start.size() != strides.size()) {
    return MlxError::check("Array::slice_update shape");
  }
  return mlx_call("mlx_slice_update", [&] {
    return mx::slice_update(array_, update.array_, to_shape(start), to_shape(stop),
                            to_shape(strides), stream.raw());
  });
}

MlxResult<Array> Array::concatenate(const std::vector<const Array*>& arrays,
                                    std::optional<int32_t> axis, const Stream& stream) {
  return concatenate_impl(arrays, axis, stream);
}

// Without an axis MLX flattens the inputs before joining them: two [2, 3] arrays give 12 elements
// in one dimension, whereas axis 0 gives [4, 3]. An empty list is refused up front, as there would
// be no type or shape to give the result.
MlxResult<Array> Array::concatenate_impl(const std::vector<const Array*>& arrays,
                                         std::optional<int32_t> axis, const Stream& stream) {
  if (arrays.empty()) return MlxError::check("Array::concatenate arrays");
  if (axis) {
    return mlx_call("mlx_concatenate_axis",
                    [&] { return mx::concatenate(raw_list(arrays), *axis, stream.raw()); });
  }
  return mlx_call("mlx_concatenate",
                  [&] { return mx::concatenate(raw_list(arrays), stream.raw()); });
}

// Pads every dimension, so it needs one (low, high) pair per dimension and hands on the axes 0, 1,
// 2 and so on. For shape [4, 5], pads {0, 0} and {1, 2} give [4, 8].
MlxResult<Array> Array::pad_constant(const std::vector<std::pair<int32_t, int32_t>>& pads,
                                     const Array& value, const Stream& stream) const {
  if (pads.size() != array_.ndim()) return MlxError::check("Array::pad_constant pads");
  std::vector<int32_t> axes(pads.size());
  for (size_t i = 0; i < axes.size(); ++i) axes[i] = static_cast<int32_t>(i);
  return pad_constant_axes(axes, pads, value, stream);
}

// Pairs and axes match by position, hence the equal counts. The pairs are split into separate low
// and high lists because MLX takes them that way.
MlxResult<Array> Array::pad_constant_axes(const std::vector<int32_t>& axes,
                                          const std::vector<std::pair<int32_t, int32_t>>& pads,
                                          const Array& value, const Stream& stream) const {
  if (pads.size() != axes.size()) return MlxError::check("Array::pad_constant_axes pads");
  mx::Shape lows, highs;
  for (const auto& [low, high] : pads) {
    lows.push_back(low);
    highs.push_back(high);
  }
  return mlx_call("mlx_pad", [&] {
    return mx::pad(array_, std::vector<int>(axes.begin(), axes.end()), lows, highs, value.array_,
                   "constant", stream.raw());
  });
}

// Pass false when the result will be read with the to_vec methods. A column-major [2, 3] array has
// strides [1, 2], which MLX counts as contiguous but check_host_readable refuses.
MlxResult<Array> Array::contiguous(bool allow_col_major, const Stream& stream) const {
  return mlx_call("mlx_contiguous",
                  [&] { return mx::contiguous(array_, allow_col_major, stream.raw()); });
}

MlxResult<Array> Array::astype(DType dtype, const Stream& stream) const {
  return mlx_call("mlx_astype",
                  [&] { return mx::astype(array_, to_mlx_dtype(dtype), stream.raw()); });
}

// ---- elementwise ----

MlxResult<Array> Array::add(const Array& other, const Stream& stream) const {
  return mlx_call("mlx_add", [&] { return mx::add(array_, other.array_, stream.raw()); });
}

MlxResult<Array> Array::subtract(const Array& other, const Stream& stream) const {
  return mlx_call("mlx_subtract",
                  [&] { return mx::subtract(array_, other.array_, stream.raw()); });
}

MlxResult<Array> Array::multiply(const Array& other, const Stream& stream) const {
  return mlx_call("mlx_multiply",
                  [&] { return mx::multiply(array_, other.array_, stream.raw()); });
}

MlxResult<Array> Array::divide(const Array& other, const Stream& stream) const {
  return mlx_call("mlx_divide", [&] { return mx::divide(array_, other.array_, stream.raw()); });
}

MlxResult<Array> Array::maximum(const Array& other, const Stream& stream) const {
  return mlx_call("mlx_maximum",
                  [&] { return mx::maximum(array_, other.array_, stream.raw()); });
}

MlxResult<Array> Array::square(const Stream& stream) const {
  return mlx_call("mlx_square", [&] { return mx::square(array_, stream.raw()); });
}

MlxResult<Array> Array::log10(const Stream& stream) const {
  return mlx_call("mlx_log10", [&] { return mx::log10(array_, stream.raw()); });
}

MlxResult<Array> Array::sigmoid(const Stream& stream) const {
  return mlx_call("mlx_sigmoid", [&] { return mx::sigmoid(array_, stream.raw()); });
}

// Computes x * sigmoid(x) as two graph nodes; for x = 1 that is about 0.731.
MlxResult<Array> Array::silu(const Stream& stream) const {
  KELVO_ASSIGN_OR_RETURN(Array sig, sigmoid(stream));
  return multiply(sig, stream);
}

// The exact form, 0.5 * x * (1 + erf(x / sqrt(2))), not the tanh approximation. For x = 1,
// erf(0.7071) is about 0.6827, so the result is 0.5 * 1.6827, about 0.841.
MlxResult<Array> Array::gelu(const Stream& stream) const {
  // The constants are Float32 arrays, not weak scalars, so MLX's type promotion turns a
  // half-precision input into a Float32 result.
  const Array half(mx::array(0.5f, mx::float32));
  const Array one(mx::array(1.0f, mx::float32));
  const Array inv_sqrt2(mx::array(0.70710677f, mx::float32));
  KELVO_ASSIGN_OR_RETURN(Array t, multiply(inv_sqrt2, stream));
  KELVO_ASSIGN_OR_RETURN(Array e,
                         mlx_call("mlx_erf", [&] { return mx::erf(t.array_, stream.raw()); }));
  KELVO_ASSIGN_OR_RETURN(Array u, e.add(one, stream));
  KELVO_ASSIGN_OR_RETURN(Array h, multiply(half, stream));
  return h.multiply(u, stream);
}

// ---- products, reductions, fused layers ----

MlxResult<Array> Array::matmul(const Array& other, const Stream& stream) const {
  return mlx_call("mlx_matmul", [&] { return mx::matmul(array_, other.array_, stream.raw()); });
}

// MLX's layout puts channels last: input [batch, length, channels], weight [out, width, in /
// groups]. The output length is (length + 2 * padding - dilation * (width - 1) - 1) / stride + 1,
// rounded down before the 1 is added; length 100, width 3, stride 2, padding 1 and dilation 1 give
// 50.
MlxResult<Array> Array::conv1d(const Array& weight, int32_t stride, int32_t padding,
                               int32_t dilation, int32_t groups, const Stream& stream) const {
  return mlx_call("mlx_conv1d", [&] {
    return mx::conv1d(array_, weight.array_, stride, padding, dilation, groups, stream.raw());
  });
}

// MLX returns the indices as Uint32, which to_vec_i32 accepts.
MlxResult<Array> Array::argmax_axis(int32_t axis, bool keep_dims, const Stream& stream) const {
  return mlx_call("mlx_argmax_axis",
                  [&] { return mx::argmax(array_, axis, keep_dims, stream.raw()); });
}

// Reduces over all axes to one Bool without dimensions, which item_bool can read. A single NaN or
// infinity makes it false.
MlxResult<Array> Array::all_finite(const Stream& stream) const {
  return mlx_call("mlx_all",
                  [&] { return mx::all(mx::isfinite(array_, stream.raw()), false, stream.raw()); });
}

// The indices' shape takes the place of the chosen axis: indices of shape [5] on axis 0 of a [100,
// 16] table give [5, 16].
MlxResult<Array> Array::take_axis(const Array& indices, int32_t axis,
                                  const Stream& stream) const {
  return mlx_call("mlx_take_axis",
                  [&] { return mx::take(array_, indices.array_, axis, stream.raw()); });
}

MlxResult<Array> Array::rms_norm(const Array& weight, float epsilon, const Stream& stream) const {
  return mlx_call("mlx_fast_rms_norm", [&] {
    return mx::fast::rms_norm(array_, weight.array_, epsilon, stream.raw());
  });
}

// MLX wants exactly one of base and frequencies, so pass an empty base together with a frequency
// array. The offset is the position of the first element along the sequence, which lets a later
// chunk continue where an earlier one stopped.
MlxResult<Array> Array::rope(int32_t dims, bool traditional, std::optional<float> base,
                             float scale, int32_t offset, const Array* frequencies,
                             const Stream& stream) const {
  return mlx_call("mlx_fast_rope", [&] {
    std::optional<mx::array> freqs;
    if (frequencies != nullptr) freqs = frequencies->array_;
    return mx::fast::rope(array_, dims, traditional, base, scale, offset, freqs, stream.raw());
  });
}

// This array supplies the queries. The mask becomes either the mode string "causal" or an array,
// and an empty mode with no array means no masking.
MlxResult<Array> Array::scaled_dot_product_attention(const Array& keys, const Array& values,
                                                     float scale, AttentionMask mask,
                                                     const Array* sinks,
                                                     const Stream& stream) const {
  return mlx_call("mlx_fast_scaled_dot_product_attention", [&] {
    std::string mode;
    std::optional<mx::array> mask_array;
    if (mask.kind == AttentionMask::Kind::Causal) mode = "causal";
    // An Explicit mask whose array pointer is null ends up as no mask at all, without an error, so
    // the caller has to set the pointer.
    if (mask.kind == AttentionMask::Kind::Explicit && mask.array != nullptr) {
      mask_array = mask.array->array_;
    }
    std::optional<mx::array> sinks_array;
    if (sinks != nullptr) sinks_array = sinks->array_;
    return mx::fast::scaled_dot_product_attention(array_, keys.array_, values.array_, scale, mode,
                                                  mask_array, sinks_array, false, stream.raw());
  });
}

MlxResult<Array> Array::conv1d_product(const Array& weight, int32_t stride, const Stream& stream) const {
  return mlx_call("mlx_kelvo_conv1d_product", [&] {
    return kelvo_mlx_sys::conv1d_product_node(array_, weight.array_, stride, stream.raw());
  });
}

// The held keys and values are optional, and each is passed on as null independently of the other.
MlxResult<Array> Array::windowed_attention(const Array& keys, const Array& values, float scale,
                                           uint64_t q_start, uint64_t k_start, uint64_t window,
                                           const Stream& stream, const Array* held_keys,
                                           const Array* held_values) const {
  return mlx_call("mlx_kelvo_windowed_attention", [&] {
    return kelvo_mlx_sys::windowed_attention_node(
        array_, keys.array_, values.array_, scale, q_start, k_start, window, stream.raw(),
        held_keys != nullptr ? &held_keys->array_ : nullptr, held_values != nullptr ? &held_values->array_ : nullptr);
  });
}

namespace {

using detail::mlx_call_many;

// Returns a pointer into the caller's Array, not a copy, so that Array must outlive the call it is
// passed to.
const mx::array* raw_or_null(const Array* a) { return a != nullptr ? &a->raw() : nullptr; }

}  // namespace

// Yields several arrays from one node, hence mlx_call_many. Each of delta, bias and weight may be
// null on its own and is handed to the node that way.
MlxResult<std::vector<Array>> Array::residual_rms_norm(const Array* delta, const Array* bias, const Array* weight,
                                                       float epsilon, const Stream& stream) const {
  return mlx_call_many("mlx_kelvo_residual_rms_norm", [&] {
    return kelvo_mlx_sys::residual_rms_norm_node(array_, raw_or_null(delta), raw_or_null(bias), raw_or_null(weight),
                                                 epsilon, stream.raw());
  });
}

MlxResult<Array> Array::bias_gelu(const Array* bias, const Stream& stream) const {
  return mlx_call("mlx_kelvo_bias_gelu",
                  [&] { return kelvo_mlx_sys::bias_gelu_node(array_, raw_or_null(bias), stream.raw()); });
}

MlxResult<Array> Array::swiglu(const Array& up, const Stream& stream) const {
  return mlx_call("mlx_kelvo_swiglu", [&] { return kelvo_mlx_sys::swiglu_node(array_, up.array_, stream.raw()); });
}

uint64_t Array::encoder_attention_us() { return kelvo_mlx_sys::encoder_attention_eval_us(); }

// Copies the step's numbers field by field into the node's own parameter struct, so a field added
// to one must be added to the other and copied here. The biases and held arrays travel separately
// as nullable pointers.
MlxResult<std::vector<Array>> Array::encoder_attention(const Array& keys, const Array& values,
                                                       const EncoderAttentionStep& step, const Stream& stream) const {
  return mlx_call_many("mlx_kelvo_encoder_attention", [&] {
    kelvo_mlx_sys::EncoderAttentionParams p;
    p.n_heads = step.n_heads;
    p.n_keep = step.n_keep;
    p.rope_offset = step.rope_offset;
    p.q_start = step.q_start;
    p.k_start = step.k_start;
    p.window = step.window;
    p.rope_theta = step.rope_theta;
    p.scale = step.scale;
    return kelvo_mlx_sys::encoder_attention_node(array_, keys.array_, values.array_, raw_or_null(step.q_bias),
                                                 raw_or_null(step.k_bias), raw_or_null(step.v_bias),
                                                 raw_or_null(step.held_keys), raw_or_null(step.held_values), p,
                                                 stream.raw());
  });
}

// ---- evaluation and handles ----

MlxStatus Array::eval_many(const std::vector<const Array*>& arrays) {
  // Nothing to evaluate counts as success, and MLX is not called.
  if (arrays.empty()) return mlx_ok();
  return mlx_status_call("mlx_eval", [&] { mx::eval(raw_list(arrays)); });
}

// Starts the work and returns without waiting for it; a later evaluation or read of the same
// arrays waits for the result.
MlxStatus Array::async_eval_many(const std::vector<const Array*>& arrays) {
  if (arrays.empty()) return mlx_ok();
  return mlx_status_call("mlx_async_eval", [&] { mx::async_eval(raw_list(arrays)); });
}

// Copies the handle, not the elements: both arrays refer to the same MLX node and buffer.
MlxResult<Array> Array::try_clone() const {
  return mlx_call("mlx_array_set", [&] { return mx::array(array_); });
}

// ---- ArrayMap and paths ----

MlxResult<std::optional<Array>> ArrayMap::get(std::string_view name) const {
  // There are three outcomes: a key holding a NUL byte is an error, an absent key is a success
  // with an empty optional, and a present key gives its array. Callers must therefore test both
  // the result and the optional.
  if (name.find('\0') != std::string_view::npos) return MlxError::check("ArrayMap::get key");
  auto it = map_.find(std::string(name));
  if (it == map_.end()) return std::optional<Array>();
  return std::optional<Array>(Array(it->second));
}

MlxResult<std::string> path_to_cstring(const std::filesystem::path& path) {
  std::string text = kelvo::utf8_lossy(path.native());
  // A C string ends at its first NUL, so such a path would otherwise be cut short and could name a
  // different file.
  if (text.find('\0') != std::string::npos) return MlxError::check("path_to_cstring");
  return text;
}

}  // namespace kelvo_mlx
