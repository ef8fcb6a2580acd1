// DType: MLX's element types under the codes of MLX's flat interface (0 to 13), so a code read
// from a file or a cache key means the same type everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <mlx/dtype.h>

namespace kelvo_mlx {

enum class DType : uint8_t {
  Bool = 0,
  Uint8 = 1,
  Uint16 = 2,
  Uint32 = 3,
  Uint64 = 4,
  Int8 = 5,
  Int16 = 6,
  Int32 = 7,
  Int64 = 8,
  Float16 = 9,
  Float32 = 10,
  Float64 = 11,
  BFloat16 = 12,
  Complex64 = 13,
};

inline constexpr int kDTypeCodeMax = 13;

// The variant name: "Float32", "BFloat16", ...
const char* dtype_name(DType dtype);
// Bytes per element (MLX's sizes).
size_t dtype_size(DType dtype);
// The type of a code, or nothing for a code outside 0 to 13.
std::optional<DType> dtype_from_code(int code);

mlx::core::Dtype to_mlx_dtype(DType dtype);
// Total over MLX's types: every MLX type has a code.
DType from_mlx_dtype(mlx::core::Dtype dtype);

}  // namespace kelvo_mlx
