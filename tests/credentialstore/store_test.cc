// The store's records and rules over the in-memory backend: record names per local profile, the
// exact bytes stored, damaged records, listing, and the first creation of the device id.
#include "credentialstore/store.h"

#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "credentialstore/backend_conformance.h"
#include "credentialstore/memory_backend.h"
#include "credentialstore/system_backend.h"
#include "platform/path_policy.h"
#include "support/status.h"

namespace credentialstore {
namespace {

using ::testing::ElementsAre;

constexpr char kDevice[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kInstallationID[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kUser[] = "c9bf9e57-1685-4c89-bafb-ff5af830be8a";
constexpr char kCredential[] = "ic_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr char kToken[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP_";
const std::string kIdentity(64, 'a');

uuid::UUID U(const char* text) { return *uuid::Parse(text); }

Installation ValidInstallationRecord() { return {U(kDevice), U(kInstallationID), U(kUser), kCredential}; }

PullOperationSecret Secret(std::string id) {
  using namespace std::chrono;
  return {std::move(id), kToken, kIdentity, sys_days{2026y / 8 / 13} + 5h + 34min + 24s + 500ms};
}

// Counts the calls that reach the backend, so tests can show that a refused argument never did.
class CountingBackend final : public Backend {
 public:
  base::Result<Credential> Read(std::string_view t) override { return ++calls, inner.Read(t); }
  base::Status Write(std::string_view t, std::string_view b) override { return ++calls, inner.Write(t, b); }
  base::Status Delete(std::string_view t) override { return ++calls, inner.Delete(t); }
  base::Result<std::vector<Credential>> Enumerate(std::string_view p) override { return ++calls, inner.Enumerate(p); }
  base::Result<Credential> CreateIfAbsent(std::string_view t, std::string_view b) override {
    ++calls;
    if (before_create) before_create();
    return inner.CreateIfAbsent(t, b);
  }

  MemoryBackend inner;
  int calls = 0;
  std::function<void()> before_create;
};

TEST(MemoryBackendTest, Conformance) {
  MemoryBackend backend;
  testing::CheckBackendConformance(backend);
}

TEST(SystemBackendTest, DefaultStateDirectory) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  // Absolute on this system: a drive letter is needed on Windows.
  const platform::PathPolicy& policy = platform::NativePolicy();
  const std::string l = policy.IsAbsolute("/l") ? "/l" : "C:\\l";
  const std::string h = policy.IsAbsolute("/h") ? "/h" : "C:\\h";
  EXPECT_EQ(*DefaultStateDirectory(env({{"LOCALAPPDATA", l}, {"HOME", h}})), l + "/Morvane");
  // Windows names the directory by LOCALAPPDATA alone.
  auto home_only = DefaultStateDirectory(env({{"HOME", h}}));
  if (policy.flavor() == platform::PathFlavor::kWindows) {
    EXPECT_FALSE(home_only.ok());
  } else {
    EXPECT_EQ(*home_only, policy.Join({h, ".local/state"}) + "/Morvane");
  }
  EXPECT_FALSE(DefaultStateDirectory(env({})).ok());
}

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> Open(LocalProfile profile) { return *ForLocalProfile(profile, backend); }
  std::string Blob(const std::string& target) {
    auto record = backend->inner.Read(target);
    return record.ok() ? record->blob : "<" + std::string(record.error().message()) + ">";
  }

  std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
  base::Context ctx = base::Context::Background();
};

TEST_F(StoreTest, TargetPrefixPerLocalProfile) {
  struct Case {
    LocalProfile profile;
    const char* prefix;
  };
  for (const Case& c : {Case{LocalProfile::kDudorazed, "Morvane/"}, Case{LocalProfile::kCodex, "Morvane/hosts/codex/"},
                        Case{LocalProfile::kDudorazedTest, "Morvane/hosts/dudorazed-m420-test/"},
                        Case{LocalProfile::kCodexTest, "Morvane/hosts/codex-m420-test/"}}) {
    EXPECT_EQ(*TargetPrefix(c.profile), c.prefix);
    auto store = Open(c.profile);
    ASSERT_TRUE(store->SaveInstallation(ctx, ValidInstallationRecord()).ok());
    EXPECT_EQ(Blob(std::string(c.prefix) + "device-id"), kDevice);
    EXPECT_EQ(Blob(std::string(c.prefix) + "installation"),
              std::string(R"({"device_id":")") + kDevice + R"(","installation_id":")" + kInstallationID +
                  R"(","user_id":")" + kUser + R"(","credential":")" + kCredential + R"("})");
  }
  EXPECT_TRUE(ForLocalProfile(static_cast<LocalProfile>(42), backend).error().Is(kErrInvalidLocalProfile));
}

TEST_F(StoreTest, DeviceIDIsCreatedOnceAndKept) {
  auto store = Open(LocalProfile::kCodex);
  auto first = store->DeviceID(ctx);
  ASSERT_OK(first);
  EXPECT_FALSE(first->IsNil());
  EXPECT_EQ(Blob("Morvane/hosts/codex/device-id"), first->String());
  EXPECT_EQ(*store->DeviceID(ctx), *first);
  EXPECT_EQ(Blob("Morvane/device-id"), "<credential not found>");
}

TEST_F(StoreTest, DeviceIDAcceptsTheStandardUUIDForms) {
  ASSERT_TRUE(backend->inner.Write("Morvane/device-id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}").ok());
  auto id = Open(LocalProfile::kDudorazed)->DeviceID(ctx);
  ASSERT_OK(id);
  EXPECT_EQ(id->String(), kDevice);
}

TEST_F(StoreTest, DamagedDeviceIDIsInvalidAndLeftAlone) {
  auto store = Open(LocalProfile::kDudorazed);
  for (const char* blob : {"00000000-0000-0000-0000-000000000000", "not a uuid"}) {
    ASSERT_TRUE(backend->inner.Write("Morvane/device-id", blob).ok());
    EXPECT_TRUE(store->DeviceID(ctx).error().Is(kErrInvalid)) << blob;
    EXPECT_EQ(Blob("Morvane/device-id"), blob);
  }
  // A record found under another case of the name is not this store's record.
  ASSERT_TRUE(backend->inner.Write("morvane/device-id", kDevice).ok());
  EXPECT_TRUE(store->DeviceID(ctx).error().Is(kErrInvalid));
}

// Another process creates the device id between this one's failed read and its own creation:
// both must end with the id that was stored first.
TEST_F(StoreTest, DeviceIDCreatedMeanwhileByAnotherProcessWins) {
  backend->before_create = [&] { ASSERT_TRUE(backend->inner.Write("Morvane/device-id", kDevice).ok()); };
  auto id = Open(LocalProfile::kDudorazed)->DeviceID(ctx);
  ASSERT_OK(id);
  EXPECT_EQ(id->String(), kDevice);
  EXPECT_EQ(Blob("Morvane/device-id"), kDevice);
}

TEST_F(StoreTest, SaveInstallationRefusesBadShapesAndWritesNothing) {
  auto store = Open(LocalProfile::kDudorazed);
  std::vector<Installation> bad(6, ValidInstallationRecord());
  bad[0].credential = std::string(kCredential).substr(0, 45);
  bad[1].credential = std::string(kCredential) + "A";
  bad[2].credential[10] = '.';
  bad[3].credential[0] = 'I';
  bad[4].device_id = uuid::UUID();
  bad[5].user_id = uuid::UUID();
  for (const Installation& installation : bad) {
    EXPECT_TRUE(store->SaveInstallation(ctx, installation).error().Is(kErrInvalid)) << installation.credential;
  }
  EXPECT_EQ(backend->calls, 0);
}

TEST_F(StoreTest, InstallationRoundTripAndCurrentDevice) {
  auto store = Open(LocalProfile::kDudorazed);
  EXPECT_TRUE(store->LoadInstallation(ctx).error().Is(kErrNotFound));
  EXPECT_TRUE(LoadInstallationForCurrentDevice(ctx, *store).error().Is(kErrNotFound));

  ASSERT_TRUE(store->SaveInstallation(ctx, ValidInstallationRecord()).ok());
  EXPECT_EQ(*store->LoadInstallation(ctx), ValidInstallationRecord());
  EXPECT_EQ(*LoadInstallationForCurrentDevice(ctx, *store), ValidInstallationRecord());

  // Another machine's id now: the stored installation is not this device's.
  ASSERT_TRUE(backend->inner.Write("Morvane/device-id", kUser).ok());
  EXPECT_TRUE(LoadInstallationForCurrentDevice(ctx, *store).error().Is(kErrInvalid));

  ASSERT_TRUE(store->DeleteInstallation(ctx).ok());
  EXPECT_TRUE(store->DeleteInstallation(ctx).ok());
  EXPECT_TRUE(store->LoadInstallation(ctx).error().Is(kErrNotFound));
  EXPECT_EQ(Blob("Morvane/device-id"), kUser);
}

TEST_F(StoreTest, NilInstallationIDIsStoredButNotCurrent) {
  auto store = Open(LocalProfile::kDudorazed);
  Installation installation = ValidInstallationRecord();
  installation.installation_id = uuid::UUID();
  ASSERT_TRUE(store->SaveInstallation(ctx, installation).ok());
  EXPECT_EQ(*store->LoadInstallation(ctx), installation);
  EXPECT_TRUE(LoadInstallationForCurrentDevice(ctx, *store).error().Is(kErrInvalid));
}

TEST_F(StoreTest, DamagedInstallationRecords) {
  auto store = Open(LocalProfile::kDudorazed);
  const std::string good = std::string(R"({"device_id":")") + kDevice + R"(","installation_id":")" + kInstallationID +
                           R"(","user_id":")" + kUser + R"(","credential":")" + kCredential + "\"";
  struct Case {
    std::string blob;
    bool valid;
  };
  const Case cases[] = {
      {good + "}", true},
      {good + R"(,"extra":[1,{"x":null}]})", true},        // undeclared keys are ignored
      {good + R"(,"credential":"ic_x"})", false},          // a repeated key
      {good + "} ", true},                                 // trailing white space
      {good + "}x", false},                                // trailing data
      {good, false},                                       // cut off
      {R"({"device_id":")" + std::string(kDevice) + R"(","user_id":")" + kUser + R"(","credential":")" +
           kCredential + R"("})",
       true},                                              // installation id absent: nil, still loadable
      {R"({"user_id":")" + std::string(kUser) + R"(","credential":")" + kCredential + R"("})", false},
      {R"({"device_id":"","user_id":")" + std::string(kUser) + R"(","credential":")" + kCredential + R"("})", false},
      {R"({"device_id":7})", false},
      {"[]", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(backend->inner.Write("Morvane/installation", c.blob).ok());
    auto loaded = store->LoadInstallation(ctx);
    EXPECT_EQ(loaded.ok(), c.valid) << c.blob;
    if (!c.valid) {
      EXPECT_TRUE(loaded.error().Is(kErrInvalid)) << c.blob;
    }
  }
}

