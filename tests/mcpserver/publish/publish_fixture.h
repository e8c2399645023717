// A device logged in to the fake service, with its credential store, lock directory and managed
// publish root under one scratch directory (so a child process opening the same directory sees
// the same device), a workspace folder `site`, and publish coordinators built on them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/fixture.h"
#include "credentialstore/file_backend.h"
#include "credentialstore/store.h"
#include "fakeservice/fake_service.h"
#include "localpublish/scanner.h"
#include "localsync/journal.h"
#include "localsync/lock.h"
#include "mcpserver/publish/coordinator.h"
#include "mcpserver/pull/coordinator.h"
#include "mcpserver/restore/coordinator.h"
#include "support/temp_dir.h"

namespace mcpserver::publish::testing {

// How long a test's client waits for one exchange: ample on a loaded machine, and a fake that
// never answers still fails the test.
inline constexpr std::chrono::milliseconds kExchangeTimeout{10'000};
// The client of a test that has the service hold a request while it does other work: the hold
// lasts as long as that work, so the client must not give up first.
inline constexpr std::chrono::milliseconds kHeldExchangeTimeout{std::chrono::minutes(10)};

// The real transport, kept away from any proxy the environment names, each exchange on a
// connection of its own (apiclient::testing::OwnConnectionTransport says why).
inline apiclient::HTTPClient LoopbackHTTP(std::chrono::milliseconds timeout = kExchangeTimeout) {
  return apiclient::HTTPClient{std::make_shared<apiclient::testing::OwnConnectionTransport>(), timeout};
}

// The store of the scratch directory `dir`.
std::shared_ptr<credentialstore::Store> OpenStore(const std::string& dir);

// The options of a coordinator on the service at `origin` and the scratch directory `dir`.
PublishOptions OptionsFor(const std::string& origin, const std::string& dir,
                          std::shared_ptr<credentialstore::Store> store);

// The options a publish, pull or restore coordinator shares with the others on the service at
// `origin` and the scratch directory `dir`: all a pull or restore coordinator takes.
template <class SyncOptions>
SyncOptions SyncOptionsFor(const std::string& origin, const std::string& dir,
                           std::shared_ptr<credentialstore::Store> store) {
  SyncOptions options;
  options.server_url = origin;
  options.http = LoopbackHTTP();
  options.credentials = std::move(store);
  options.scanner = std::make_shared<localpublish::Scanner>();
  options.locks = localsync::NewLockManager(dir + "/locks").value();
  options.device_name = "Test Desktop";
  return options;
}
inline pull::PullOptions PullOptionsFor(const std::string& origin, const std::string& dir,
                                        std::shared_ptr<credentialstore::Store> store) {
  return SyncOptionsFor<pull::PullOptions>(origin, dir, std::move(store));
}
inline restore::RestoreOptions RestoreOptionsFor(const std::string& origin, const std::string& dir,
                                                 std::shared_ptr<credentialstore::Store> store) {
  return SyncOptionsFor<restore::RestoreOptions>(origin, dir, std::move(store));
}

// One request as a word: "create", "artifact", "register", "workspace", "negotiate",
// "upload", "manifest", "acquire", "heartbeat", "release", "lease", "commit"; empty for a route
// outside the artifact family.
std::string StepOf(const fakeservice::LoggedRequest& request);

// The real scanner, except that while `held` says so a file of the folder is in use by another
// program, as Windows reports one opened without sharing: to a scan and to a read of a scanned file.
struct HoldingScanner final : localpublish::WorkspaceScanner {
  base::Result<localpublish::Snapshot> Scan(std::string_view root) const override;
  base::Result<localpublish::ScannedFileReader> Reopen(const localpublish::SnapshotFile& file) const override;

  localpublish::Scanner inner;
  std::function<bool()> held;
};

// The stage hook of a crash test's child: at the stage `stop` it says "STOPPED" and waits for the
// parent to kill it; at every other stage it goes on.
std::function<base::Status(std::string_view stage)> StopForTheParentAt(std::string stop);

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A coordinator of the fixture's options after `adjust`.
  std::shared_ptr<PublishCoordinator> NewCoordinator(const std::function<void(PublishOptions&)>& adjust = {});

  // The workspace folder the helpers below work on; `site` unless a test moves it.
  const std::string& Root() const { return root_; }
  // Writes a file of the workspace (creating folders).
  void Write(const std::string& relative, const std::string& bytes) const;
  void Overwrite(const std::string& relative, const std::string& bytes) const;
  void Remove(const std::string& relative) const;

  // Prepares `Root()` with `target` and commits what was prepared; the commit's answer.
  CommitPublishOutput Publish(PublishCoordinator& coordinator, const std::string& target = "new",
                              const std::string& title = "Site");

  // The steps the fake saw since the last ClearRequests, artifact routes only.
  std::vector<std::string> Steps() const;
  std::vector<fakeservice::LoggedRequest> RequestsOf(const std::string& step) const;

  // Whether the workspace's control directory exists.
  bool HasControl() const;
  localsync::Journal ReadJournal() const;
  std::string StateFile(const std::string& name) const;

  // Another workspace of the same user publishes the next revision of `slug`: one file,
  // index.html, every other path of the current revision confirmed as deleted.
  void PublishElsewhere(const std::string& slug);

  // The number of revisions of `slug` on the service.
  std::int64_t CurrentRevision(const std::string& slug) const;
  const apiclient::Client& Service() const { return *service_client_; }

  fakeservice::FakeService fake_;
  support::TempDir dir_;
  std::shared_ptr<credentialstore::Store> store_;
  fakeservice::Installation installation_;
  base::Context ctx_ = base::Context::Background();
  std::optional<apiclient::Client> service_client_;
  std::string root_;
};

}  // namespace mcpserver::publish::testing
