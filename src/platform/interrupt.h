// Turning the process's interrupt, terminate and hang-up signals into the cancellation of a
// context, so that long operations stop through their ordinary cancellation paths.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/result.h"

namespace platform {

// While it lives, SIGINT, SIGTERM and SIGHUP (on Windows: console control events) cancel
// `context()` instead of ending the process; further signals are absorbed. Destruction restores
// the previous handlers and joins its thread. At most one exists in a process at a time.
class InterruptContext {
 public:
  static base::Result<std::unique_ptr<InterruptContext>> Start(const base::Context& parent);
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const base::Context& context() const { return context_; }
  // The first signal received, if any.
  std::optional<int> signal() const;

  struct Impl;

 private:
  InterruptContext(base::Context context, std::unique_ptr<Impl> impl);
  base::Context context_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
