// The array binding: owning handles over MLX arrays and streams, one method per MLX operation.
//
// Every operation only adds a node to MLX's lazy graph on the given stream; work happens in
// Array::eval_many, Array::async_eval_many, Array::to_vec_f32, Array::to_vec_i32,
// Array::item_f32 and Stream::synchronize. A failing MLX call comes back as an MlxError whose
// context is the name of the flat-interface function the operation stands for ("mlx_reshape");
// the binding's own checks fail with code -1 and a fixed context ("Array::slice shape").
// No MLX exception escapes this interface.
//
// Thread safety: an Array or Stream may be moved to and used on another thread, but one stream
// must not be evaluated from two threads at the same time (see Stream).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <mlx/array.h>
#include <mlx/stream.h>

#include "kelvo_mlx/dtype.h"
#include "kelvo_mlx/error.h"

namespace kelvo_mlx {

class QuantizedMatrix;
class Mxfp8Matrix;

// A handle on an MLX CPU stream.
//
// MLX 0.32 ties ordinary streams to the thread that made them: a graph built on one thread
// cannot be evaluated on another. The binding's streams are MLX "thread-unsafe" streams, which
// any thread may use, so a model built by one thread runs on another (the draft model is built
// at start-up and used by the decode worker). Each thread that asks for a default stream gets
// its own, made on its first request and reused afterwards (MLX runs one worker thread per
// stream and never releases it). The rule that comes with this: two threads must not evaluate
// work on the same stream at the same time; handing a stream and its graphs over is fine.
class Stream {
 public:
  // Metal is never available here, so this is the calling thread's CPU stream. Never fails
  // ("mlx_metal_is_available" would be the context of a failed query).
  static MlxResult<Stream> default_for_available_device();
  // The calling thread's CPU stream (the flat interface's mlx_default_cpu_stream_new).
  static Stream default_cpu();
  // A stream of its own, not shared with any other caller. Each call costs one MLX worker
  // thread for the life of the process: make them once, not per call.
  static Stream new_cpu();

  // Waits until all work queued on this stream is done; failure context "mlx_synchronize".
  MlxStatus synchronize() const;

  const mlx::core::Stream& raw() const { return stream_; }

  explicit Stream(mlx::core::Stream stream) : stream_(stream) {}

 private:
  mlx::core::Stream stream_;
};

// Mask of Array::scaled_dot_product_attention: none, causal, or an explicit additive or boolean
// mask array (borrowed).
struct AttentionMask {
  enum class Kind { None, Causal, Explicit };
  Kind kind = Kind::None;
  const class Array* array = nullptr;

  static AttentionMask none() { return {}; }
  static AttentionMask causal() { return {Kind::Causal, nullptr}; }
  static AttentionMask explicit_mask(const class Array& mask) { return {Kind::Explicit, &mask}; }
};

// Owning handle of one MLX array. Movable, not copyable; try_clone makes a second handle on
// the same array. Inputs of an operation are borrowed. A moved-from Array is empty and may only
// be destroyed or assigned to.
class Array {
 public:
  explicit Array(mlx::core::array array) : array_(std::move(array)) {}
  Array(Array&&) noexcept = default;
  Array& operator=(Array&&) noexcept = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array() = default;

  // ---- construction and reading back ----

  // A float32 / int32 array holding a copy of `data`. Every dimension must be >= 0, their
  // running product (unsigned 64-bit) must not overflow and must equal data.size(); an empty
  // shape needs exactly one value (a scalar). Else "Array::from_f32_slice shape" /
  // "Array::from_i32_slice shape".
  static MlxResult<Array> from_f32_slice(const std::vector<float>& data,
                                         const std::vector<int32_t>& shape);
  static MlxResult<Array> from_i32_slice(const std::vector<int32_t>& data,
                                         const std::vector<int32_t>& shape);
  // Pointer forms of the above, for callers whose data is not in a vector.
  static MlxResult<Array> from_f32_data(const float* data, size_t n,
                                        const std::vector<int32_t>& shape);
  static MlxResult<Array> from_i32_data(const int32_t* data, size_t n,
                                        const std::vector<int32_t>& shape);

  // An array over memory the caller provides (memory-mapped weights), read in place without a
  // copy. `deleter(data)` runs once MLX no longer needs the memory (after the last array and
  // graph node referring to it is gone); it runs also when this call fails. Requires: `data`
  // holds the row-major elements of `shape`, stays valid and unchanged until the deleter runs,
  // is aligned to the element size, and the 8 bytes before it are readable memory (MLX's
  // allocator may read them as a block header; inside a mapped safetensors file they always
  // are). Should MLX's allocator layout ever differ, the data is copied instead. Shape checked as
  // in from_f32_slice (context "Array::from_external shape"); the byte count is the caller's.
  static MlxResult<Array> from_external(void* data, const std::vector<int32_t>& shape,
                                        DType dtype, std::function<void(void*)> deleter);

