// A whole daemon run from the runner against the fake service over TLS, with a clock that moves
// only when the test moves it: daemon.json and the single instance, registration, heartbeat,
// re-registration and unregistration as the fake sees them, and a web launch over the real
// loopback socket that binds the confirmed root, writes the fake's context page and starts the
// stub host there; then the refusals that start nothing.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "credentialstore/memory_backend.h"
#include "daemonruntime/runtime.h"
#include "fakeservice/fake_service.h"
#include "hostlaunch/stub_host.h"
#include "support/pattern.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "loopback/raw_client.h"
#include "support/stepping_clock.h"
#include "platform/fs.h"
#include "taskbinding/roots.h"
#include "taskbinding/store.h"
#include "watchdaemon/daemon_state.h"
#include "watchdaemon/errors.h"
#include "watchdaemon/workspace_watch.h"

namespace daemonruntime {
namespace {

using loopback_test::Exchange;
using loopback_test::Head;
using std::chrono::seconds;

constexpr char kServer[] = "https://api.morvane.test";
constexpr char kApp[] = "https://app.morvane.test";

// Hands out, once, the root the test approved.
class OneRoot final : public watchdaemon::RootConfirmer {
 public:
  explicit OneRoot(std::string root) : root_(std::move(root)) {}
  base::Result<std::string> ConfirmRoot(const base::Context&, const watchdaemon::RootConfirmationRequest& request) override {
    std::lock_guard lock(mu_);
    if (!request.Valid() || root_.empty()) return watchdaemon::kErrRootConfirmationRequired;
    return request.normalize_root(std::exchange(root_, ""));
  }

 private:
  std::mutex mu_;
  std::string root_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeservice::Options options;
    options.tls = true;
    options.tls_dir = dir_.Join("tls");
    options.tls_names = {"api.morvane.test"};
    options.public_origin = kServer;
    fake_ = std::make_unique<fakeservice::FakeService>(options);
    ASSERT_TRUE(fake_->Start());
    fake_->SetTime(clock_.Now());
    installation_ = fake_->AddInstallation();

    credentials_ = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                                    std::make_shared<credentialstore::MemoryBackend>())
                       .value();
    credentialstore::Installation stored;
    stored.device_id = credentials_->DeviceID(ctx_).value();
    stored.installation_id = uuid::Parse(installation_.installation_id).value();
    stored.user_id = uuid::Parse(installation_.user_id).value();
    stored.credential = installation_.credential;
    ASSERT_TRUE(credentials_->SaveInstallation(ctx_, stored).ok());

    support::MakeDir(root_);
    stub_host::InstallAt(host_);
  }
  void TearDown() override {
    if (run_.valid()) {
      run_ctx_.Cancel();
      EXPECT_TRUE(run_.get().ok());
    }
    fake_->Stop();
  }

  Config MakeConfig() {
    Config config;
    config.host = credentialstore::Host::kDudorazed;
    config.server_origin = kServer;
    config.app_origin = kApp;
    config.current_key_id = std::string(fakeservice::kTestLaunchKeyID);
    config.current_public_key_base64 = std::string(fakeservice::kTestLaunchPublicKey);
    config.credentials = credentials_;
    config.http_client = apiclient::HTTPClient{
        apiclient::TestTransport({fake_->ca_path(), {{"api.morvane.test", 443, "127.0.0.1", fake_->port()}}}), seconds(10)};
    config.app_directory = app_;
    config.clock = &clock_;
    config.host_installs.known_folder = [this](platform::KnownFolder folder) -> base::Result<std::string> {
      if (folder != platform::KnownFolder::kLocalAppData) return base::Error::New("no such folder here");
      return dir_.Join("LocalAppData");
    };
    return config;
  }

  // Starts a loopback-only run that may bind the approved root; answers the registration.
  watchdaemon::Registration Start() {
    std::promise<watchdaemon::Registration> ready;
    watchdaemon::Request request;
    request.loopback_only = true;
    request.allow_unbound = true;
    request.root_confirmer = std::make_shared<OneRoot>(root_);
    request.on_ready = [&](const watchdaemon::Registration& r) { ready.set_value(r); };
    Runner runner = New(MakeConfig()).value();
    run_ = std::async(std::launch::async, [this, runner, request] { return runner.Run(run_ctx_, request, nullptr); });
    return ready.get_future().get();
  }

