// Result<T> and Error: fallible functions return a value or an error carrying a chain of
// context lines. Each failing step adds one line naming what it was doing; the chain prints
// outermost first, joined by ": ".
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  static Error msg(std::string message) { return Error(std::move(message)); }
  // errno-style failure: "{what}: {strerror} (os error N)".
  static Error os(int errnum, std::string_view what);
  // Just the OS part, "{strerror} (os error N)", for callers that add context themselves.
  static Error os_only(int errnum);

  // Adds an outer context line; the new line prints first.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost line alone (what a caller "shows" without causes).
  const std::string& message() const {
    static const std::string kEmpty;
    return chain_.empty() ? kEmpty : chain_.front();
  }
  // The innermost line (the root cause).
  const std::string& root_cause() const {
    static const std::string kEmpty;
    return chain_.empty() ? kEmpty : chain_.back();
  }
  // "outer: inner: root".
  std::string to_string() const;

  bool operator==(const Error& other) const { return chain_ == other.chain_; }

 private:
  std::vector<std::string> chain_;
};

// A value or an error. E is Error, or the error of a lower layer that converts to Error and
// keeps its own fields until it meets a caller that wants the chain (the MLX binding's MlxError,
// with its status code and function name).
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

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

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  // As a Result<T> (the same result when E is Error).
  Result<T> into_result() && {
    if (ok()) return std::get<0>(std::move(v_));
    return static_cast<Error>(std::get<1>(std::move(v_)));
  }
  // Adds an outer context line when this is an error.
  Result<T> context(std::string outer) && {
    if (ok()) return std::get<0>(std::move(v_));
    return static_cast<Error>(std::get<1>(std::move(v_))).context(std::move(outer));
  }
  template <typename F>
  Result<T> with_context(F&& make_outer) && {
    if (ok()) return std::get<0>(std::move(v_));
    return static_cast<Error>(std::get<1>(std::move(v_))).context(make_outer());
  }

 private:
  std::variant<T, E> v_;
};

// Result<void>.
struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace kelvo

#define KELVO_CONCAT_INNER_(a, b) a##b
#define KELVO_CONCAT_(a, b) KELVO_CONCAT_INNER_(a, b)

// Returns the error of `expr` from the enclosing function.
#define KELVO_TRY(expr)                                          \
  do {                                                           \
    auto&& kelvo_try_result_ = (expr);                           \
    if (!kelvo_try_result_.ok()) return std::move(kelvo_try_result_).error(); \
  } while (0)

// Declares `lhs` from the value of `expr`, or returns its error.
#define KELVO_ASSIGN_OR_RETURN(lhs, expr) \
  KELVO_ASSIGN_OR_RETURN_IMPL_(KELVO_CONCAT_(kelvo_r_, __LINE__), lhs, expr)
#define KELVO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).error();      \
  lhs = std::move(tmp).value()