  // Every dimension >= 0, else "Array::zeros shape"; MLX failure "mlx_zeros".
  static MlxResult<Array> zeros(const std::vector<int32_t>& shape, DType dtype,
                                const Stream& stream);

  // Evaluates, then copies a row-major Float32 array ("to_vec_f32: needs contiguous Float32").
  MlxResult<std::vector<float>> to_vec_f32() const;
  // Evaluates, then copies a row-major Int32 or Uint32 array as i32 words
  // ("to_vec_i32: needs contiguous Int32/Uint32").
  MlxResult<std::vector<int32_t>> to_vec_i32() const;
  // Evaluates and reads the single element as float32 ("mlx_array_item_float32").
  MlxResult<float> item_f32() const;
  // Evaluates and reads the single element of a bool array ("mlx_array_item_bool").
  MlxResult<bool> item_bool() const;

  // The dimensions; empty for a scalar. Never fails.
  std::vector<int32_t> shape() const;
  // Fails with "mlx_array_dtype unknown" only for a type outside the table.
  MlxResult<DType> dtype() const;
  size_t size() const { return array_.size(); }
  size_t ndim() const { return array_.ndim(); }

  // Passes when the array's type is one of `accepted` and its layout is row-major (axes of size
  // 0 or 1 are not compared); else fails with `context`, code -1. Does not evaluate: an
  // unevaluated array with dimensions reports no strides and fails, so evaluate first.
  MlxStatus check_host_readable(const std::vector<DType>& accepted, const char* context) const;

  // ---- shape, layout and type ----

  MlxResult<Array> reshape(const std::vector<int32_t>& shape, const Stream& stream) const;
  MlxResult<Array> transpose(const Stream& stream) const;
  MlxResult<Array> transpose_axes(const std::vector<int32_t>& axes, const Stream& stream) const;
  // The three lists must have the same length ("Array::slice shape"); MLX checks the rest.
  MlxResult<Array> slice(const std::vector<int32_t>& start, const std::vector<int32_t>& stop,
                         const std::vector<int32_t>& strides, const Stream& stream) const;
  // Self with the strided slice replaced by `update` (self is unchanged).
  MlxResult<Array> slice_update(const Array& update, const std::vector<int32_t>& start,
                                const std::vector<int32_t>& stop,
                                const std::vector<int32_t>& strides,
                                const Stream& stream) const;
  // Along `axis`, or over the flattened inputs without one. Empty list: "Array::concatenate arrays".
  static MlxResult<Array> concatenate(const std::vector<const Array*>& arrays,
                                      std::optional<int32_t> axis, const Stream& stream);
  static MlxResult<Array> concatenate_impl(const std::vector<const Array*>& arrays,
                                           std::optional<int32_t> axis, const Stream& stream);
  // One (low, high) pair per dimension ("Array::pad_constant pads"); `value` a scalar.
  MlxResult<Array> pad_constant(const std::vector<std::pair<int32_t, int32_t>>& pads,
                                const Array& value, const Stream& stream) const;
  // One pair per listed axis ("Array::pad_constant_axes pads").
  MlxResult<Array> pad_constant_axes(const std::vector<int32_t>& axes,
                                     const std::vector<std::pair<int32_t, int32_t>>& pads,
                                     const Array& value, const Stream& stream) const;
  MlxResult<Array> contiguous(bool allow_col_major, const Stream& stream) const;
  MlxResult<Array> astype(DType dtype, const Stream& stream) const;

  // ---- elementwise (broadcasting) ----

  MlxResult<Array> add(const Array& other, const Stream& stream) const;
  MlxResult<Array> subtract(const Array& other, const Stream& stream) const;
  MlxResult<Array> multiply(const Array& other, const Stream& stream) const;
  MlxResult<Array> divide(const Array& other, const Stream& stream) const;
  MlxResult<Array> maximum(const Array& other, const Stream& stream) const;
  MlxResult<Array> square(const Stream& stream) const;
  MlxResult<Array> log10(const Stream& stream) const;
  MlxResult<Array> sigmoid(const Stream& stream) const;
  // self * sigmoid(self).
  MlxResult<Array> silu(const Stream& stream) const;
  // Exact form 0.5 * x * (1 + erf(x * 0.70710677)) with float32 constants, so the result type
  // is MLX's promotion of the input type with float32.
  MlxResult<Array> gelu(const Stream& stream) const;

