// The Secret Service backend against a real service: the test starts a private session bus with
// a headless gnome-keyring in a scratch home and runs the checks in a child of this program
// inside it. Without those programs the test is skipped. The same child, started with a bus
// address that leads nowhere, shows the fall-back to the file backend, and how the recorded
// choice keeps every process of the user on one store, in every order the processes come.
#include <gtest/gtest.h>

#include "credentialstore/backend_conformance.h"
#include "credentialstore/errors.h"
#include "credentialstore/child_process.h"
#include "credentialstore/store.h"
#include "credentialstore/system_backend.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/secret_service.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace credentialstore {
namespace {

constexpr char kStateVariable[] = "MORVANE_SECRET_SERVICE_TEST_STATE";
// "secret_service" or "files" (the backend the child must get), "refused" (a recorded Secret
// Service out of reach), or "gives_way" (the Secret Service answers but cannot keep the first
// record: the files take its place).
constexpr char kExpectVariable[] = "MORVANE_SECRET_SERVICE_TEST_EXPECT";
// Set: the child runs the whole conformance and store cycle over a fresh store.
constexpr char kFullVariable[] = "MORVANE_SECRET_SERVICE_TEST_FULL";
constexpr char kDoneMarker[] = "secret-service-child-done:";
constexpr char kDbusRunSession[] = "/usr/bin/dbus-run-session";
constexpr char kKeyringDaemon[] = "/usr/bin/gnome-keyring-daemon";
constexpr char kShell[] = "/bin/sh";
// The keyring could not be started: the parent skips rather than fails.
constexpr int kNoKeyringExit = 77;

// The store's whole cycle over whatever backend the system choice gave.
void CheckStoreOver(std::shared_ptr<Backend> backend) {
  base::Context ctx = base::Context::Background();
  auto store = *ForLocalProfile(LocalProfile::kCodex, backend);
  auto other = *ForLocalProfile(LocalProfile::kDudorazed, backend);
  auto device = store->DeviceID(ctx);
  ASSERT_OK(device);
  EXPECT_EQ(*store->DeviceID(ctx), *device);
  Installation installation{*device, *uuid::Parse("7c9e6679-7425-40de-944b-e07fc1f90ae7"),
                            *uuid::Parse("c9bf9e57-1685-4c89-bafb-ff5af830be8a"), "ic_" + std::string(43, 'k')};
  ASSERT_TRUE(store->SaveInstallation(ctx, installation).ok());
  EXPECT_EQ(*LoadInstallationForCurrentDevice(ctx, *store), installation);
  EXPECT_TRUE(other->LoadInstallation(ctx).error().Is(kErrNotFound));

  auto secrets = AsOperationSecretStore(store);
  PullOperationSecret secret{"op_" + std::string(22, 'z'), std::string(43, 'T'), std::string(64, '0'),
                             Time{} + std::chrono::hours(500000)};
  ASSERT_TRUE(secrets->SavePullOperation(ctx, secret).ok());
  auto listed = secrets->ListPullOperations(ctx, 100);
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, std::vector<PullOperationSecret>{secret});
  EXPECT_TRUE(AsOperationSecretStore(other)->ListPullOperations(ctx, 100)->empty());
  ASSERT_TRUE(secrets->DeletePullOperation(ctx, secret.operation_id).ok());
  ASSERT_TRUE(store->DeleteInstallation(ctx).ok());
  EXPECT_TRUE(store->LoadInstallation(ctx).error().Is(kErrNotFound));
}

// Items made behind the store's back: one whose label does not belong to its key, in the codex
// namespace. It blocks only that namespace's listing until its clean-up removes it.
void CheckDamagedItems() {
  base::Context ctx = base::Context::Background();
  auto service = platform::SecretService::Connect("morvane", std::chrono::seconds(10), base::Context::Background());
  ASSERT_OK(service);
  const std::string key = "morvane/hosts/codex/pull-operation/op_" + std::string(22, 'd');
  ASSERT_TRUE((*service)->Store(key, "somebody else's label", "x").ok());
  auto system = OpenSystemBackend(
      {.state_directory = *platform::Getenv(kStateVariable), .probe_timeout = std::chrono::seconds(10)});
  ASSERT_OK(system);
  auto dudorazed = AsOperationSecretStore(*ForLocalProfile(LocalProfile::kDudorazed, system->backend));
  auto codex = AsOperationSecretStore(*ForLocalProfile(LocalProfile::kCodex, system->backend));
  EXPECT_TRUE(dudorazed->ListPullOperations(ctx, 100)->empty());
  EXPECT_TRUE(codex->ListPullOperations(ctx, 100).error().Is(kErrInvalid));
  ASSERT_TRUE(codex->RemoveDamagedPullOperations(ctx).ok());
  EXPECT_TRUE(codex->ListPullOperations(ctx, 100)->empty());
}

