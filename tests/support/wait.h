// Bounded waits. A test that waits for another thread waits at most kWaitBound of real time; a
// wait that runs out fails the test instead of hanging it. The bound guards against a hang and
// is never a timing: nothing passes or fails by how fast it went. So it is far above what any
// wait takes on the slowest machine the tests run on (two busy cores under Wine, where a watch
// that recovers and publishes twice before it reports took over 30 s), and below the test
// binaries' own limits, so that a hang still names the wait it was in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include <gtest/gtest.h>

namespace support {

inline constexpr std::chrono::seconds kWaitBound{240};

// Polls `ready` until it holds; answers false, having failed the test with `what`, when it does
// not hold within the bound.
bool WaitUntil(const std::function<bool()>& ready, std::string_view what);

// Waits on `cv` (with `lock` held on its mutex) until `ready` holds; the same bound and failure.
template <class Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready, std::string_view what) {
  if (cv.wait_for(lock, kWaitBound, ready)) return true;
  ADD_FAILURE() << "gave up waiting for " << what;
  return false;
}

}  // namespace support