TEST_F(StoreTest, PullOperationStoredBytes) {
  auto store = Open(LocalProfile::kCodex);
  auto secrets = AsOperationSecretStore(store);
  ASSERT_NE(secrets, nullptr);
  const std::string id = "op_" + std::string(22, 'Q');
  ASSERT_TRUE(secrets->SavePullOperation(ctx, Secret(id)).ok());
  EXPECT_EQ(Blob("Morvane/hosts/codex/pull-operation/" + id),
            R"({"operation_id":")" + id + R"(","raw_token":")" + kToken + R"(","workspace_identity":")" + kIdentity +
                R"(","expires_at":"2026-08-13T05:34:24.5Z"})");
  EXPECT_EQ(*secrets->LoadPullOperation(ctx, id), Secret(id));
  ASSERT_TRUE(secrets->DeletePullOperation(ctx, id).ok());
  EXPECT_TRUE(secrets->DeletePullOperation(ctx, id).ok());
  EXPECT_TRUE(secrets->LoadPullOperation(ctx, id).error().Is(kErrNotFound));
}

TEST_F(StoreTest, PullOperationShapes) {
  auto secrets = AsOperationSecretStore(Open(LocalProfile::kDudorazed));
  const std::string id = "op_" + std::string(22, 'a');
  std::vector<PullOperationSecret> bad(8, Secret(id));
  bad[0].operation_id = "op_" + std::string(21, 'a');
  bad[1].operation_id = "op_" + std::string(21, 'a') + ".";
  bad[2].workspace_identity = std::string(64, 'A');
  bad[3].workspace_identity = std::string(63, 'a');
  bad[4].expires_at = Time{};
  bad[5].raw_token = std::string(kToken).substr(0, 42);
  bad[6].raw_token = std::string(kToken).substr(0, 42) + "=";
  bad[7].operation_id = "OP_" + std::string(22, 'a');
  for (const auto& secret : bad) EXPECT_TRUE(secrets->SavePullOperation(ctx, secret).error().Is(kErrInvalid));
  // The unused low bits of the token's last character are not examined.
  PullOperationSecret loose = Secret(id);
  loose.raw_token.back() = '-';
  EXPECT_TRUE(secrets->SavePullOperation(ctx, loose).ok());

  for (const std::string& wrong : {"op_" + std::string(21, 'a'), std::string("op_") + std::string(23, 'a'), std::string()}) {
    EXPECT_TRUE(secrets->LoadPullOperation(ctx, wrong).error().Is(kErrInvalid));
    EXPECT_TRUE(secrets->DeletePullOperation(ctx, wrong).error().Is(kErrInvalid));
  }
  EXPECT_EQ(backend->calls, 1);
}

