// The child process of the watch's crash tests, a small program of its own so that it starts
// fast: it watches a workspace the parent bound, signed in through the parent's credential files
// and talking to the parent's fake service, and at the named checkpoint says "STOPPED" on
// standard output and waits to be killed. Its clock holds every wait, so nothing but the first
// reconcile runs before the stop; a watch that passes the checkpoint says "FINISHED" and ends.
//
//   localsync_watch_crash_child <scratch directory> <service origin> <workspace root> <checkpoint>
#include <iostream>
#include <string>

#include "apiclient/client.h"
#include "credentialstore/file_backend.h"
#include "credentialstore/store.h"
#include "localsync/lock.h"
#include "localsync/watch_engine.h"
#include "support/stepping_clock.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: localsync_watch_crash_child <directory> <origin> <root> <checkpoint>\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::string checkpoint = argv[4];
  const base::Context ctx = base::Context::Background();
  auto backend = credentialstore::FileBackend::Open(dir + "/credentials");
  if (!backend.ok()) return 3;
  auto store = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                                std::shared_ptr<credentialstore::Backend>(std::move(*backend)));
  if (!store.ok()) return 3;
  auto installation = credentialstore::LoadInstallationForCurrentDevice(ctx, **store);
  if (!installation.ok()) return 3;
  auto client = apiclient::Client::NewAuthenticated(
      argv[2], {apiclient::TestTransport({}), std::chrono::seconds(10)}, installation->credential);
  if (!client.ok()) return 3;

  static support::HeldClock clock;
  localsync::WatchEngineOptions options;
  options.server_origin = argv[2];
  options.api = localsync::NewClientWatchAPI(std::move(client).value());
  options.credentials = *store;
  options.locks = localsync::NewLockManager(dir + "/locks").value();
  options.clock = &clock;
  options.fault = [&](std::string_view point) {
    if (point == checkpoint) {
      std::cout << "STOPPED" << std::endl;
      std::string line;
      std::getline(std::cin, line);
    }
    return base::Ok();
  };
  auto engine = localsync::NewWatchEngine(std::move(options));
  if (!engine.ok()) return 3;
  // A watch that got past every checkpoint ends here instead of waiting for ever.
  const base::Context run = ctx.WithCancel();
  localsync::WatchResult result = (*engine)->Watch(run, {argv[3]}, [&](const localsync::WatchResult& r) {
    if (r.status == "watching") run.Cancel();
  });
  std::cout << "FINISHED " << result.status << std::endl;
  return 1;
}
