// MlxError and MlxResult<T>: what every operation of the array binding returns.
//
// An MlxError is either a failed MLX call (context = the name of the flat-interface function the
// operation stands for, such as "mlx_reshape", code = its non-zero status) or one of the
// binding's own checks (a fixed context such as "Array::slice shape", code -1). MLX's exception
// text, or what a check found (the tensor and the values it holds), is kept in `detail`; it is
// not part of the display text but becomes the inner line of the chain when the error is turned
// into a kelvo::Error.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kelvo/result.h"

namespace kelvo_mlx {

struct MlxError {
  int32_t code = -1;
  std::string context;
  std::string detail;  // MLX's own message, or what one of the binding's checks found

  // The binding's own check: code -1 and a fixed context.
  static MlxError check(std::string context) { return MlxError{-1, std::move(context), {}}; }

  // "mlx-c call failed in {context}: code {code}".
  std::string to_string() const;
  // `MlxError { code: -1, context: "Array::slice shape" }`; `hex` prints the code as 0x...
  std::string debug_string(bool hex = false) const;

  // Into the general error type: the display text as one line, MLX's message beneath it.
  kelvo::Error to_error() const;
  operator kelvo::Error() const { return to_error(); }
  // Lets KELVO_TRY / KELVO_ASSIGN_OR_RETURN pass an MlxResult's error out of a function that
  // returns kelvo::Result<U>.
  template <typename U>
  operator kelvo::Result<U>() const {
    return kelvo::Result<U>(to_error());
  }

  bool operator==(const MlxError& other) const {
    return code == other.code && context == other.context;
  }
};

// A value or an MlxError; `context` and `into_result` turn it into a kelvo::Result.
template <typename T>
using MlxResult = kelvo::Result<T, MlxError>;

using MlxStatus = MlxResult<kelvo::Unit>;
inline MlxStatus mlx_ok() { return kelvo::Unit{}; }

}  // namespace kelvo_mlx