  // ---- products, reductions, fused layers ----

  MlxResult<Array> matmul(const Array& other, const Stream& stream) const;
  // self [N, L, in], weight [out, kernel, in / groups].
  MlxResult<Array> conv1d(const Array& weight, int32_t stride, int32_t padding, int32_t dilation,
                          int32_t groups, const Stream& stream) const;
  MlxResult<Array> argmax_axis(int32_t axis, bool keep_dims, const Stream& stream) const;
  // A bool scalar: true when no element is NaN or infinite (an empty array is finite). Reads
  // self only, so the values it checks come out with the same bits.
  MlxResult<Array> all_finite(const Stream& stream) const;
  MlxResult<Array> take_axis(const Array& indices, int32_t axis, const Stream& stream) const;
  MlxResult<Array> rms_norm(const Array& weight, float epsilon, const Stream& stream) const;
  MlxResult<Array> rope(int32_t dims, bool traditional, std::optional<float> base, float scale,
                        int32_t offset, const Array* frequencies, const Stream& stream) const;
  // self as queries.
  MlxResult<Array> scaled_dot_product_attention(const Array& keys, const Array& values,
                                                float scale, AttentionMask mask,
                                                const Array* sinks, const Stream& stream) const;
  // self [1, L, C] convolved with weight [O, K, C] (float32, float16 or bfloat16) at `stride`, no
  // padding: float32 [1, frames, O], as conv1d, on the native multi-threaded panel product (the
  // same for any thread count).
  MlxResult<Array> conv1d_product(const Array& weight, int32_t stride, const Stream& stream) const;
  // self as queries [1, H, T, D] over keys and values [1, Hkv, L, D] with the sliding causal
  // window of absolute positions (query i at q_start + i, key j at k_start + j, saturating; a key
  // is seen when at most the query's position and less than max(window, 1) behind it): float32
  // [1, H, T, D] on the native multi-threaded kernel, the same for any thread count. Held keys
  // and values [1, Hkv, Lh, D] (both or neither) precede `keys` and `values` without being
  // joined to them; k_start is then the first held key's position.
  MlxResult<Array> windowed_attention(const Array& keys, const Array& values, float scale,
                                      uint64_t q_start, uint64_t k_start, uint64_t window,
                                      const Stream& stream, const Array* held_keys = nullptr,
                                      const Array* held_values = nullptr) const;

  // The streaming encoder's stages between its products, on the native multi-threaded kernels
  // (the same bits for any thread count; kelvo_mlx_sys/encoder_kernels.h defines the arithmetic).
  // self [..., C] plus delta (self's shape) plus bias [C], each optional, then RMS-normed with
  // weight [C] (optional): the float32 sum when delta or bias is given, then the normed rows when
  // weight is given. Context "mlx_kelvo_residual_rms_norm".
  MlxResult<std::vector<Array>> residual_rms_norm(const Array* delta, const Array* bias,
                                                  const Array* weight, float epsilon,
                                                  const Stream& stream) const;
  // gelu(self + bias) (bias [C] for self [..., C], may be null), float32: the bits of add then
  // gelu above, from one node on the native kernels. Context "mlx_kelvo_bias_gelu".
  MlxResult<Array> bias_gelu(const Array* bias, const Stream& stream) const;
  // silu(self) * up, float32. Context "mlx_kelvo_swiglu".
  MlxResult<Array> swiglu(const Array& up, const Stream& stream) const;
  // One streaming attention step over new rows: self as queries [T, H * D], keys and values
  // [T, Hkv * D] with optional biases, RoPE (traditional, `rope_theta`, rows at rope_offset + i),
  // the sliding causal window over the held keys and values [1, Hkv, Lh, D] (both or neither,
  // read in place) followed by the new rows: {attended rows [T, H * D], the newest n_keep keys
  // and values [1, Hkv, n_keep, D]}. Context "mlx_kelvo_encoder_attention".
  struct EncoderAttentionStep {
    int32_t n_heads = 0, n_keep = 0;
    uint64_t rope_offset = 0, q_start = 0, k_start = 0, window = 1;
    float rope_theta = 10000.0f, scale = 1.0f;
    const Array* q_bias = nullptr;
    const Array* k_bias = nullptr;
    const Array* v_bias = nullptr;
    const Array* held_keys = nullptr;
    const Array* held_values = nullptr;
  };
  MlxResult<std::vector<Array>> encoder_attention(const Array& keys, const Array& values,
                                                  const EncoderAttentionStep& step,
                                                  const Stream& stream) const;
  // Wall microseconds the encoder attention steps have taken in this process so far (their
  // kernel time, whichever thread waited for it).
  static uint64_t encoder_attention_us();

