// The watcher waits on a context that ends at the bound, at the interrupt, or when the call has
// returned; only the first two cancel the call.
#include "platform/posix/call_bound.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

namespace platform::posix {

base::Status CallWithin(const base::Context& interrupt, std::chrono::milliseconds bound,
                        const std::function<void()>& cancel, const std::function<void()>& call) {
  const base::Context scope = interrupt.WithTimeout(bound);
  std::atomic<bool> returned{false};
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      scope.Wait();
      if (!returned.load()) cancel();
    });
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("start call watcher: ") + e.what());
  }
  call();
  returned.store(true);
  scope.Cancel();
  watcher.join();
  return base::Ok();
}

}  // namespace platform::posix
