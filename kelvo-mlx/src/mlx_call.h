// The binding's replacement for the flat interface's status codes: run one MLX C++ call, turn
// any exception into an MlxError that names the flat-interface function (status 1, as mlx-c
// reports a caught exception) and keeps MLX's message.
#pragma once

#include <exception>
#include <vector>

#include <mlx/array.h>

#include "kelvo_mlx/array.h"

namespace kelvo_mlx::detail {

inline constexpr int32_t kMlxFailureCode = 1;

template <typename F>
MlxResult<Array> mlx_call(const char* function, F&& f) {
  try {
    return Array(f());
  } catch (const std::exception& e) {
    return MlxError{kMlxFailureCode, function, e.what()};
  } catch (...) {
    return MlxError{kMlxFailureCode, function, "unknown exception"};
  }
}

// mlx_call for a call that returns several arrays.
template <typename F>
MlxResult<std::vector<Array>> mlx_call_many(const char* function, F&& f) {
  try {
    std::vector<Array> out;
    for (mlx::core::array& a : f()) out.emplace_back(std::move(a));
    return out;
  } catch (const std::exception& e) {
    return MlxError{kMlxFailureCode, function, e.what()};
  } catch (...) {
    return MlxError{kMlxFailureCode, function, "unknown exception"};
  }
}

template <typename F>
MlxStatus mlx_status_call(const char* function, F&& f) {
  try {
    f();
    return mlx_ok();
  } catch (const std::exception& e) {
    return MlxError{kMlxFailureCode, function, e.what()};
  } catch (...) {
    return MlxError{kMlxFailureCode, function, "unknown exception"};
  }
}

inline mlx::core::Shape to_shape(const std::vector<int32_t>& v) {
  return mlx::core::Shape(v.begin(), v.end());
}

inline std::vector<mlx::core::array> raw_list(const std::vector<const Array*>& arrays) {
  std::vector<mlx::core::array> raw;
  raw.reserve(arrays.size());
  for (const Array* a : arrays) raw.push_back(a->raw());
  return raw;
}

}  // namespace kelvo_mlx::detail