TEST(SecretServiceChild, Checks) {
  auto state = platform::Getenv(kStateVariable);
  auto expect = platform::Getenv(kExpectVariable);
  if (!state || !expect) GTEST_SKIP() << "runs only as a child of SecretServiceTest";
  SystemBackendOptions options;
  options.state_directory = *state;
  options.probe_timeout = std::chrono::seconds(10);
  auto system = OpenSystemBackend(options);
  if (*expect == "refused") {
    ASSERT_FALSE(system.ok());
    EXPECT_TRUE(system.error().Is(kErrStoreUnavailable)) << system.error().message();
    EXPECT_TRUE(system.error().Is(kErrStoreUnreachable)) << system.error().message();
    if (!HasFailure()) std::printf("%srefused\n", kDoneMarker);
    return;
  }
  ASSERT_OK(system);
  auto store = *ForLocalProfile(LocalProfile::kDudorazed, system->backend);
  if (*expect == "gives_way") {
    ASSERT_EQ(system->kind, BackendKind::kSecretService);
    // Another program of the user, already running before anything was stored (an MCP server,
    // say): it sees the choice this one makes.
    std::shared_ptr<OnDemandSystemBackend> earlier = SystemBackendOnDemand(options);
    auto earlier_store = *ForLocalProfile(LocalProfile::kDudorazed, earlier);
    EXPECT_TRUE(earlier_store->LoadInstallation(base::Context::Background()).error().Is(kErrNotFound));
    auto device = store->DeviceID(base::Context::Background());
    ASSERT_OK(device);
    EXPECT_EQ(*earlier_store->DeviceID(base::Context::Background()), *device);
    auto where = earlier->Where();
    ASSERT_OK(where);
    EXPECT_EQ(where->kind, BackendKind::kFiles);
    EXPECT_TRUE(where->secret_service_answers);
    // This program made the choice: it alone heard the refusal.
    EXPECT_FALSE(where->secret_service_refusal.has_value());
    if (!HasFailure()) std::printf("%sgives_way:%s\n", kDoneMarker, device->String().c_str());
    return;
  }
  ASSERT_EQ(ToString(system->kind), *expect);
  if (platform::Getenv(kFullVariable)) {
    testing::CheckBackendConformance(*system->backend);
    CheckStoreOver(system->backend);
    if (system->kind == BackendKind::kSecretService) CheckDamagedItems();
  }
  auto device = store->DeviceID(base::Context::Background());
  ASSERT_OK(device);
  if (!HasFailure()) std::printf("%s%s:%s\n", kDoneMarker, expect->c_str(), device->String().c_str());
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    home_ = scratch_.path();
    for (const char* sub : {"/data", "/config", "/cache", "/run", "/state"}) {
      ASSERT_TRUE(platform::MkdirAll(home_ + sub, 0700).ok());
    }
  }

  static bool KeyringAvailable() {
    for (const char* program : {kDbusRunSession, kKeyringDaemon, kShell}) {
      if (!platform::Stat(program).ok()) return false;
    }
    return true;
  }

  // A scratch home, so the keyring's files never land in the user's own.
  // `missing_libraries`: the libraries the child behaves as if the system lacked.
  platform::Environment Environment(const std::string& expect, const std::string& bus, bool full,
                                    const std::string& missing_libraries = "") {
    return testing::ChildEnvironment({{"HOME", home_},
                                      {"XDG_DATA_HOME", home_ + "/data"},
                                      {"XDG_CONFIG_HOME", home_ + "/config"},
                                      {"XDG_CACHE_HOME", home_ + "/cache"},
                                      {"XDG_RUNTIME_DIR", home_ + "/run"},
                                      {"DBUS_SESSION_BUS_ADDRESS", bus},
                                      {"DISPLAY", ""},
                                      {"GNOME_KEYRING_CONTROL", ""},
                                      {kStateVariable, home_ + "/state"},
                                      {kExpectVariable, expect},
                                      {kFullVariable, full ? "1" : ""},
                                      {"MORVANE_TEST_MISSING_LIBRARIES", missing_libraries}});
  }

  // The child's done line after the marker ("files:<device id>", "refused"), or why there is none.
  std::string Done(const base::Result<testing::ChildRun>& run) {
    if (!run.ok()) return "no run: " + run.error().message();
    std::size_t at = run->output.find(kDoneMarker);
    if (!run->status.success() || at == std::string::npos) return "failed:\n" + run->output;
    std::size_t start = at + std::string_view(kDoneMarker).size();
    return run->output.substr(start, run->output.find('\n', start) - start);
  }

  // The child inside a private bus with a running keyring; nullopt when the keyring cannot start.
  // A keyring started without unlocking has no collection to store in and no way to make one.
  std::optional<std::string> WithKeyring(const std::string& expect, bool full,
                                         const std::string& missing_libraries = "", bool unlocked = true) {
    const std::string start = unlocked ? std::string("printf pw | ") + kKeyringDaemon + " --unlock"
                                       : std::string(kKeyringDaemon) + " --start";
    const std::string script = start + " --components=secrets >/dev/null 2>&1 || exit " +
                               std::to_string(kNoKeyringExit) + "; exec \"$0\" --gtest_filter=SecretServiceChild.*";
    auto child = testing::Start(kDbusRunSession, {kDbusRunSession, "--", kShell, "-c", script, testing::SelfPath()},
                                Environment(expect, "", full, missing_libraries));
    if (!child.ok()) return "no start: " + child.error().message();
    auto run = testing::Finish(*child);
    if (run.ok() && run->status.code == kNoKeyringExit) return std::nullopt;
    return Done(run);
  }

  // The child with a bus address that leads nowhere.
  std::string WithoutBus(const std::string& expect, bool full) {
    auto child = testing::Start(testing::SelfPath(), {testing::SelfPath(), "--gtest_filter=SecretServiceChild.*"},
                                Environment(expect, "unix:path=" + home_ + "/run/no-bus", full));
    if (!child.ok()) return "no start: " + child.error().message();
    return Done(testing::Finish(*child));
  }

  std::string RecordedChoice() {
    auto text = platform::ReadFileNoFollow(home_ + "/state/credentials/" + std::string(kBackendChoiceFileName), 1024);
    return text.ok() ? *text : "<" + text.error().message() + ">";
  }

  support::TempDir scratch_;
  std::string home_;
};

