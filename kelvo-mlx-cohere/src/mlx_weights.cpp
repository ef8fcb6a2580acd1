#include "kelvo_mlx_cohere/mlx_weights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo_mlx_cohere::weights {

using kelvo::Error;
using kelvo::Result;

namespace {

std::string named(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + std::string(suffix);
}

bool is_float(DType t) { return t == DType::F16 || t == DType::F32 || t == DType::BF16; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<MlxWeights> MlxWeights::load(const std::filesystem::path& path) {
  KELVO_ASSIGN_OR_RETURN(SafetensorsCatalog catalog, SafetensorsCatalog::load(path));
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Error::os(errno, "cannot open safetensors " + path.string());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error::os_only(errno);
  KELVO_ASSIGN_OR_RETURN(std::shared_ptr<Mapping> mapping,
                         Mapping::map_file(file.fd, static_cast<uint64_t>(st.st_size)));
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
  return &it->second;
}

Result<const Array*> MlxWeights::get_dense(std::string_view name) const {
  const TensorInfo* info = catalog_.tensor(name);
  if (info == nullptr) return Error::msg("missing tensor metadata " + std::string(name));
  if (!is_float(info->dtype))
    return Error::msg("tensor " + std::string(name) + " is not dense floating-point data");
  return get(name);
}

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
  if (w->shape.size() != 2 || s->shape.size() != 2 || b->shape != s->shape) {
    return Error::msg("quantized module " + p + " has invalid tensor ranks or companion shapes");
  }
  const int32_t out = s->shape[0];
  const int32_t groups = s->shape[1];
  if (out <= 0 || groups <= 0 || w->shape[0] != out) {
    return Error::msg("quantized module " + p + " has invalid output or group dimensions");
  }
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
  if (info == nullptr) return std::optional<Array>();
  if (info->shape.size() != 1 || info->shape[0] != output_width || !is_float(info->dtype)) {
    return Error::msg("linear " + std::string(prefix) + " bias must be floating point with shape [" +
                      std::to_string(output_width) + "]");
  }
  KELVO_ASSIGN_OR_RETURN(const Array* bias, get(name));
  return std::optional<Array>(bias->shallow_clone());
}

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
    KELVO_ASSIGN_OR_RETURN(std::optional<Array> bias, optional_linear_bias(prefix, info->shape[0]));
    return Linear(DenseLinear{std::move(bias), weight->shallow_clone()});
  }
  return Error::msg("linear " + std::string(prefix) + " has unsupported weight dtype");
}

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

Result<Array> Linear::forward(const Array& x) const {
  if (const auto* q = std::get_if<QuantizedLinear>(&layer_)) {
    if (x.ndim() == 0 || x.shape().back() != q->matrix.input_width) {
      return Error::msg("6-bit linear input dimension does not match weight");
    }
    return ops::quantized_linear_6bit(x, q->matrix.weight, q->matrix.scales, q->matrix.biases,
                                      q->bias ? &*q->bias : nullptr);
  }
  const auto& d = std::get<DenseLinear>(layer_);
  return ops::linear(x, d.weight, d.bias ? &*d.bias : nullptr);
}

int32_t Linear::input_width() const {
  if (const auto* q = std::get_if<QuantizedLinear>(&layer_)) return q->matrix.input_width;
  return std::get<DenseLinear>(layer_).weight.shape()[1];
}

int32_t Linear::output_width() const {
  if (const auto* q = std::get_if<QuantizedLinear>(&layer_)) return q->matrix.output_width;
  return std::get<DenseLinear>(layer_).weight.shape()[0];
}

Result<Array> Embedding::lookup_ids(const std::vector<int32_t>& ids) const {
  KELVO_ASSIGN_OR_RETURN(Array id_array, Array::from_data_i32(ids, {static_cast<int32_t>(ids.size())}));
  if (const auto* q = std::get_if<Quantized6>(&table_)) {
    return ops::quantized_embedding_6bit(id_array, q->weight, q->scales, q->biases);
  }
  return ops::take(std::get<Array>(table_), id_array, 0);
}

Result<Array> dense_f32(const MlxWeights& weights, std::string_view name) {
  KELVO_ASSIGN_OR_RETURN(const Array* array, weights.get_dense(name));
  KELVO_ASSIGN_OR_RETURN(Array converted, ops::astype(*array, DType::F32));
  KELVO_TRY(converted.eval());
  return converted;
}

Result<LayerNorm> LayerNorm::load(const MlxWeights& weights, std::string_view prefix) {
  KELVO_ASSIGN_OR_RETURN(Array weight, dense_f32(weights, named(prefix, ".weight")));
  KELVO_ASSIGN_OR_RETURN(Array bias, dense_f32(weights, named(prefix, ".bias")));
  return LayerNorm{std::move(weight), std::move(bias)};
}

Result<Array> LayerNorm::forward(const Array& x) const { return ops::layer_norm(x, weight, bias, 0.00001f); }

}  // namespace kelvo_mlx_cohere::weights
