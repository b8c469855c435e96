// Result<T>: a value or an Error. Status is Result<void>. Both are
// [[nodiscard]] so that a dropped error is a compile-time warning (and, with
// -Werror, a build failure); ignoring one on purpose needs `.ignore_error()`.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace zorbet {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  void ignore_error() const {}

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }
  void ignore_error() const {}

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace zorbet

#define ZORBET_CONCAT_INNER(a, b) a##b
#define ZORBET_CONCAT(a, b) ZORBET_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing
// function.
#define ZORBET_TRY(expr)                                      \
  do {                                                        \
    auto&& zorbet_try_r_ = (expr);                            \
    if (!zorbet_try_r_.ok()) return std::move(zorbet_try_r_).error(); \
  } while (0)

// `ZORBET_ASSIGN_OR_RETURN(auto x, f());` declares x from a Result's value or
// returns its error.
#define ZORBET_ASSIGN_OR_RETURN(lhs, expr)                                  \
  auto ZORBET_CONCAT(zorbet_aor_, __LINE__) = (expr);                       \
  if (!ZORBET_CONCAT(zorbet_aor_, __LINE__).ok())                           \
    return std::move(ZORBET_CONCAT(zorbet_aor_, __LINE__)).error();         \
  lhs = std::move(ZORBET_CONCAT(zorbet_aor_, __LINE__)).value()

// Internal invariants: a failed check stops the operation with a "BUG: "
// error. Never use it for anything read from a file or given by a caller.
#define ZORBET_CHECK(cond, what)                                  \
  do {                                                            \
    if (!(cond)) return ::zorbet::Error::bug(what);               \
  } while (0)