// The first process that reaches the Secret Service records it; a later process that cannot
// reach it is refused instead of starting a second store with a second device id.
TEST_F(SecretServiceTest, RealServiceOnAPrivateBusIsKeptByEveryProcess) {
  if (!KeyringAvailable()) GTEST_SKIP() << "no headless Secret Service here";
  auto done = WithKeyring("secret_service", /*full=*/true);
  if (!done) GTEST_SKIP() << "gnome-keyring-daemon could not start a secrets service";
  EXPECT_TRUE(done->starts_with("secret_service:")) << *done;
  EXPECT_EQ(RecordedChoice(), R"({"schema_version":"morvane.credential-backend/v1","backend":"secret_service"})");
  EXPECT_EQ(WithoutBus("refused", false), "refused");
}

// libsecret is loaded only when a store needs it; a system without it is one without a Secret
// Service, so a recorded Secret Service is refused rather than replaced by the files.
TEST_F(SecretServiceTest, WithoutLibsecretTheServiceIsUnavailable) {
  if (!KeyringAvailable()) GTEST_SKIP() << "no headless Secret Service here";
  auto recorded = WithKeyring("secret_service", false);
  if (!recorded) GTEST_SKIP() << "gnome-keyring-daemon could not start a secrets service";
  ASSERT_TRUE(recorded->starts_with("secret_service:")) << *recorded;
  EXPECT_EQ(WithKeyring("refused", false, "libsecret-1.so.0"), "refused");
}

// A Secret Service that answers but cannot keep the first record (no keyring unlocked, and no
// prompt can open one) gives way to the files, which are recorded: every later process keeps to
// them, one without a bus, and one whose bus has an unlocked keyring by then, with the same
// device id.
TEST_F(SecretServiceTest, AServiceThatKeepsNothingGivesWayToTheFilesForEveryLaterProcess) {
  if (!KeyringAvailable()) GTEST_SKIP() << "no headless Secret Service here";
  auto done = WithKeyring("gives_way", false, "", /*unlocked=*/false);
  if (!done) GTEST_SKIP() << "gnome-keyring-daemon could not start a secrets service";
  ASSERT_TRUE(done->starts_with("gives_way:")) << *done;
  const std::string device = done->substr(std::string_view("gives_way:").size());
  EXPECT_EQ(RecordedChoice(), R"({"schema_version":"morvane.credential-backend/v1","backend":"files"})");
  EXPECT_EQ(WithoutBus("files", false), "files:" + device);
  auto unlocked = WithKeyring("files", false);
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_EQ(*unlocked, "files:" + device);
}

TEST_F(SecretServiceTest, NoBusFallsBackToFilesAndRecordsNothing) {
  EXPECT_TRUE(WithoutBus("files", /*full=*/true).starts_with("files:"));
  EXPECT_TRUE(RecordedChoice().starts_with("<")) << RecordedChoice();
}

// A user whose records are in the files already keeps them when the Secret Service appears:
// the same device id, and the files recorded as the choice.
TEST_F(SecretServiceTest, RecordsInFilesStayWhereTheyAre) {
  if (!KeyringAvailable()) GTEST_SKIP() << "no headless Secret Service here";
  const std::string first = WithoutBus("files", false);
  ASSERT_TRUE(first.starts_with("files:")) << first;
  auto again = WithKeyring("files", false);
  if (!again) GTEST_SKIP() << "gnome-keyring-daemon could not start a secrets service";
  EXPECT_EQ(*again, first);
  EXPECT_EQ(RecordedChoice(), R"({"schema_version":"morvane.credential-backend/v1","backend":"files"})");
}

}  // namespace
}  // namespace credentialstore
