// The Secret Service backend against a real service: the test starts a private session bus with
// a headless gnome-keyring in a scratch home and runs the checks in a child of this program
// inside it. Without those programs the test is skipped. The same child, started with a bus
// address that leads nowhere, shows the fall-back to the file backend, and how the recorded
// choice keeps every process of the user on one store, in every order the processes come; with
// one whose listener never answers, that each wait on it is bounded and ended by an interrupt.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "credentialstore/backend_conformance.h"
#include "credentialstore/errors.h"
#include "credentialstore/child_process.h"
#include "credentialstore/store.h"
#include "credentialstore/system_backend.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/secret_service.h"
#include "platform/session_bus.h"
#include "platform/socket.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace credentialstore {
namespace {

constexpr char kStateVariable[] = "MORVANE_SECRET_SERVICE_TEST_STATE";
// "secret_service" or "files" (the backend the child must get), "refused" (a recorded Secret
// Service out of reach), "gives_way" (the Secret Service answers but cannot keep the first
// record: the files take its place), "unanswered" and "interrupted" (a recorded Secret Service
// on a bus that never answers: given a short bound, or a long one and an interrupt), or "locked"
// (the keyring is locked under a running store, then unlocked by a daemon started anew).
constexpr char kExpectVariable[] = "MORVANE_SECRET_SERVICE_TEST_EXPECT";
// Set: the child first looks where the records are, and that must be the backend it names.
constexpr char kInspectVariable[] = "MORVANE_SECRET_SERVICE_TEST_INSPECT";
// Set: the child runs the whole conformance and store cycle over a fresh store.
constexpr char kFullVariable[] = "MORVANE_SECRET_SERVICE_TEST_FULL";
constexpr char kDoneMarker[] = "secret-service-child-done:";
constexpr char kDbusRunSession[] = "/usr/bin/dbus-run-session";
constexpr char kKeyringDaemon[] = "/usr/bin/gnome-keyring-daemon";
constexpr char kShell[] = "/bin/sh";
constexpr char kGdbus[] = "/usr/bin/gdbus";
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

// Runs `script` with the shell in the child's session, to change the keyring as a person would;
// what it printed, or nothing when it failed.
std::optional<std::string> Shell(const std::string& script) {
  auto child = testing::Start(kShell, {kShell, "-c", script}, platform::EnvironmentSnapshot());
  if (!child.ok()) return std::nullopt;
  auto run = testing::Finish(*child);
  if (!run.ok() || !run->status.success()) return std::nullopt;
  return run->output;
}

// The process that owns the Secret Service's name on the bus, as gdbus prints it.
std::string ServiceOwner() {
  return Shell(std::string(kGdbus) + " call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
               "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null")
      .value_or("");
}

// A store recorded in the Secret Service whose keyring is locked while this program runs: a write
// and a read say so, and so does a look at where the records are. Unlocked by a keyring daemon
// started anew (the command a person runs where no desktop can ask for the password), the same
// store reads again without being made anew.
void CheckLockedKeyring(const SystemBackendOptions& options, Store& store) {
  base::Context ctx = base::Context::Background();
  auto device = store.DeviceID(ctx);
  ASSERT_OK(device);
  ASSERT_TRUE(Shell(std::string(kGdbus) + " call --session --dest org.freedesktop.secrets --object-path "
                    "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                    "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"));
  Installation installation{*device, *uuid::Parse("7c9e6679-7425-40de-944b-e07fc1f90ae7"),
                            *uuid::Parse("c9bf9e57-1685-4c89-bafb-ff5af830be8a"), "ic_" + std::string(43, 'k')};
  base::Status saved = store.SaveInstallation(ctx, installation);
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().Is(kErrStoreLocked)) << saved.error().message();
  EXPECT_TRUE(saved.error().Is(kErrStoreUnavailable)) << saved.error().message();
  auto read = store.DeviceID(ctx);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().Is(kErrStoreLocked)) << read.error().message();
  auto placement = InspectSystemBackend(options);
  ASSERT_OK(placement);
  EXPECT_EQ(placement->kind, BackendKind::kSecretService);
  ASSERT_TRUE(placement->unavailable.has_value());
  EXPECT_TRUE(placement->unavailable->Is(kErrStoreLocked)) << placement->unavailable->message();

  const std::string locked_daemon = ServiceOwner();
  ASSERT_TRUE(
      Shell(std::string("printf pw | ") + kKeyringDaemon + " --replace --unlock --components=secrets >/dev/null"));
  // The daemon started anew takes the service's name once it runs.
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        std::string owner = ServiceOwner();
        return !owner.empty() && owner != locked_daemon;
      },
      "the keyring daemon started anew on the bus"));
  auto again = store.DeviceID(ctx);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *device);
  ASSERT_OK(store.SaveInstallation(ctx, installation));
}

