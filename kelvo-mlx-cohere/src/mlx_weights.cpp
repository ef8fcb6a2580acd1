/*
 * Maps a safetensors file into arrays and builds linear, embedding and normalization layers from
 * the tensors under a name prefix. MlxWeights holds a catalog of metadata beside the arrays over
 * one shared mapping, and the layer builders check dtype and shape in the catalog before they take
 * array handles. The weight's dtype picks the form: U32 means packed 6-bit with scales and biases,
 * a float type means dense. Layers then run through array ops, or hand raw pointers to host
 * kernels by way of native and lookup_host. A NativeLinear from native borrows the layer's memory,
 * while join copies several into storage of its own.
 */
#include "kelvo_mlx_cohere/mlx_weights.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kelvo/json_decode.h"
#include "kelvo/file_io.h"

namespace kelvo_mlx_cohere::weights {

using kelvo::Error;
using kelvo::Result;

namespace {

std::string named(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + std::string(suffix);
}

bool is_float(DType t) { return t == DType::F16 || t == DType::F32 || t == DType::BF16; }

std::string shape_text(const std::vector<int32_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

Result<MlxWeights> MlxWeights::load(const std::filesystem::path& path) {
  KELVO_ASSIGN_OR_RETURN(SafetensorsCatalog catalog, SafetensorsCatalog::load(path));
  auto file = kelvo::open_regular_read(path);
  if (!file.ok()) return std::move(file).error().context("cannot open safetensors " + kelvo::display_path(path));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return Error::os_only(errno);
  // The catalog was read from this same file: a size that changed in between is refused by the
  // mapping's range checks of each tensor.
  KELVO_ASSIGN_OR_RETURN(std::shared_ptr<Mapping> mapping,
                         Mapping::map_file(file->get(), static_cast<uint64_t>(st.st_size)));
  // Each tensor becomes an array at its own offset in the one mapping, keyed by its full name. One
  // tensor that cannot be mapped fails the whole load.
  std::unordered_map<std::string, Array> arrays;
  arrays.reserve(catalog.tensors().size());
  for (const TensorInfo& info : catalog.tensors()) {
    KELVO_ASSIGN_OR_RETURN(Array array, Array::from_mmap(mapping, info.offset, info.shape, info.dtype)
                                            .context("cannot map tensor " + info.name));
    arrays.emplace(info.name, std::move(array));
  }
  return MlxWeights(std::move(catalog), std::move(mapping), std::move(arrays));
}

Result<const Array*> MlxWeights::get(std::string_view name) const {
  auto it = arrays_.find(std::string(name));
  if (it == arrays_.end()) return Error::msg("missing weight " + std::string(name));
  // The pointer leads into this object's map, so it is good only as long as the MlxWeights that
  // gave it out.
  return &it->second;
}

// Compares rank and every dimension against the catalog alone, so it can run before an array is
// touched.
kelvo::Status MlxWeights::expect_shape(std::string_view name, const std::vector<int32_t>& shape) const {
  const TensorInfo* info = catalog_.tensor(name);
  if (info == nullptr) return Error::msg("missing tensor metadata " + std::string(name));
  if (info->shape != shape) {
    return Error::msg("tensor " + std::string(name) + " has shape " + shape_text(info->shape) + ", expected " +
                      shape_text(shape));
  }
  return kelvo::ok_status();
}

// Gives the highest index found plus one, not the number of distinct indices: with layers 0 and 3
// alone it returns 4, and with no match 0. The index must follow `prefix` directly, so the prefix
// carries its own trailing dot. For prefix `layers.` and name `layers.11.w`, the rest is `11.w`,
// the dot is at 2, and the count becomes at least 12.
uint64_t MlxWeights::layer_count(std::string_view prefix) const {
  uint64_t count = 0;
  for (const TensorInfo& t : catalog_.tensors()) {
    std::string_view rest(t.name);
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    const size_t dot = rest.find('.');
    // A decimal index without a leading zero; nine digits bound it well inside 64 bits.
    if (dot == 0 || dot == std::string_view::npos || dot > 9 || (dot > 1 && rest[0] == '0')) continue;
    uint64_t index = 0;
    bool digits = true;
    for (char c : rest.substr(0, dot)) {
      digits = digits && c >= '0' && c <= '9';
      // A character below '0' wraps around in unsigned arithmetic, which is well defined; `digits`
      // is false by then, so the index is dropped.
      index = index * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) count = std::max(count, index + 1);
  }
  return count;
}

// Admits F16, F32 and BF16 only, which keeps packed U32 data from being taken for numbers.
Result<const Array*> MlxWeights::get_dense(std::string_view name) const {
  const TensorInfo* info = catalog_.tensor(name);
  if (info == nullptr) return Error::msg("missing tensor metadata " + std::string(name));
  if (!is_float(info->dtype))
    return Error::msg("tensor " + std::string(name) + " is not dense floating-point data");
  return get(name);
}

// Checks the three tensors of a packed matrix against each other before any handle is taken. Each
// row is cut into groups of 64 weights with one scale and one bias per group, so the scales' shape
// [out, groups] fixes both widths. A group takes 64 * 6 = 384 bits, or 12 U32 words: scales of
// [512, 20] mean 1280 inputs and a weight of [512, 240].
Result<Quantized6> MlxWeights::quantized_6bit(std::string_view prefix) const {
  const std::string weight_name = named(prefix, ".weight");
  const std::string scales_name = named(prefix, ".scales");
  const std::string biases_name = named(prefix, ".biases");
  const TensorInfo* w = catalog_.tensor(weight_name);
  if (w == nullptr) return Error::msg("missing packed weight " + weight_name);
  const TensorInfo* s = catalog_.tensor(scales_name);
  if (s == nullptr) return Error::msg("missing quantization scales " + scales_name);
  const TensorInfo* b = catalog_.tensor(biases_name);
  if (b == nullptr) return Error::msg("missing quantization biases " + biases_name);
  const std::string p(prefix);
  if (w->dtype != DType::U32 || s->dtype != DType::F16 || b->dtype != DType::F16) {
    return Error::msg("quantized module " + p + " must use U32 weight and F16 companions");
  }
  // The biases must match the scales' shape exactly, so the later checks need to look at the
  // scales only.
  if (w->shape.size() != 2 || s->shape.size() != 2 || b->shape != s->shape) {
    return Error::msg("quantized module " + p + " has invalid tensor ranks or companion shapes");
  }
  const int32_t out = s->shape[0];
  const int32_t groups = s->shape[1];
  if (out <= 0 || groups <= 0 || w->shape[0] != out) {
    return Error::msg("quantized module " + p + " has invalid output or group dimensions");
  }
  // The largest count whose product with 64 fits int32_t: 33554431 * 64 = 2147483584, while one
  // more gives 2^31. It must come before the products below, and it covers the smaller factor 12
  // as well.
  if (groups > 33554431) return Error::msg("quantized module " + p + " input dimension overflow");
  if (w->shape[1] != groups * 12) {
    return Error::msg("quantized module " + p + " packed columns " + std::to_string(w->shape[1]) +
                      ", expected " + std::to_string(groups * 12) + " for input dimension " +
                      std::to_string(groups * 64));
  }
  KELVO_ASSIGN_OR_RETURN(const Array* wa, get(weight_name));
  KELVO_ASSIGN_OR_RETURN(const Array* sa, get(scales_name));
  KELVO_ASSIGN_OR_RETURN(const Array* ba, get(biases_name));
  return Quantized6{wa->shallow_clone(), sa->shallow_clone(), ba->shallow_clone(), groups * 64, out};
}

Result<std::optional<Array>> MlxWeights::optional_linear_bias(std::string_view prefix,
                                                              int32_t output_width) const {
  const std::string name = named(prefix, ".bias");
  const TensorInfo* info = catalog_.tensor(name);
  // An absent bias is a valid layer without one; a bias that is present but of the wrong shape or
  // type is an error.
  if (info == nullptr) return std::optional<Array>();
  if (info->shape.size() != 1 || info->shape[0] != output_width || !is_float(info->dtype)) {
    return Error::msg("linear " + std::string(prefix) + " bias must be floating point with shape [" +
                      std::to_string(output_width) + "]");
  }
  KELVO_ASSIGN_OR_RETURN(const Array* bias, get(name));
  return std::optional<Array>(bias->shallow_clone());
}

// The weight's dtype decides between the packed and the dense form. In both, the bias is checked
// against the number of output rows, taken from the scales when packed and from the weight when
// dense.
Result<Linear> MlxWeights::linear(std::string_view prefix) const {
  const std::string weight_name = named(prefix, ".weight");
  const TensorInfo* info = catalog_.tensor(weight_name);
  if (info == nullptr) return Error::msg("missing linear weight " + weight_name);
  if (info->dtype == DType::U32) {
    KELVO_ASSIGN_OR_RETURN(Quantized6 q, quantized_6bit(prefix));
    KELVO_ASSIGN_OR_RETURN(std::optional<Array> bias, optional_linear_bias(prefix, q.output_width));
    return Linear(QuantizedLinear{std::move(bias), std::move(q)});
  }
  if (is_float(info->dtype)) {
    if (info->shape.size() != 2)
      return Error::msg("dense linear " + std::string(prefix) + " weight must have rank 2");
    KELVO_ASSIGN_OR_RETURN(const Array* weight, get(weight_name));
    // A dense weight is laid out [output, input], so its first dimension is the length the bias
    // must have.
    KELVO_ASSIGN_OR_RETURN(std::optional<Array> bias, optional_linear_bias(prefix, info->shape[0]));
    return Linear(DenseLinear{std::move(bias), weight->shallow_clone()});
  }
  return Error::msg("linear " + std::string(prefix) + " has unsupported weight dtype");
}

// Chooses the form by dtype as linear does, but looks for no bias. The rows of the table are the
// ids and the columns the embedding values.
Result<Embedding> MlxWeights::embedding(std::string_view prefix) const {
  const std::string weight_name = named(prefix, ".weight");
  const TensorInfo* info = catalog_.tensor(weight_name);
  if (info == nullptr) return Error::msg("missing embedding weight " + weight_name);
  if (info->dtype == DType::U32) {
    KELVO_ASSIGN_OR_RETURN(Quantized6 q, quantized_6bit(prefix));
    return Embedding(std::move(q));
  }
  if (is_float(info->dtype)) {
    if (info->shape.size() != 2) {
      return Error::msg("dense embedding " + std::string(prefix) + " weight must have rank 2");
    }
    KELVO_ASSIGN_OR_RETURN(const Array* weight, get(weight_name));
    return Embedding(weight->shallow_clone());
  }
  return Error::msg("embedding " + std::string(prefix) + " has unsupported weight dtype");
}

// Takes the widths as output then input, the order of the weight's dimensions, while the message
// names them as input to output.
kelvo::Status check_linear(const Linear& linear, std::string_view prefix, int32_t out, int32_t in) {
  if (linear.output_width() == out && linear.input_width() == in) return kelvo::ok_status();
  return Error::msg("linear " + std::string(prefix) + " maps " + std::to_string(linear.input_width()) + " to " +
                    std::to_string(linear.output_width()) + " values, expected " + std::to_string(in) + " to " +
                    std::to_string(out));
}

Result<Array> Linear::forward(const Array& x) const {
  if (const auto* q = std::get_if<QuantizedLinear>(&layer_)) {
    // The rank is tested first because back() on an empty shape is undefined.
    if (x.ndim() == 0 || x.shape().back() != q->matrix.input_width) {
      return Error::msg("6-bit linear input dimension does not match weight");
    }
    return ops::quantized_linear_6bit(x, q->matrix.weight, q->matrix.scales, q->matrix.biases,
                                      q->bias ? &*q->bias : nullptr);
  }
  const auto& d = std::get<DenseLinear>(layer_);
  return ops::linear(x, d.weight, d.bias ? &*d.bias : nullptr);
}

Result<std::vector<float>> host_f32(const Array& a) {
  KELVO_ASSIGN_OR_RETURN(Array f, ops::astype(a, DType::F32));
  return f.to_vec_f32();
}

namespace {

// The matrix's data in place: mapped arrays are evaluated and row-contiguous.
Result<const void*> in_place(const Array& a) {
  // MLX arrays are lazy, so the flags and the data pointer can be relied on only after evaluation.
  KELVO_TRY(a.eval());
  // The kernels get a bare pointer and dimensions without strides, so rows have to lie one after
  // another in memory.
  if (!a.raw().flags().row_contiguous) return Error::msg("linear weight is not row-contiguous");
  return static_cast<const void*>(a.raw().data<uint8_t>());
}

kelvo_mlx_sys::ScaleType scale_type(const Array& a) {
  const mlx::core::Dtype t = a.raw().dtype();
  if (t == mlx::core::float16) return kelvo_mlx_sys::ScaleType::F16;
  if (t == mlx::core::bfloat16) return kelvo_mlx_sys::ScaleType::BF16;
  // Any dtype besides the two half types is reported as F32, so the caller must have settled the
  // dtype beforehand. quantized_6bit lets only F16 companions through.
  return kelvo_mlx_sys::ScaleType::F32;
}

}  // namespace

// Builds a view of the layer for the host kernels. The matrix pointers lead into this layer's
// arrays without a copy, so that memory must stay alive while the result is used. An empty
// optional means the layer has no such form, which differs from an error.
Result<std::optional<NativeLinear>> Linear::native() const {
  NativeLinear n;
  n.input_width = input_width();
  n.output_width = output_width();
  const std::optional<Array>* bias = nullptr;
  if (const auto* q = std::get_if<QuantizedLinear>(&layer_)) {
    kelvo_mlx_sys::Q6AffineWeights w;
    KELVO_ASSIGN_OR_RETURN(const void* packed, in_place(q->matrix.weight));
    KELVO_ASSIGN_OR_RETURN(w.scales, in_place(q->matrix.scales));
    KELVO_ASSIGN_OR_RETURN(w.biases, in_place(q->matrix.biases));
    // The kernel's description has one scale_type for both arrays, so they have to agree.
    if (q->matrix.scales.raw().dtype() != q->matrix.biases.raw().dtype()) {
      return Error::msg("quantization scales and biases differ in type");
    }
    w.w = static_cast<const uint8_t*>(packed);
    w.scale_type = scale_type(q->matrix.scales);
    w.out_dim = n.output_width;
    w.in_dim = n.input_width;
    // Must equal the group size by which quantized_6bit derives the input width.
    w.group_size = 64;
    n.matrix = w;
    bias = &q->bias;
  } else {
    const auto& d = std::get<DenseLinear>(layer_);
    const mlx::core::Dtype t = d.weight.raw().dtype();
    // Only the half types have a dense host form here; an F32 weight gets the empty optional and
    // the caller has to go through forward.
    if (t != mlx::core::float16 && t != mlx::core::bfloat16) return std::optional<NativeLinear>();
    kelvo_mlx_sys::HalfDenseWeights w;
    KELVO_ASSIGN_OR_RETURN(const void* data, in_place(d.weight));
    w.w = static_cast<const uint16_t*>(data);
    w.type = t == mlx::core::float16 ? kelvo_mlx_sys::HalfType::F16 : kelvo_mlx_sys::HalfType::BF16;
    w.out_dim = n.output_width;
    w.in_dim = n.input_width;
    n.matrix = w;
    bias = &d.bias;
  }
  if (*bias) {
    // Unlike the matrix, the bias is converted to floats and copied, so the result owns it.
    // Without a bias the vector stays empty, which join reads as none.
    KELVO_ASSIGN_OR_RETURN(n.bias, host_f32(**bias));
  }
  return std::optional<NativeLinear>(std::move(n));
}

kelvo::Status NativeLinear::product(const float* x, int64_t rows, float* out, int64_t ldo) const {
  // Zero stands for tightly packed output rows, each output_width floats apart. Input rows are
  // taken as input_width apart, and no bias is handed to the kernel.
  if (ldo == 0) ldo = output_width;
  if (const auto* q = std::get_if<kelvo_mlx_sys::Q6AffineWeights>(&matrix)) {
    return kelvo_mlx_sys::q6_affine_matmul(*q, x, input_width, rows, out, ldo);
  }
  return kelvo_mlx_sys::half_dense_matmul(std::get<kelvo_mlx_sys::HalfDenseWeights>(matrix), x, input_width,
                                          rows, out, ldo);
}

// Describes a product for a later kernel call and computes nothing itself. `p.w` points into this
// object's `matrix`, so the object must neither move nor be destroyed while the part is in use.
// Strides are passed on as given; a zero `ldo` is not replaced here as it is in product.
kelvo_mlx_sys::RefinedProductPart NativeLinear::part(const float* x, int64_t ldx, int64_t rows, float* out,
                                                    int64_t ldo, bool add_bias) const {
  kelvo_mlx_sys::RefinedProductPart p;
  if (const auto* q = std::get_if<kelvo_mlx_sys::Q6AffineWeights>(&matrix)) {
    p.w = q;
  } else {
    p.w = &std::get<kelvo_mlx_sys::HalfDenseWeights>(matrix);
  }
  p.x = x;
  p.ldx = ldx;
  p.n_rows = rows;
  p.out = out;
  p.ldo = ldo;
  p.bias = add_bias ? bias_or_null() : nullptr;
  return p;
}

// Stacks matrices of equal input width by rows, so that one product yields all their outputs side
// by side: parts of 512 and 256 outputs become one of 768, with the second part's values starting
// at 512. It returns nothing for an empty list or for parts that differ in input width, matrix
// kind, group size or element type.
std::optional<NativeLinear> NativeLinear::join(const std::vector<const NativeLinear*>& parts) {
  if (parts.empty()) return std::nullopt;
  const NativeLinear& first = *parts.front();
  NativeLinear n;
  n.input_width = first.input_width;
  bool any_bias = false;
  for (const NativeLinear* p : parts) {
    if (p->input_width != first.input_width || p->matrix.index() != first.matrix.index()) return std::nullopt;
    n.output_width += p->output_width;
    any_bias = any_bias || !p->bias.empty();
  }
  // Once one part has a bias, those without get zeros, so that the entries stay in step with the
  // rows. If a part of 512 outputs has none and one of 256 has, the joined bias holds 512 zeros
  // and then the 256 values.
  if (any_bias) {
    for (const NativeLinear* p : parts) {
      if (p->bias.empty()) {
        n.bias.insert(n.bias.end(), static_cast<size_t>(p->output_width), 0.0f);
      } else {
        n.bias.insert(n.bias.end(), p->bias.begin(), p->bias.end());
      }
    }
  }
  // Each section starts on a cache line, as the mapped tensors do.
  constexpr size_t kAlign = 64;
  // Rounds up to a multiple of 64: 100 becomes 128, and 128 stays.
  auto round_up = [](size_t v) { return (v + kAlign - 1) / kAlign * kAlign; };
  auto storage = std::make_shared<std::vector<uint8_t>>();
  // A byte vector need not start on a 64-byte boundary, so the first aligned address inside it is
  // used; a start 16 bytes past a boundary skips 48. Call it only after the resize, which may move
  // the buffer. The extra kAlign bytes in each resize make room for the skip.
  auto base = [&]() {
    const uintptr_t p = reinterpret_cast<uintptr_t>(storage->data());
    return storage->data() + (round_up(p) - p);
  };
  const int64_t rows = n.output_width;
  if (const auto* q0 = std::get_if<kelvo_mlx_sys::Q6AffineWeights>(&first.matrix)) {
    // Six bits are three quarters of a byte, so 1280 inputs take 960 bytes per row. Multiplying
    // before dividing keeps the integer result exact for whole groups.
    const size_t packed_row = static_cast<size_t>(q0->in_dim) * 3 / 4;
    const size_t groups = static_cast<size_t>(q0->in_dim / q0->group_size);
    const size_t param_bytes = q0->scale_type == kelvo_mlx_sys::ScaleType::F32 ? 4 : 2;
    const size_t param_row = groups * param_bytes;
    const size_t packed_size = round_up(packed_row * static_cast<size_t>(rows));
    const size_t param_size = round_up(param_row * static_cast<size_t>(rows));
    // One block holds the packed weights, then the scales, then the biases. The first two sizes
    // are rounded up, so an aligned start aligns all three.
    storage->resize(packed_size + 2 * param_size + kAlign);
    uint8_t* w = base();
    uint8_t* scales = w + packed_size;
    uint8_t* biases = scales + param_size;
    size_t row = 0;
    for (const NativeLinear* p : parts) {
      const auto* q = std::get_if<kelvo_mlx_sys::Q6AffineWeights>(&p->matrix);
      // Leaving midway is harmless: the parts are only read, and the half-filled storage is
      // released with its last owner.
      if (q->group_size != q0->group_size || q->scale_type != q0->scale_type) return std::nullopt;
      const size_t r = static_cast<size_t>(q->out_dim);
      // `row` counts the rows already placed, so the parts follow each other in list order. The
      // copies rely on the source rows being contiguous, which in_place has checked for views made
      // by native.
      std::memcpy(w + row * packed_row, q->w, r * packed_row);
      std::memcpy(scales + row * param_row, q->scales, r * param_row);
      std::memcpy(biases + row * param_row, q->biases, r * param_row);
      row += r;
    }
    // Starts from the first part to carry over the input width, group size and scale type, which
    // the checks made common to all parts.
    kelvo_mlx_sys::Q6AffineWeights joined = *q0;
    joined.w = w;
    joined.scales = scales;
    joined.biases = biases;
    joined.out_dim = rows;
    n.matrix = joined;
  } else {
    const auto& h0 = std::get<kelvo_mlx_sys::HalfDenseWeights>(first.matrix);
    // Both half types take two bytes per value.
    const size_t row_bytes = static_cast<size_t>(h0.in_dim) * 2;
    storage->resize(row_bytes * static_cast<size_t>(rows) + kAlign);
    uint8_t* w = base();
    size_t row = 0;
    for (const NativeLinear* p : parts) {
      const auto& h = std::get<kelvo_mlx_sys::HalfDenseWeights>(p->matrix);
      if (h.type != h0.type) return std::nullopt;
      std::memcpy(w + row * row_bytes, h.w, static_cast<size_t>(h.out_dim) * row_bytes);
      row += static_cast<size_t>(h.out_dim);
    }
    kelvo_mlx_sys::HalfDenseWeights joined = h0;
    joined.w = reinterpret_cast<const uint16_t*>(w);
    joined.out_dim = rows;
    n.matrix = joined;
  }
  // Moving the shared pointer leaves the buffer where it is, so the pointers in `matrix` stay
  // valid as long as the storage is held.
  n.storage = std::move(storage);
  return n;
}

int32_t Linear::input_width() const {
  if (const auto* q = std::get_if<QuantizedLinear>(&layer_)) return q->matrix.input_width;
  return std::get<DenseLinear>(layer_).weight.shape()[1];
}

int32_t Linear::output_width() const {
  if (const auto* q = std::get_if<QuantizedLinear>(&layer_)) return q->matrix.output_width;
  return std::get<DenseLinear>(layer_).weight.shape()[0];
}

// Gathers one row per id into an array of shape [ids, width]. Ids go to the op as they are;
// lookup_host does its own range test.
Result<Array> Embedding::lookup_ids(const std::vector<int32_t>& ids) const {
  KELVO_ASSIGN_OR_RETURN(Array id_array, Array::from_data_i32(ids, {static_cast<int32_t>(ids.size())}));
  if (const auto* q = std::get_if<Quantized6>(&table_)) {
    return ops::quantized_embedding_6bit(id_array, q->weight, q->scales, q->biases);
  }
  return ops::take(std::get<Array>(table_), id_array, 0);
}

// Writes the rows for `ids` one after another, so `out` must have room for ids.size() times the
// table's width in floats.
kelvo::Status Embedding::lookup_host(const std::vector<int32_t>& ids, float* out) const {
  if (const auto* q = std::get_if<Quantized6>(&table_)) {
    kelvo_mlx_sys::Q6AffineWeights w;
    KELVO_ASSIGN_OR_RETURN(const void* packed, in_place(q->weight));
    KELVO_ASSIGN_OR_RETURN(w.scales, in_place(q->scales));
    KELVO_ASSIGN_OR_RETURN(w.biases, in_place(q->biases));
    w.w = static_cast<const uint8_t*>(packed);
    w.scale_type = scale_type(q->scales);
    w.out_dim = q->output_width;
    w.in_dim = q->input_width;
    w.group_size = 64;
    // Rounds the row buffer up to a multiple of 16 floats: 100 would become 112, while a width
    // that is a multiple of 64 stays. Only the first in_dim values are copied out.
    const int64_t ld = (w.in_dim + 15) / 16 * 16;
    std::vector<float> row(static_cast<size_t>(ld));
    for (size_t i = 0; i < ids.size(); ++i) {
      // Tested id by id, so the rows before a bad id are already in `out`. The dense branch below
      // tests all ids before it writes.
      if (ids[i] < 0 || ids[i] >= w.out_dim) {
        return Error::msg("token id " + std::to_string(ids[i]) + " is outside the vocabulary");
      }
      // Decodes a single row, the one at this id, instead of unpacking the whole table.
      kelvo_mlx_sys::q6_affine_reference_kernel().decode_panel(&w, ids[i], 1, row.data(), ld);
      std::copy(row.begin(), row.begin() + w.in_dim, out + static_cast<int64_t>(i) * w.in_dim);
    }
    return kelvo::ok_status();
  }
  const Array& table = std::get<Array>(table_);
  const int32_t rows = table.shape()[0];
  for (int32_t id : ids) {
    if (id < 0 || id >= rows) return Error::msg("token id " + std::to_string(id) + " is outside the vocabulary");
  }
  KELVO_ASSIGN_OR_RETURN(Array picked, lookup_ids(ids));
  KELVO_ASSIGN_OR_RETURN(std::vector<float> values, host_f32(picked));
  std::copy(values.begin(), values.end(), out);
  return kelvo::ok_status();
}

Result<Array> dense_f32(const MlxWeights& weights, std::string_view name) {
  KELVO_ASSIGN_OR_RETURN(const Array* array, weights.get_dense(name));
  KELVO_ASSIGN_OR_RETURN(Array converted, ops::astype(*array, DType::F32));
  // Evaluated at once, so the conversion runs here and a failure in it is returned to the loader
  // instead of turning up at first use.
  KELVO_TRY(converted.eval());
  return converted;
}

// For a packed table the matrix's output width is the number of ids and its input width the length
// of one embedding.
int32_t Embedding::rows() const {
  if (const auto* q = std::get_if<Quantized6>(&table_)) return q->output_width;
  return std::get<Array>(table_).shape()[0];
}

int32_t Embedding::width() const {
  if (const auto* q = std::get_if<Quantized6>(&table_)) return q->input_width;
  return std::get<Array>(table_).shape()[1];
}

Result<LayerNorm> LayerNorm::load(const MlxWeights& weights, std::string_view prefix, int32_t width) {
  // Both tensors are required, and both shapes are settled from the catalog before either is
  // converted.
  KELVO_TRY(weights.expect_shape(named(prefix, ".weight"), {width}));
  KELVO_TRY(weights.expect_shape(named(prefix, ".bias"), {width}));
  KELVO_ASSIGN_OR_RETURN(Array weight, dense_f32(weights, named(prefix, ".weight")));
  KELVO_ASSIGN_OR_RETURN(Array bias, dense_f32(weights, named(prefix, ".bias")));
  return LayerNorm{std::move(weight), std::move(bias)};
}

Result<Array> LayerNorm::forward(const Array& x) const { return ops::layer_norm(x, weight, bias, 0.00001f); }

}  // namespace kelvo_mlx_cohere::weights
