// The Secret Service backend against a real service: the test starts a private session bus with
// a headless gnome-keyring in a scratch home and runs the checks in a child of this program
// inside it. Without those programs the test is skipped. The same child, started with a bus
// address that leads nowhere, shows the fall-back to the file backend.
#include <gtest/gtest.h>

#include "credentialstore/backend_conformance.h"
#include "credentialstore/child_process.h"
#include "credentialstore/store.h"
#include "credentialstore/system_backend.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace credentialstore {
namespace {

constexpr char kStateVariable[] = "MORVANE_SECRET_SERVICE_TEST_STATE";
constexpr char kExpectVariable[] = "MORVANE_SECRET_SERVICE_TEST_EXPECT";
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

TEST(SecretServiceChild, Checks) {
  auto state = platform::Getenv(kStateVariable);
  auto expect = platform::Getenv(kExpectVariable);
  if (!state || !expect) GTEST_SKIP() << "runs only as a child of SecretServiceTest";
  SystemBackendOptions options;
  options.state_directory = *state;
  options.probe_timeout = std::chrono::seconds(10);
  auto system = OpenSystemBackend(options);
  ASSERT_OK(system);
  ASSERT_EQ(ToString(system->kind), *expect);
  testing::CheckBackendConformance(*system->backend);
  CheckStoreOver(system->backend);
  if (!HasFailure()) std::printf("%s%s\n", kDoneMarker, expect->c_str());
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

  // A scratch home, so the keyring's files never land in the user's own.
  platform::Environment Environment(const std::string& expect, const std::string& bus) {
    return testing::ChildEnvironment({{"HOME", home_},
                                      {"XDG_DATA_HOME", home_ + "/data"},
                                      {"XDG_CONFIG_HOME", home_ + "/config"},
                                      {"XDG_CACHE_HOME", home_ + "/cache"},
                                      {"XDG_RUNTIME_DIR", home_ + "/run"},
                                      {"DBUS_SESSION_BUS_ADDRESS", bus},
                                      {"DISPLAY", ""},
                                      {"GNOME_KEYRING_CONTROL", ""},
                                      {kStateVariable, home_ + "/state"},
                                      {kExpectVariable, expect}});
  }

  support::TempDir scratch_;
  std::string home_;
};

TEST_F(SecretServiceTest, RealServiceOnAPrivateBus) {
  for (const char* program : {kDbusRunSession, kKeyringDaemon, kShell}) {
    if (!platform::Stat(program).ok()) {
      GTEST_SKIP() << "no headless Secret Service here: " << program << " is missing";
    }
  }
  const std::string script = std::string("printf pw | ") + kKeyringDaemon +
                             " --unlock --components=secrets >/dev/null 2>&1 || exit " +
                             std::to_string(kNoKeyringExit) + "; exec \"$0\" --gtest_filter=SecretServiceChild.*";
  auto child = testing::Start(kDbusRunSession, {kDbusRunSession, "--", kShell, "-c", script, testing::SelfPath()},
                              Environment("secret_service", ""));
  ASSERT_OK(child);
  auto run = testing::Finish(*child);
  ASSERT_OK(run);
  if (run->status.code == kNoKeyringExit) GTEST_SKIP() << "gnome-keyring-daemon could not start a secrets service";
  EXPECT_TRUE(run->status.success()) << run->output;
  EXPECT_NE(run->output.find(std::string(kDoneMarker) + "secret_service"), std::string::npos) << run->output;
}

TEST_F(SecretServiceTest, NoBusFallsBackToFiles) {
  auto child = testing::Start(testing::SelfPath(), {testing::SelfPath(), "--gtest_filter=SecretServiceChild.*"},
                              Environment("files", "unix:path=" + home_ + "/run/no-bus"));
  ASSERT_OK(child);
  auto run = testing::Finish(*child);
  ASSERT_OK(run);
  EXPECT_TRUE(run->status.success()) << run->output;
  EXPECT_NE(run->output.find(std::string(kDoneMarker) + "files"), std::string::npos) << run->output;
}

}  // namespace
}  // namespace credentialstore
