// Small helpers shared by our MLX primitives.
#pragma once

#include <mlx/array.h>

#include <string>

namespace kelvo_mlx_sys {

// "(2,3,4)": an array's shape for error messages.
inline std::string shape_text(const mlx::core::array& a) {
  std::string s = "(";
  for (size_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) s += ",";
    s += std::to_string(a.shape(static_cast<int>(i)));
  }
  return s + ")";
}

}  // namespace kelvo_mlx_sys
