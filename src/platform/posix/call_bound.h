// A bound on one blocking call into the desktop's libraries (GLib, libsecret). Their synchronous
// calls wait as long as the other side takes (a bus that accepts a connection and never answers
// holds them for ever) and give up only when their cancellation object is cancelled; this runs
// that cancellation from a thread of its own once the bound has passed or the process is
// interrupted, whichever comes first.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/result.h"

namespace platform::posix {

// Runs `call` on this thread and, while it has not returned, `cancel` once from another thread
// when `bound` has passed or `interrupt` is cancelled. `cancel` must make `call` return soon; it
// may also run just after `call` returned, so what it touches must outlive this function. An
// error only when no thread could be started: `call` is not made then.
base::Status CallWithin(const base::Context& interrupt, std::chrono::milliseconds bound,
                        const std::function<void()>& cancel, const std::function<void()>& call);

}  // namespace platform::posix
