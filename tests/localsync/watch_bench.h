// The watch engine's test bench: the fake service on loopback with a device logged in, a
// workspace folder bound to an artifact at revision 1 (published from it, so the service knows
// the workspace has synced it), the stepping clock with waits held, and a watch running on a
// thread of its own whose every result is recorded.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "credentialstore/store.h"
#include "fakeservice/fake_service.h"
#include "localsync/watch_engine.h"
#include "support/stepping_clock.h"
#include "support/temp_dir.h"

namespace localsync::testing {

// A directory watcher the test signals by hand: every watcher it makes shares one pair of queues
// until it is closed.
class HandWatchers final : public DirectoryWatcherFactory {
 public:
  struct Queues;
  base::Result<std::unique_ptr<DirectoryWatcher>> New(std::string_view root) const override;
  // Signals a change to the newest watcher.
  void Change() const;
  int made() const;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<Queues> current_;
  mutable int made_ = 0;
};

// One watch on its own thread. Cancelled and joined when destroyed.
class WatchRun {
 public:
  WatchRun(const WatchEngine& engine, std::string root);
  ~WatchRun();

  // Waits for a result of that status (counting from the first); false, failing the test, when
  // none comes within the bound.
  bool WaitFor(std::string_view status, int occurrence = 1);
  // Asks the watch to stop, from any thread.
  void Cancel() { ctx_.Cancel(); }
  // Cancels the watch and answers its final result.
  WatchResult Stop();
  // Waits for the watch to end by itself.
  WatchResult Join();
  std::vector<WatchResult> Results();
  std::vector<std::string> Statuses();
  bool Ended();

 private:
  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchResult> results_;
  std::optional<WatchResult> final_;
  std::thread thread_;
};

class WatchBench : public ::testing::Test {
 protected:
  void SetUp() override;

  // An engine on the bench; `adjust` may change its options first.
  std::unique_ptr<WatchEngine> Engine(const std::function<void(WatchEngineOptions&)>& adjust = {});
  // An engine whose directory watcher is `hand`.
  std::unique_ptr<WatchEngine> HandEngine(const std::function<void(WatchEngineOptions&)>& adjust = {});

  void Write(const std::string& relative, const std::string& bytes) const;
  void Remove(const std::string& relative) const;
  // The requests of the artifact's routes whose path ends with `tail` (a method of "" matches
  // any), since the last ClearRequests.
  int Count(const std::string& method, const std::string& tail) const;
  std::vector<fakeservice::LoggedRequest> RequestsEnding(const std::string& tail) const;
  // Another workspace of the same user publishes the next revision of the artifact.
  void PublishElsewhere();
  // The folder pulls the artifact's current revision through the pull engine, as `artifact pull`
  // does.
  void PullLatest();
  std::int64_t CurrentRevision() const;
  // Moves the clock on in steps of half a second until `ready` holds (within the bounded wait).
  // The clock only moves while `threads` waits are held on it: every thread of the engine that
  // waits on the clock (the holder and the heartbeat while the watch holds the lease, the poll
  // alone while it only notifies). A thread the clock just woke, or one in a request, does not see
  // its time jump before it looked at it, however long a busy machine leaves it unscheduled.
  bool AdvanceUntil(const std::function<bool()>& ready, std::string_view what, std::size_t threads = 2);
  bool HasControl() const;
  Journal ReadJournal() const;

  fakeservice::FakeService fake_;
  support::TempDir dir_;
  std::shared_ptr<credentialstore::Store> store_;
  std::optional<apiclient::Client> client_;
  std::string origin_;
  std::string user_id_;
  std::string slug_;
  std::string workspace_id_;
  std::string root_;
  support::HeldClock clock_;
  std::shared_ptr<HandWatchers> hand_ = std::make_shared<HandWatchers>();
  base::Context ctx_ = base::Context::Background();
  // The workspace's files at revision 1.
  std::map<std::string, std::string> revision1_{{"index.html", "<p>one</p>"}, {"css/site.css", "p{}"}};
};

}  // namespace localsync::testing