TEST_F(StoreTest, ListingIsSortedLimitedAndPerProfile) {
  auto dudorazed = AsOperationSecretStore(Open(LocalProfile::kDudorazed));
  auto codex = AsOperationSecretStore(Open(LocalProfile::kCodex));
  EXPECT_TRUE(dudorazed->ListPullOperations(ctx, 0).error().Is(kErrInvalid));
  EXPECT_TRUE(dudorazed->ListPullOperations(ctx, 101).error().Is(kErrInvalid));
  EXPECT_TRUE(dudorazed->ListPullOperations(ctx, 100)->empty());

  const std::string lower = "op_a" + std::string(21, 'x');
  const std::string upper = "op_Z" + std::string(21, 'x');
  const std::string digit = "op_0" + std::string(21, 'x');
  for (const auto& id : {lower, upper, digit}) ASSERT_TRUE(dudorazed->SavePullOperation(ctx, Secret(id)).ok());
  ASSERT_TRUE(codex->SavePullOperation(ctx, Secret("op_" + std::string(22, 'c'))).ok());
  ASSERT_TRUE(Open(LocalProfile::kDudorazed)->SaveInstallation(ctx, ValidInstallationRecord()).ok());

  auto ids = [](const std::vector<PullOperationSecret>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.operation_id);
    return out;
  };
  EXPECT_THAT(ids(*dudorazed->ListPullOperations(ctx, 100)), ElementsAre(digit, upper, lower));
  EXPECT_THAT(ids(*dudorazed->ListPullOperations(ctx, 2)), ElementsAre(digit, upper));
  EXPECT_THAT(ids(*codex->ListPullOperations(ctx, 100)), ElementsAre("op_" + std::string(22, 'c')));
  EXPECT_TRUE(codex->LoadPullOperation(ctx, lower).error().Is(kErrNotFound));
  EXPECT_TRUE(AsOperationSecretStore(Open(LocalProfile::kCodexTest))->ListPullOperations(ctx, 1)->empty());
}