  std::string Mint(const watchdaemon::Registration& run, const std::string& team, const std::string& task) {
    fakeservice::LaunchClaims claims;
    claims.origin = kApp;
    claims.sub = installation_.user_id;
    claims.installation_id = installation_.installation_id;
    claims.boot_id = run.boot_id.String();
    claims.team_id = team;
    claims.task_public_id = task;
    return fake_->MintLaunchToken(claims);
  }
  static std::string Post(int port, const std::string& token, const std::string& host = "") {
    const std::string body = R"({"capability":")" + token + R"("})";
    return Head("POST", "/v1/launch", host.empty() ? "127.0.0.1:" + std::to_string(port) : host,
                {"Origin: " + std::string(kApp), "Content-Type: application/json",
                 "Content-Length: " + std::to_string(body.size())}) +
           body;
  }
  std::size_t Requests(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : fake_->Requests()) n += r.method == method && r.path == path;
    return n;
  }

  base::Context ctx_ = base::Context::Background();
  base::Context run_ctx_ = base::Context::Background().WithCancel();
  support::TempDir dir_;
  std::string app_ = dir_.Join("app");
  std::string root_ = dir_.Join("work/report");
  std::string host_ = dir_.Join("LocalAppData/DudoRazed/DudoRazed.exe");
  support::HeldClock clock_;
  std::unique_ptr<fakeservice::FakeService> fake_;
  fakeservice::Installation installation_;
  std::shared_ptr<credentialstore::Store> credentials_;
  std::future<base::Status> run_;
};

TEST_F(RunTest, TheDaemonRecordsItselfRegistersHeartbeatsAndUnregisters) {
  const watchdaemon::Registration run = Start();
  const std::string state = support::ReadFile(app_ + "/daemon.json");
  const std::string fields = R"({"schema_version":"morvane.daemon/v1","boot_id":")" + run.boot_id.String() +
                             R"(","port":)" + std::to_string(run.port) +
                             R"(,"process_id":)" + std::to_string(platform::CurrentProcessId()) + R"(,"started_at":")";
  ASSERT_TRUE(state.starts_with(fields)) << state;
  EXPECT_TRUE(support::MatchesPattern(state.substr(fields.size()), R"(^[0-9T:.\-]+Z"\}\n$)")) << state;

  // One daemon per app directory: a second run is refused and leaves the file as it was.
  watchdaemon::Request second;
  second.loopback_only = true;
  second.allow_unbound = true;
  second.root_confirmer = std::make_shared<OneRoot>(root_);
  EXPECT_TRUE(New(MakeConfig())->Run(ctx_, second, nullptr).error().Is(watchdaemon::kErrAlreadyRunning));
  EXPECT_EQ(support::ReadFile(app_ + "/daemon.json"), state);

  auto registrations = fake_->DaemonRegistrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].boot_id, run.boot_id.String());
  EXPECT_EQ(registrations[0].port, run.port);
  EXPECT_EQ(registrations[0].heartbeats, 0);

  ASSERT_TRUE(clock_.WaitForSleepers());
  clock_.Advance(seconds(60));
  ASSERT_TRUE(clock_.WaitForSleepers());
  EXPECT_EQ(fake_->DaemonRegistrations().at(0).heartbeats, 1);

  // The service forgot the run: it is registered again under the same boot id.
  fakeservice::Fault lost;
  lost.status = 404;
  lost.code = "not_found";
  fake_->InjectFault("POST", "/api/daemon/registrations/heartbeat", lost);
  clock_.Advance(seconds(60));
  ASSERT_TRUE(clock_.WaitForSleepers());
  EXPECT_EQ(Requests("POST", "/api/daemon/registrations"), 2u);
  EXPECT_EQ(fake_->DaemonRegistrations().at(0).boot_id, run.boot_id.String());

  run_ctx_.Cancel();
  EXPECT_TRUE(run_.get().ok());
  EXPECT_TRUE(fake_->DaemonRegistrations().empty());
  const auto log = fake_->Requests();
  ASSERT_EQ(log.back().method, "DELETE");
  EXPECT_EQ(log.back().path, "/api/daemon/registrations/current");
  EXPECT_EQ(log.back().body, R"({"boot_id":")" + run.boot_id.String() + R"("})");
}

