// Turning errno values into the layer's errors: the message names the operation and the path and
// keeps the system's text; errno values callers must tell apart carry a sentinel.
#pragma once

#include <cerrno>
#include <string_view>

#include "base/error.h"

namespace platform::posix {

// "<operation> <path>: <system text>", tagged with the sentinel of `err` when it has one.
base::Error ErrnoError(std::string_view operation, std::string_view path, int err);
// The same for operations that name no path: "<operation>: <system text>".
base::Error ErrnoError(std::string_view operation, int err);
// "<operation> <path>: <sentinel text>", tagged with the sentinel.
base::Error PathError(std::string_view operation, std::string_view path, const base::Sentinel& sentinel);

// Retries a system call interrupted by a signal.
template <class F>
auto RetryOnEintr(F call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace platform::posix