  // x (self, [..., in]) times a 4-bit affine matrix; with transpose [..., out]. Runs on the
  // native multi-threaded kernel as an MLX custom primitive (float32 compute). Checks: group
  // size >= 1 and bits 4, else "Array::quantized_matmul_q4_affine params"; shapes are checked
  // before the node is made (context "mlx_quantized_matmul").
  MlxResult<Array> quantized_matmul_q4_affine(const QuantizedMatrix& matrix, bool transpose,
                                              const Stream& stream) const;
  // x (self, [..., in]) times each transposed 4-bit affine matrix (1 to 4, one group size):
  // {[..., out_i]}, each the bits quantized_matmul_q4_affine gives, from one node that lays x out
  // once and runs the products as one pool job (a layer's q/k/v or gate/up). Checks as
  // quantized_matmul_q4_affine's.
  MlxResult<std::vector<Array>> quantized_matmul_q4_affine_parts(
      const std::vector<const QuantizedMatrix*>& matrices, const Stream& stream) const;
  // silu(x W_gate^T) * (x W_up^T) for a float32 x (self, [..., in]): float32 [..., out], the
  // bits of the two products followed by swiglu, from one node and one pool job. Checks as
  // quantized_matmul_q4_affine's, plus one group size and width for both (context
  // "mlx_quantized_matmul").
  MlxResult<Array> quantized_gate_up_swiglu_q4_affine(const QuantizedMatrix& gate, const QuantizedMatrix& up,
                                                      const Stream& stream) const;
  // x (self, [..., in]) times the transposed 6-bit affine matrix: [..., out]. Runs on the native
  // multi-threaded kernel as an MLX custom primitive (float32 compute, MLX's output type).
  // Checks: group size >= 1 and bits 6, else "Array::quantized_matmul_q6_affine params"; shapes
  // are checked before the node is made (context "mlx_quantized_matmul").
  MlxResult<Array> quantized_matmul_q6_affine(const QuantizedMatrix& matrix,
                                              const Stream& stream) const;
  // x (self, [..., in]) times the transpose of a float16 or bfloat16 weight [out, in], read in
  // place by the native multi-threaded kernel as an MLX custom primitive (float32 compute; the
  // result has MLX's promotion of the two types). Shapes and types are checked before the node
  // is made (context "mlx_matmul").
  MlxResult<Array> matmul_transposed_half(const Array& weight, const Stream& stream) const;
  // x times an MXFP8 matrix (group 32, bits 8, else "Array::quantized_matmul_mxfp8 params").
  MlxResult<Array> quantized_matmul_mxfp8(const Mxfp8Matrix& matrix, bool transpose,
                                          const Stream& stream) const;

  // ---- evaluation and handles ----

  // Evaluates all and waits. An empty list succeeds without calling MLX. Context "mlx_eval".
  static MlxStatus eval_many(const std::vector<const Array*>& arrays);
  // Starts evaluation. Context "mlx_async_eval".
  static MlxStatus async_eval_many(const std::vector<const Array*>& arrays);

  // A second owning handle on the same MLX array ("mlx_array_set").
  MlxResult<Array> try_clone() const;

  const mlx::core::array& raw() const { return array_; }

 private:
  mlx::core::array array_;
};

// The tensors of an eagerly loaded weight file, by name.
class ArrayMap {
 public:
  ArrayMap() = default;
  explicit ArrayMap(std::unordered_map<std::string, mlx::core::array> map)
      : map_(std::move(map)) {}

  // A new handle on the array stored under `name`, or nothing when there is none. A name holding
  // a NUL byte fails with "ArrayMap::get key".
  MlxResult<std::optional<Array>> get(std::string_view name) const;
  size_t size() const { return map_.size(); }
  const std::unordered_map<std::string, mlx::core::array>& raw() const { return map_; }

 private:
  std::unordered_map<std::string, mlx::core::array> map_;
};

// The path's bytes as UTF-8 (invalid sequences replaced by U+FFFD) for native calls; a path
// holding a NUL byte fails with "path_to_cstring". The returned string's c_str() is the
// NUL-terminated form.
MlxResult<std::string> path_to_cstring(const std::filesystem::path& path);

}  // namespace kelvo_mlx