TEST_F(StoreTest, OneDamagedPullRecordFailsLoadAndEveryListing) {
  auto secrets = AsOperationSecretStore(Open(LocalProfile::kDudorazed));
  const std::string id = "op_" + std::string(22, 'a');
  const std::string other = "op_" + std::string(22, 'b');
  ASSERT_TRUE(secrets->SavePullOperation(ctx, Secret(id)).ok());
  std::string moved = Blob("Morvane/pull-operation/" + id);
  ASSERT_TRUE(backend->inner.Write("Morvane/pull-operation/" + other, moved).ok());
  EXPECT_TRUE(secrets->LoadPullOperation(ctx, other).error().Is(kErrInvalid));
  EXPECT_TRUE(secrets->ListPullOperations(ctx, 100).error().Is(kErrInvalid));
  ASSERT_TRUE(secrets->DeletePullOperation(ctx, other).ok());
  EXPECT_EQ(secrets->ListPullOperations(ctx, 100)->size(), 1u);

  // A name matched only ignoring case is not under the store's exact prefix.
  ASSERT_TRUE(backend->inner.Write("morvane/pull-operation/" + other, moved).ok());
  EXPECT_TRUE(secrets->ListPullOperations(ctx, 100).error().Is(kErrInvalid));
  ASSERT_TRUE(backend->inner.Delete("morvane/pull-operation/" + other).ok());

  for (const char* blob : {"{}", "x", R"({"operation_id":1})"}) {
    ASSERT_TRUE(backend->inner.Write("Morvane/pull-operation/" + other, blob).ok());
    EXPECT_TRUE(secrets->ListPullOperations(ctx, 1).error().Is(kErrInvalid)) << blob;
  }
}

