/*
 * Maps each tensor element type to its text name, its size in bytes and whether it is floating
 * point; a value outside the five listed types gives an empty name and size 0, not an error.
 */
#include "kelvo_mlx_cohere/dtype.h"

namespace kelvo_mlx_cohere {

std::string_view dtype_text(DType dtype) {
  switch (dtype) {
    case DType::U32:
      return "U32";
    case DType::I32:
      return "I32";
    case DType::F16:
      return "F16";
    case DType::F32:
      return "F32";
    case DType::BF16:
      return "BF16";
  }
  return "";
}

size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::U32:
    case DType::I32:
    case DType::F32:
      return 4;
    case DType::F16:
    case DType::BF16:
      return 2;
  }
  return 0;
}

bool dtype_is_float(DType dtype) {
  return dtype == DType::F16 || dtype == DType::F32 || dtype == DType::BF16;
}

}  // namespace kelvo_mlx_cohere
