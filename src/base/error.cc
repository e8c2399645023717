// Construction of error chains, the look-ups that walk them, and the end of a program that
// misused a result.
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

#include "base/result.h"

namespace base {

Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<const Node>(Node{std::string(sentinel.text), &sentinel, nullptr, nullptr})) {}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, nullptr}));
}

Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), nullptr, nullptr, std::make_shared<const Error>(std::move(cause))}));
}

Error Error::Tagged(const Sentinel& sentinel, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), &sentinel, nullptr, nullptr}));
}

Error Error::Join(const Sentinel& sentinel, Error cause) {
  std::string message(sentinel.text);
  message += ": ";
  message += cause.message();
  return Error(std::make_shared<const Node>(
      Node{std::move(message), &sentinel, nullptr, std::make_shared<const Error>(std::move(cause))}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(detail), nullptr}));
}

Error Error::Annotate(Error cause, std::shared_ptr<const ErrorDetail> detail) {
  std::string message = cause.message();
  return Error(std::make_shared<const Node>(
      Node{std::move(message), nullptr, std::move(detail), std::make_shared<const Error>(std::move(cause))}));
}

Error Error::Wrap(std::string_view context) const {
  std::string message(context);
  message += ": ";
  message += node_->message;
  return WithCause(std::move(message), *this);
}

std::string_view Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->sentinel != nullptr) return e->node_->sentinel->code;
  }
  return {};
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->sentinel == &sentinel) return true;
  }
  return false;
}

namespace internal {

void ResultMisuse(const char* what, const Error* error) {
  if (error != nullptr) {
    std::fprintf(stderr, "fatal: %s: %s\n", what, error->message().c_str());
  } else {
    std::fprintf(stderr, "fatal: %s\n", what);
  }
  std::abort();
}

}  // namespace internal

}  // namespace base
