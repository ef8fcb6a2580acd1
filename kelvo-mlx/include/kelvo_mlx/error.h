// MlxError and MlxResult<T>: what every operation of the array binding returns.
//
// An MlxError is either a failed MLX call (context = the name of the flat-interface function the
// operation stands for, such as "mlx_reshape", code = its non-zero status) or one of the
// binding's own checks (a fixed context such as "Array::slice shape", code -1). MLX's exception
// text, when there is one, is kept in `detail`; it is not part of the display text but becomes
// the inner line of the chain when the error is turned into a kelvo::Error.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "kelvo/result.h"

namespace kelvo_mlx {

struct MlxError {
  int32_t code = -1;
  std::string context;
  std::string detail;  // MLX's own message; empty for the binding's checks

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

// A value or an MlxError. Shaped like kelvo::Result so the kelvo macros work on it.
template <typename T>
class [[nodiscard]] MlxResult {
 public:
  MlxResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  MlxResult(MlxError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const MlxError& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  MlxError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // Into kelvo::Result, adding an outer context line when this is an error.
  kelvo::Result<T> into_result() && {
    if (ok()) return std::get<0>(std::move(v_));
    return std::get<1>(v_).to_error();
  }
  kelvo::Result<T> context(std::string outer) && {
    if (ok()) return std::get<0>(std::move(v_));
    return std::get<1>(v_).to_error().context(std::move(outer));
  }

 private:
  std::variant<T, MlxError> v_;
};

using MlxStatus = MlxResult<kelvo::Unit>;
inline MlxStatus mlx_ok() { return kelvo::Unit{}; }

}  // namespace kelvo_mlx
