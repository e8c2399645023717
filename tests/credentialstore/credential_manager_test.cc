// The Credential Manager backend against the system's own store. That store is the user's, shared
// by every program, so the checks run only in a namespace of their own, which ctest gives each
// test process (cmake/gtest_suites.cmake); elsewhere they are skipped.
#include "credentialstore/credential_manager_backend.h"

#include <gtest/gtest.h>

#include "credentialstore/backend_conformance.h"
#include "credentialstore/errors.h"
#include "credentialstore/store.h"
#include "credentialstore/system_backend.h"
#include "platform/credential_manager.h"
#include "platform/env.h"
#include "platform/error.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace credentialstore {
namespace {

class CredentialManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::HasCredentialManager()) GTEST_SKIP() << "this system has no Credential Manager";
    if (!platform::Getenv("MORVANE_TEST_CREDENTIAL_NAMESPACE")) {
      GTEST_SKIP() << "runs only in a credential namespace of its own (MORVANE_TEST_CREDENTIAL_NAMESPACE)";
    }
    ASSERT_FALSE(scratch_.path().empty());
  }

  support::TempDir scratch_;
  CredentialManagerBackend backend_{scratch_.path() + "/.lock"};
};

TEST_F(CredentialManagerTest, Conformance) {
  testing::CheckBackendConformance(backend_, platform::kMaxCredentialBlobBytes);
}

// Wine keeps a blob of any size; a record Windows would refuse is refused here first, whichever
// way it is written.
TEST_F(CredentialManagerTest, BlobsOverTheSystemLimitAreRefused) {
  for (std::size_t size : {platform::kMaxCredentialBlobBytes + 1, kMaxBlobBytes}) {
    const std::string blob(size, 'b');
    EXPECT_TRUE(backend_.Write("Morvane/installation", blob).error().Is(kErrInvalid)) << size;
    auto created = backend_.CreateIfAbsent("Morvane/device-id", blob);
    ASSERT_FALSE(created.ok()) << size;
    EXPECT_TRUE(created.error().Is(kErrInvalid)) << size;
    EXPECT_TRUE(platform::WriteCredential("Morvane/installation", blob, "Morvane").error().Is(
        platform::kInvalidArgument))
        << size;
  }
  EXPECT_TRUE(backend_.Enumerate("")->empty());
}

// A credential another program left under a record's name without a record's shape is listed as
// damaged, read as invalid, and removable.
TEST_F(CredentialManagerTest, DamagedCredentialsAreListedAndRemovable) {
  ASSERT_OK(platform::WriteCredential("Morvane/pull-operation/op_empty", "", "Morvane"));
  ASSERT_OK(backend_.Write("Morvane/pull-operation/op_kept", "{}"));
  EXPECT_TRUE(backend_.Read("MORVANE/pull-operation/op_empty").error().Is(kErrInvalid));
  auto listed = backend_.Enumerate("Morvane/pull-operation/");
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const Credential& record : *listed) {
    EXPECT_EQ(record.damaged, record.target == "Morvane/pull-operation/op_empty") << record.target;
    EXPECT_OK(backend_.Delete(record.target));
  }
  EXPECT_TRUE(backend_.Enumerate("")->empty());
}

// Where the system has a Credential Manager the store keeps its records there under their own
// names, one device id for every process, and records no choice.
TEST_F(CredentialManagerTest, IsTheSystemBackend) {
  auto system = OpenSystemBackend({.state_directory = scratch_.path()});
  ASSERT_OK(system);
  EXPECT_EQ(system->kind, BackendKind::kCredentialManager);
  auto store = ForLocalProfile(LocalProfile::kCodex, system->backend);
  ASSERT_OK(store);
  const base::Context ctx = base::Context::Background();
  auto id = (*store)->DeviceID(ctx);
  ASSERT_OK(id);
  auto again = (*ForLocalProfile(LocalProfile::kCodex, SystemBackendOnDemand({.state_directory = scratch_.path()})))
                   ->DeviceID(ctx);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *id);
  auto stored = platform::ReadCredential("Morvane/hosts/codex/device-id");
  ASSERT_OK(stored);
  EXPECT_EQ(stored->blob, id->String());
  EXPECT_OK(platform::DeleteCredential("Morvane/hosts/codex/device-id"));
  EXPECT_TRUE(backend_.Enumerate("")->empty());
}

}  // namespace
}  // namespace credentialstore