TEST_F(StoreTest, RemovingDamagedPullRecordsKeepsValidAndForeignOnes) {
  auto secrets = AsOperationSecretStore(Open(LocalProfile::kDudorazed));
  auto codex = AsOperationSecretStore(Open(LocalProfile::kCodex));
  const std::string valid = "op_" + std::string(22, 'a');
  const std::string damaged = "op_" + std::string(22, 'b');
  ASSERT_TRUE(secrets->SavePullOperation(ctx, Secret(valid)).ok());
  ASSERT_TRUE(backend->inner.Write("Morvane/pull-operation/" + damaged, "not json").ok());
  ASSERT_TRUE(backend->inner.Write("Morvane/hosts/codex/pull-operation/" + damaged, "not json").ok());

  ASSERT_TRUE(secrets->RemoveDamagedPullOperations(ctx).ok());
  auto listed = secrets->ListPullOperations(ctx, 100);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().operation_id, valid);
  // Another profile's namespace is that profile's business.
  EXPECT_TRUE(codex->ListPullOperations(ctx, 100).error().Is(kErrInvalid));
}

TEST_F(StoreTest, EndedContextIsReportedFirstAndNothingIsTouched) {
  auto store = Open(LocalProfile::kDudorazed);
  auto secrets = AsOperationSecretStore(store);
  base::Context ended = ctx.WithCancel();
  ended.Cancel();
  EXPECT_TRUE(store->DeviceID(ended).error().Is(base::kCanceled));
  EXPECT_TRUE(store->LoadInstallation(ended).error().Is(base::kCanceled));
  EXPECT_TRUE(store->SaveInstallation(ended, Installation{}).error().Is(base::kCanceled));
  EXPECT_TRUE(store->DeleteInstallation(ended).error().Is(base::kCanceled));
  EXPECT_TRUE(secrets->ListPullOperations(ended, 0).error().Is(base::kCanceled));
  EXPECT_TRUE(secrets->LoadPullOperation(ended, "").error().Is(base::kCanceled));
  EXPECT_TRUE(secrets->SavePullOperation(ended, {}).error().Is(base::kCanceled));
  EXPECT_TRUE(secrets->DeletePullOperation(ended, "").error().Is(base::kCanceled));
  EXPECT_EQ(backend->calls, 0);
}

TEST_F(StoreTest, BackendFailuresPassThrough) {
  class FailingBackend final : public Backend {
   public:
    base::Result<Credential> Read(std::string_view) override { return Fail(); }
    base::Status Write(std::string_view, std::string_view) override { return Fail(); }
    base::Status Delete(std::string_view) override { return Fail(); }
    base::Result<std::vector<Credential>> Enumerate(std::string_view) override { return Fail(); }
    base::Result<Credential> CreateIfAbsent(std::string_view, std::string_view) override { return Fail(); }
    static base::Error Fail() { return base::Error::New("keyring is locked"); }
  };
  auto store = *ForLocalProfile(LocalProfile::kDudorazed, std::make_shared<FailingBackend>());
  auto secrets = AsOperationSecretStore(store);
  for (const base::Status& status :
       {base::Status(store->DeviceID(ctx).error()), base::Status(store->LoadInstallation(ctx).error()),
        store->SaveInstallation(ctx, ValidInstallationRecord()), store->DeleteInstallation(ctx),
        base::Status(secrets->ListPullOperations(ctx, 1).error()),
        secrets->DeletePullOperation(ctx, "op_" + std::string(22, 'a'))}) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "keyring is locked");
    EXPECT_FALSE(status.error().Is(kErrNotFound) || status.error().Is(kErrInvalid));
  }
}

}  // namespace
}  // namespace credentialstore
