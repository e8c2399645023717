// Result<T>: a value or an error, never both. Status is Result<void>.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(const Sentinel& sentinel) : v_(std::in_place_index<1>, Error(sentinel)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value, so `for (auto& x : F().value())` cannot refer into a destroyed temporary.
  T value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  Result(const Sentinel& sentinel) : error_(Error(sentinel)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// Drops the outcome of a call whose failure changes nothing for the caller, such as a best-effort
// clean-up on a way out; the name says the error is dropped on purpose.
template <class T>
void IgnoreError(const Result<T>&) {}

}  // namespace base

// Returns the error of a Status or Result expression from the enclosing function.
#define RETURN_IF_ERROR(expr)                         \
  do {                                                \
    if (auto status_ = (expr); !status_.ok()) {       \
      return status_.error();                         \
    }                                                 \
  } while (0)

#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)

// ASSIGN_OR_RETURN(auto x, Compute()): binds the value or returns the error.
#define ASSIGN_OR_RETURN(decl, expr) ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(result_, __LINE__), decl, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return tmp.error();            \
  decl = std::move(tmp).value()
