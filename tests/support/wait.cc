// The polling form of the bounded wait.
#include "support/wait.h"

#include <thread>

namespace support {

bool WaitUntil(const std::function<bool()>& ready, std::string_view what) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitBound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return false;
    }
    // Short enough to keep tests quick, long enough not to spin a core the other thread needs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace support
