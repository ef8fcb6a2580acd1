/*
 * Maps between DType codes, MLX types, names and element sizes through one table indexed by the
 * code, so both enumerations must keep the same numbering.
 */
#include "kelvo_mlx/dtype.h"

namespace kelvo_mlx {

namespace {
namespace mx = mlx::core;

struct DTypeInfo {
  const char* name;
  mx::Dtype mlx;
};

// Indexed by code; the order is MLX's own Dtype::Val order.
const DTypeInfo kDTypes[] = {
    {"Bool", mx::bool_},       {"Uint8", mx::uint8},     {"Uint16", mx::uint16},
    {"Uint32", mx::uint32},    {"Uint64", mx::uint64},   {"Int8", mx::int8},
    {"Int16", mx::int16},      {"Int32", mx::int32},     {"Int64", mx::int64},
    {"Float16", mx::float16},  {"Float32", mx::float32}, {"Float64", mx::float64},
    {"BFloat16", mx::bfloat16}, {"Complex64", mx::complex64},
};
// Catches a changed entry count, but not two swapped rows.
static_assert(sizeof(kDTypes) / sizeof(kDTypes[0]) == kDTypeCodeMax + 1);
}  // namespace

const char* dtype_name(DType dtype) { return kDTypes[static_cast<int>(dtype)].name; }

size_t dtype_size(DType dtype) { return kDTypes[static_cast<int>(dtype)].mlx.size(); }

// The range check for integers from outside; the lookups above and below index the table
// unchecked, so a code should pass through here before it becomes a DType.
std::optional<DType> dtype_from_code(int code) {
  if (code < 0 || code > kDTypeCodeMax) return std::nullopt;
  return static_cast<DType>(code);
}

mx::Dtype to_mlx_dtype(DType dtype) { return kDTypes[static_cast<int>(dtype)].mlx; }

DType from_mlx_dtype(mx::Dtype dtype) { return static_cast<DType>(static_cast<int>(dtype.val())); }

}  // namespace kelvo_mlx
