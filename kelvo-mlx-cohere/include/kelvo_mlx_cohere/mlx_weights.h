// The refined model's weights as MLX arrays: the whole checkpoint mapped once (private
// copy-on-write), one zero-copy array per tensor, and the layer records built from them by
// module prefix. Layers hold their own handles, so they may outlive the MlxWeights record; the
// mapping is released with the last array that views it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/array.h"
#include "kelvo_mlx_sys/half_dense.h"
#include "kelvo_mlx_sys/q6_affine.h"
#include "kelvo_mlx_sys/refined_products.h"
#include "kelvo_mlx_cohere/weights.h"

namespace kelvo_mlx_cohere::weights {

// One 6-bit affine matrix, groups of 64 input values.
struct Quantized6 {
  Array weight;  // U32 [out, groups * 12]
  Array scales;  // F16 [out, groups]
  Array biases;  // F16 [out, groups]
  int32_t input_width = 0;
  int32_t output_width = 0;
};

struct DenseLinear {
  std::optional<Array> bias;
  Array weight;  // [out, in]
};

struct QuantizedLinear {
  std::optional<Array> bias;
  Quantized6 matrix;
};

// A linear as the native kernels read it: the matrix in place (6-bit, or float16/bfloat16) and
// the bias converted once to float32 (empty: none). Points into the arrays of the Linear it came
// from, which must outlive it.
struct NativeLinear {
  std::variant<kelvo_mlx_sys::Q6AffineWeights, kelvo_mlx_sys::HalfDenseWeights> matrix;
  std::vector<float> bias;
  int64_t input_width = 0;
  int64_t output_width = 0;
  // The matrix's own copy when it was joined from several (else the Linear's arrays hold it).
  std::shared_ptr<const std::vector<uint8_t>> storage;

  // out [rows, output_width] = x [rows, input_width] · Wᵀ, without the bias; x's rows are
  // contiguous, out's `ldo` apart (0: output_width).
  kelvo::Status product(const float* x, int64_t rows, float* out, int64_t ldo = 0) const;
  const float* bias_or_null() const { return bias.empty() ? nullptr : bias.data(); }
  // This product as one part of kelvo_mlx_sys::refined_matmul_parts (x's rows `ldx` apart, out's
  // `ldo`), with the bias added when `add_bias`; the part points into this linear, which must
  // outlive the call.
  kelvo_mlx_sys::RefinedProductPart part(const float* x, int64_t ldx, int64_t rows, float* out, int64_t ldo,
                                         bool add_bias) const;

  // One linear whose output rows are those of `parts` in order (a missing bias is zeros), so
  // products sharing an input run as one: nullopt when the parts' kinds, input widths or types
  // differ. The joined matrix is a copy: worth it for one-row products, whose pool hand-offs it
  // saves, not for the encoder's (192 MB for its 48 layers).
  static std::optional<NativeLinear> join(const std::vector<const NativeLinear*>& parts);
};

class Linear {
 public:
  explicit Linear(DenseLinear dense) : layer_(std::move(dense)) {}
  explicit Linear(QuantizedLinear quantized) : layer_(std::move(quantized)) {}

  // x · Wᵀ + b. A quantized layer needs x's last axis equal to its input width, else
  // "6-bit linear input dimension does not match weight".
  kelvo::Result<Array> forward(const Array& x) const;
  int32_t input_width() const;
  int32_t output_width() const;
  bool is_quantized() const { return std::holds_alternative<QuantizedLinear>(layer_); }
  // The native form; nullopt for a float32 matrix (which stays on MLX's matmul).
  kelvo::Result<std::optional<NativeLinear>> native() const;

 private:
  std::variant<DenseLinear, QuantizedLinear> layer_;
};

class Embedding {
 public:
  explicit Embedding(Array dense) : table_(std::move(dense)) {}
  explicit Embedding(Quantized6 quantized) : table_(std::move(quantized)) {}

  // The table's rows (the vocabulary) and its row width.
  int32_t rows() const;
  int32_t width() const;

  // Rows of the ids: [n, hidden].
  kelvo::Result<Array> lookup_ids(const std::vector<int32_t>& ids) const;
  // The same rows as float32 into out [n, hidden]: 6-bit rows decoded on the host (without the
  // graph's float16 rounding), dense rows through the graph. "token id {id} is outside the
  // vocabulary" for an id past the table.
  kelvo::Status lookup_host(const std::vector<int32_t>& ids, float* out) const;

 private:
  std::variant<Array, Quantized6> table_;
};

class MlxWeights {
 public:
  // The catalog, then the mapping of the file (a regular file only), then one array per tensor
  // ("cannot map tensor {name}" around the array layer's message).
  static kelvo::Result<MlxWeights> load(const std::filesystem::path& path);

  const SafetensorsCatalog& catalog() const { return catalog_; }
  // "missing weight {name}".
  kelvo::Result<const Array*> get(std::string_view name) const;
  // "missing tensor metadata {name}", "tensor {name} has shape [a, b], expected [c, d]": the
  // check of a tensor against the sizes the configuration gives, before anything is made of it.
  kelvo::Status expect_shape(std::string_view name, const std::vector<int32_t>& shape) const;
  // 1 + the largest index i of a tensor named "{prefix}{i}.*" (0 when there is none), so a
  // configured layer count can be compared with the layers the file holds.
  uint64_t layer_count(std::string_view prefix) const;
  // "missing tensor metadata {name}", "tensor {name} is not dense floating-point data".
  kelvo::Result<const Array*> get_dense(std::string_view name) const;
  kelvo::Result<Linear> linear(std::string_view prefix) const;
  kelvo::Result<std::optional<Array>> optional_linear_bias(std::string_view prefix,
                                                           int32_t output_width) const;
  kelvo::Result<Embedding> embedding(std::string_view prefix) const;
  kelvo::Result<Quantized6> quantized_6bit(std::string_view prefix) const;

 private:
  MlxWeights(SafetensorsCatalog catalog, std::shared_ptr<Mapping> mapping,
             std::unordered_map<std::string, Array> arrays)
      : catalog_(std::move(catalog)), mapping_(std::move(mapping)), arrays_(std::move(arrays)) {}

  SafetensorsCatalog catalog_;
  std::shared_ptr<Mapping> mapping_;
  std::unordered_map<std::string, Array> arrays_;
};

// A dense vector or matrix as float32, converted once (small tensors: norms, biases,
// convolution kernels).
kelvo::Result<Array> dense_f32(const MlxWeights& weights, std::string_view name);

// "linear {prefix} maps {in} to {out} values, expected {in} to {out}" unless `linear` is [out, in].
kelvo::Status check_linear(const Linear& linear, std::string_view prefix, int32_t out, int32_t in);

struct LayerNorm {
  Array weight;  // float32
  Array bias;    // float32
  // ".weight" and ".bias" are checked to be `width` long before either is read.
  static kelvo::Result<LayerNorm> load(const MlxWeights& weights, std::string_view prefix, int32_t width);
  kelvo::Result<Array> forward(const Array& x) const;  // epsilon 0.00001
};

// A float32 array's values (any type converted, views copied first).
kelvo::Result<std::vector<float>> host_f32(const Array& a);

}  // namespace kelvo_mlx_cohere::weights