TEST_F(RunTest, AWebLaunchBindsTheRootWritesTheContextAndStartsTheHost) {
  const std::string team = fake_->AddTeam("Reports", {installation_.user_id});
  const std::string task = fake_->AddTask(team, "Write the report");
  const watchdaemon::Registration run = Start();

  const loopback_test::RawResponse preflight =
      Exchange(run.port, Head("OPTIONS", "/v1/launch", "127.0.0.1:" + std::to_string(run.port),
                              {"Origin: " + std::string(kApp), "Access-Control-Request-Method: POST",
                               "Access-Control-Request-Headers: content-type",
                               "Access-Control-Request-Private-Network: true"}));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Values("Access-Control-Allow-Origin"), std::vector<std::string>{kApp});

  const std::string token = Mint(run, team, task);
  const loopback_test::RawResponse launched = Exchange(run.port, Post(run.port, token));
  EXPECT_EQ(launched.status, 200);
  EXPECT_EQ(launched.body, R"({"status":"launched"})");

  const std::string bound_at = timestamp::Timestamp::FromSystem(clock_.Now()).InUTC().Format();
  EXPECT_EQ(support::ReadFile(app_ + "/bindings.json"),
            R"({"schema_version":"morvane.task-bindings/v1","bindings":[{"server_origin":"https://api.morvane.test",)"
            R"("team_id":")" + team + R"(","task_public_id":")" + task + R"(","user_id":")" + installation_.user_id +
                R"(","installation_id":")" + installation_.installation_id + R"(","root":")" + root_ +
                R"(","bound_at":")" + bound_at + R"(","invalidated_at":null}]})" + "\n");

  // The context file holds the page the fake answers for a launch, byte for byte.
  const std::string context_path = app_ + "/context/" + team + "/" + task + ".json";
  apiclient::TransportRequest get;
  get.method = "GET";
  get.url = std::string(kServer) + "/api/teams/" + team + "/tasks/" + task + "/context?purpose=launch";
  get.headers = {{"Authorization", "Bearer " + installation_.credential}};
  auto page = MakeConfig().http_client->transport->Do(ctx_, get);
  ASSERT_OK(page);
  EXPECT_EQ(support::ReadFile(context_path), page->body);

  std::vector<stub_host::Launch> launches = stub_host::AwaitLaunches(host_);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].cwd, root_);
  EXPECT_EQ(launches[0].env.back(), "MORVANE_TASK_CONTEXT=" + context_path);

  // Refusals start nothing: the same token again, a Host other than 127.0.0.1, a root being
  // launched on already.
  const std::string refusal = R"({"code":"request_rejected"})";
  EXPECT_EQ(Exchange(run.port, Post(run.port, token)).body, refusal);
  EXPECT_EQ(Exchange(run.port, Post(run.port, Mint(run, team, task), "localhost:" + std::to_string(run.port))).body,
            refusal);
  taskbinding::Store store = taskbinding::NewStore(app_).value();
  auto held = store.AcquireRootWriter(ctx_, root_);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(Exchange(run.port, Post(run.port, Mint(run, team, task))).body, refusal);
  ASSERT_TRUE(held->Close().ok());
  EXPECT_EQ(stub_host::Launches(host_).size(), 1u);

  // With the root free again, the bound task launches without asking anyone.
  EXPECT_EQ(Exchange(run.port, Post(run.port, Mint(run, team, task))).status, 200);
  EXPECT_EQ(stub_host::AwaitLaunches(host_, 2).size(), 2u);
}

// bindings.json with one binding of this device's user on this service, invalidated or not.
std::string OneBinding(const fakeservice::Installation& installation, const std::string& root, bool invalidated,
                       const std::string& origin = kServer) {
  return R"({"schema_version":"morvane.task-bindings/v1","bindings":[{"server_origin":")" + origin +
         R"(","team_id":"55555555-5555-4555-8555-555555555555","task_public_id":"t_AAAAAAAAAAAAAAAA","user_id":")" +
         installation.user_id + R"(","installation_id":")" + installation.installation_id + R"(","root":")" + root +
         R"(","bound_at":"2026-08-13T10:00:00Z","invalidated_at":)" +
         (invalidated ? R"("2026-08-14T10:00:00Z")" : "null") + "}]}\n";
}

