// Errors as values. A `Sentinel` is a fixed error of the program: a stable code and a fixed
// text, compared by identity. An `Error` carries a message, optionally a sentinel identity, an
// optional typed detail (such as the service's answer) and the error it wraps, so callers can
// ask whether a sentinel appears anywhere in the chain of causes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

// A fixed error of the program. Declare each one once, as an `inline constexpr` object; two
// sentinels are the same error exactly when they are the same object.
struct Sentinel {
  std::string_view code;  // stable snake_case code, unique in the program
  std::string_view text;  // fixed text shown as the error's message
};

// Typed data attached to an error, found again with `Error::As<T>()`.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // An error that is exactly the sentinel.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): sentinels convert freely

  // A plain error with a text of its own.
  static Error New(std::string message);
  // A plain error with a text of its own that keeps `cause` retrievable (Is/As see through it).
  static Error WithCause(std::string message, Error cause);
  // The sentinel's identity with a text of its own (for example the sentinel text plus detail).
  static Error Tagged(const Sentinel& sentinel, std::string message);
  // The sentinel's identity around `cause`, so that Is finds both; the message is the sentinel's
  // text, ": " and the cause's message.
  static Error Join(const Sentinel& sentinel, Error cause);
  // A typed detail with the given message; `As<T>()` finds it.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);
  // `cause` with a typed detail attached: the same message, and Is/As still see the cause.
  static Error Annotate(Error cause, std::shared_ptr<const ErrorDetail> detail);

  // "context: <message>", keeping this error as the cause.
  Error Wrap(std::string_view context) const;

  const std::string& message() const { return node_->message; }
  // The code of the nearest sentinel in the chain, or empty when there is none.
  std::string_view code() const;
  // The cause this error wraps, or null.
  const Error* cause() const { return node_->cause.get(); }

  // Whether `sentinel` is this error or any error in its chain of causes.
  bool Is(const Sentinel& sentinel) const;

  // The first detail of type T in the chain, or null.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->node_->detail.get())) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Errors every component shares.
inline constexpr Sentinel kCanceled{"canceled", "context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"deadline_exceeded", "context deadline exceeded"};

// Whether the error is a cancellation or an expired deadline.
inline bool IsContextError(const Error& e) { return e.Is(kCanceled) || e.Is(kDeadlineExceeded); }

}  // namespace base