TEST(SecretServiceChild, Checks) {
  auto state = platform::Getenv(kStateVariable);
  auto expect = platform::Getenv(kExpectVariable);
  if (!state || !expect) GTEST_SKIP() << "runs only as a child of SecretServiceTest";
  SystemBackendOptions options;
  options.state_directory = *state;
  options.probe_timeout = std::chrono::seconds(10);
  if (*expect == "unanswered") options.probe_timeout = std::chrono::milliseconds(200);
  std::optional<std::jthread> interrupter;
  if (*expect == "interrupted") {
    // A bound nobody waits out: only the interrupt can end the wait.
    options.probe_timeout = std::chrono::hours(1);
    options.interrupt = base::Context::Background().WithCancel();
    interrupter.emplace([interrupt = options.interrupt] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      interrupt.Cancel();
    });
  }
  if (auto inspect = platform::Getenv(kInspectVariable)) {
    auto placement = InspectSystemBackend(options);
    ASSERT_OK(placement);
    EXPECT_EQ(ToString(placement->kind), *inspect);
    EXPECT_FALSE(placement->unavailable.has_value());
  }
  auto system = OpenSystemBackend(options);
  if (*expect == "unanswered" || *expect == "interrupted") {
    ASSERT_FALSE(system.ok());
    if (*expect == "unanswered") {
      EXPECT_TRUE(system.error().Is(kErrStoreUnreachable)) << system.error().message();
      EXPECT_TRUE(system.error().Is(platform::kBusUnanswered)) << system.error().message();
    } else {
      EXPECT_TRUE(system.error().Is(base::kCanceled)) << system.error().message();
    }
    // Where the records are, looked for on the same bus, is bounded and interrupted alike.
    auto placement = InspectSystemBackend(options);
    if (*expect == "unanswered") {
      ASSERT_OK(placement);
      EXPECT_FALSE(placement->secret_service_answers);
      ASSERT_TRUE(placement->unavailable.has_value());
      EXPECT_TRUE(placement->unavailable->Is(platform::kBusUnanswered)) << placement->unavailable->message();
    } else {
      ASSERT_FALSE(placement.ok());
      EXPECT_TRUE(placement.error().Is(base::kCanceled)) << placement.error().message();
    }
    if (!HasFailure()) std::printf("%s%s\n", kDoneMarker, expect->c_str());
    return;
  }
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
  if (*expect == "locked") {
    ASSERT_EQ(system->kind, BackendKind::kSecretService);
    CheckLockedKeyring(options, *store);
    if (!HasFailure()) std::printf("%slocked\n", kDoneMarker);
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
                                    const std::string& missing_libraries = "", const std::string& inspect = "") {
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
                                      {kInspectVariable, inspect},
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
  // `inspect`: where the child must first find the records, when given.
  std::optional<std::string> WithKeyring(const std::string& expect, bool full,
                                         const std::string& missing_libraries = "", bool unlocked = true,
                                         const std::string& inspect = "") {
    const std::string start = unlocked ? std::string("printf pw | ") + kKeyringDaemon + " --unlock"
                                       : std::string(kKeyringDaemon) + " --start";
    const std::string script = start + " --components=secrets >/dev/null 2>&1 || exit " +
                               std::to_string(kNoKeyringExit) + "; exec \"$0\" --gtest_filter=SecretServiceChild.*";
    auto child = testing::Start(kDbusRunSession, {kDbusRunSession, "--", kShell, "-c", script, testing::SelfPath()},
                                Environment(expect, "", full, missing_libraries, inspect));
    if (!child.ok()) return "no start: " + child.error().message();
    auto run = testing::Finish(*child);
    if (run.ok() && run->status.code == kNoKeyringExit) return std::nullopt;
    return Done(run);
  }

  // The child with a bus address that leads nowhere.
  std::string WithoutBus(const std::string& expect, bool full) {
    return WithBus("unix:path=" + home_ + "/run/no-bus", expect, full);
  }

  // The child with the bus at `address`, and nothing started on it.
  std::string WithBus(const std::string& address, const std::string& expect, bool full = false) {
    auto child = testing::Start(testing::SelfPath(), {testing::SelfPath(), "--gtest_filter=SecretServiceChild.*"},
                                Environment(expect, address, full));
    if (!child.ok()) return "no start: " + child.error().message();
    return Done(testing::Finish(*child));
  }

  // The choice of the Secret Service recorded, as an earlier program that reached it left it.
  void RecordSecretService() {
    const std::string credentials = home_ + "/state/credentials";
    ASSERT_OK(platform::MkdirAll(credentials, 0700));
    ASSERT_OK(
        platform::WriteFileAtomic(credentials, std::string(kBackendChoiceFileName),
                                  R"({"schema_version":"morvane.credential-backend/v1","backend":"secret_service"})"));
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

// A keyring locked under a running program is named on every path: reading, writing, and where
// doctor looks; unlocked again, the same program reads on.
TEST_F(SecretServiceTest, ALockedKeyringIsToldOnEveryPathAndItsUnlockIsSeenByARunningStore) {
  if (!KeyringAvailable() || !platform::Stat(kGdbus).ok()) GTEST_SKIP() << "no headless Secret Service here";
  auto done = WithKeyring("locked", false);
  if (!done) GTEST_SKIP() << "gnome-keyring-daemon could not start a secrets service";
  EXPECT_EQ(*done, "locked");
}

// A session bus that takes the connection and never answers (its daemon stopped, say): a
// recorded Secret Service there is out of reach once the bound has passed, named as a bus that
// gave no answer, and an interrupt ends the wait at once whatever the bound.
TEST_F(SecretServiceTest, ABusThatNeverAnswersIsOutOfReachAndAnInterruptEndsTheWait) {
  auto listener = platform::TcpListener::ListenLoopback();
  ASSERT_OK(listener);
  RecordSecretService();
  const std::string address = "tcp:host=127.0.0.1,port=" + std::to_string(listener->port());
  EXPECT_EQ(WithBus(address, "unanswered"), "unanswered");
  EXPECT_EQ(WithBus(address, "interrupted"), "interrupted");
}

TEST_F(SecretServiceTest, NoBusFallsBackToFilesAndRecordsNothing) {
  EXPECT_TRUE(WithoutBus("files", /*full=*/true).starts_with("files:"));
  EXPECT_TRUE(RecordedChoice().starts_with("<")) << RecordedChoice();
}

// A user whose records are in the files already keeps them when the Secret Service appears:
// the same device id, and the files recorded as the choice. A look before anything recorded that
// choice already finds them there.
TEST_F(SecretServiceTest, RecordsInFilesStayWhereTheyAre) {
  if (!KeyringAvailable()) GTEST_SKIP() << "no headless Secret Service here";
  const std::string first = WithoutBus("files", false);
  ASSERT_TRUE(first.starts_with("files:")) << first;
  auto again = WithKeyring("files", false, "", true, /*inspect=*/"files");
  if (!again) GTEST_SKIP() << "gnome-keyring-daemon could not start a secrets service";
  EXPECT_EQ(*again, first);
  EXPECT_EQ(RecordedChoice(), R"({"schema_version":"morvane.credential-backend/v1","backend":"files"})");
}

}  // namespace
}  // namespace credentialstore