TEST_F(RunTest, ALoopbackOnlyRunNeedsABindingInForceUnlessUnboundIsAllowed) {
  watchdaemon::Request request;
  request.loopback_only = true;
  auto outcome = [&](Config config) { return New(config)->Run(ctx_, request, nullptr); };
  // A daemon already holding the app directory shows that a run got past the binding check.
  auto holder = watchdaemon::DaemonLock::Acquire(app_);
  ASSERT_TRUE(holder.ok());

  EXPECT_TRUE(outcome(MakeConfig()).error().Is(watchdaemon::kErrBindingRequired));
  support::WriteFile(app_ + "/bindings.json", OneBinding(installation_, root_, true));
  EXPECT_TRUE(outcome(MakeConfig()).error().Is(watchdaemon::kErrBindingRequired));
  ASSERT_TRUE(platform::Remove(app_ + "/bindings.json").ok());
  support::WriteFile(app_ + "/bindings.json", OneBinding(installation_, root_, false, "https://other.morvane.test"));
  EXPECT_TRUE(outcome(MakeConfig()).error().Is(watchdaemon::kErrBindingRequired));
  ASSERT_TRUE(platform::Remove(app_ + "/bindings.json").ok());
  support::WriteFile(app_ + "/bindings.json", OneBinding(installation_, root_, false));
  EXPECT_TRUE(outcome(MakeConfig()).error().Is(watchdaemon::kErrAlreadyRunning));

  // DudoRazed reads the legacy directory's bindings while the app directory has none at all.
  ASSERT_TRUE(platform::Remove(app_ + "/bindings.json").ok());
  Config legacy = MakeConfig();
  legacy.legacy_app_directory = dir_.Join("legacy");
  support::WriteFile(legacy.legacy_app_directory + "/bindings.json", "not json");
  EXPECT_TRUE(outcome(legacy).error().Is(watchdaemon::kErrBindingRequired));
  ASSERT_TRUE(platform::Remove(legacy.legacy_app_directory + "/bindings.json").ok());
  support::WriteFile(legacy.legacy_app_directory + "/bindings.json", OneBinding(installation_, root_, false));
  EXPECT_TRUE(outcome(legacy).error().Is(watchdaemon::kErrAlreadyRunning));

  // A bad request shape is refused before anything else is looked at.
  request.workspace_root = root_;
  EXPECT_TRUE(outcome(MakeConfig()).error().Is(watchdaemon::kErrInvalidConfiguration));
  request.loopback_only = false;
  request.workspace_root.clear();
  EXPECT_TRUE(outcome(MakeConfig()).error().Is(watchdaemon::kErrInvalidConfiguration));
}

// Workspace mode watches its folder with the watch engine and reports each of its results; a
// folder that was never bound says so, and that watch, ended by itself, ends the run.
TEST_F(RunTest, WorkspaceModeReportsTheWatchEnginesResults) {
  watchdaemon::Request request;
  request.loopback_only = false;
  request.workspace_root = root_;
  std::promise<watchdaemon::Status> first;
  std::once_flag once;
  Runner runner = New(MakeConfig()).value();
  run_ = std::async(std::launch::async, [&, runner, request] {
    return runner.Run(run_ctx_, request, [&](const watchdaemon::Status& status) {
      std::call_once(once, [&] { first.set_value(status); });
    });
  });
  std::future<watchdaemon::Status> reported = first.get_future();
  ASSERT_EQ(reported.wait_for(seconds(30)), std::future_status::ready);
  watchdaemon::Status status = reported.get();
  EXPECT_EQ(status.watch.status, "local_state_invalid");
  EXPECT_EQ(status.watch.next_action, "repair_local_state");
  EXPECT_EQ(status.watch.schema_version, "morvane.watch-result/v1");
  base::Status ended = run_.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().Is(watchdaemon::kErrWatchEnded));
}

}  // namespace
}  // namespace daemonruntime
