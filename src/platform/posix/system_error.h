// Turning errno values into the layer's errors: the message names the operation and the path and
// keeps the system's text; errno values callers must tell apart carry a sentinel. Also the two
// ways the back end makes a system call whose outcome it handles itself.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

// Writes a few bytes where a failure has nowhere to go: a wake-up byte into a pipe that is full
// already wakes its reader, and a signal handler or a child between fork and exec cannot report.
// Safe in both (write(2) only).
inline void WriteIgnoringFailure(int fd, const void* data, std::size_t size) {
  [[maybe_unused]] const ssize_t written = ::write(fd, data, size);
}

}  // namespace platform::posix
