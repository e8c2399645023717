// Result<T>: a value or an error, never both. Status is Result<void>. Asking a result for what
// it does not hold (the value of an error, the error of a value) is a fault of the program: it
// ends the process with the error's text rather than throwing. CantFail and ConsumeError say by
// name that an error cannot happen or does not matter, where a bare discard would hide it.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

namespace internal {
// Ends the process after writing what was asked of the result and, when there is one, the text
// of the error it held.
[[noreturn]] void ResultMisuse(const char* what, const Error* error);
}  // namespace internal

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(const Sentinel& sentinel) : v_(std::in_place_index<1>, Error(sentinel)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    CheckValue();
    return std::get<0>(v_);
  }
  const T& value() const& {
    CheckValue();
    return std::get<0>(v_);
  }
  // By value, so `for (auto& x : F().value())` cannot refer into a destroyed temporary.
  T value() && {
    CheckValue();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (ok()) internal::ResultMisuse("error() of a result that holds a value", nullptr);
    return std::get<1>(v_);
  }

 private:
  void CheckValue() const {
    if (!ok()) internal::ResultMisuse("value() of a result that holds an error", &std::get<1>(v_));
  }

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
  const Error& error() const {
    if (ok()) internal::ResultMisuse("error() of a status that holds no error", nullptr);
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// The value of a result that cannot be an error where it is asked for; an error is a fault of
// the program and ends the process with its text.
template <class T>
T CantFail(Result<T> result) {
  if (!result.ok()) internal::ResultMisuse("CantFail on an error", &result.error());
  return std::move(result).value();
}
inline void CantFail(const Status& status) {
  if (!status.ok()) internal::ResultMisuse("CantFail on an error", &status.error());
}

// Drops the outcome of a call whose failure changes nothing for the caller (a clean-up on a
// path that already failed, a best-effort notice). Say at the call why it may be ignored.
template <class T>
void ConsumeError(const Result<T>&) {}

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
