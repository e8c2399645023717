// The Credential Manager's records in the form other programs reading the user's store expect.
#include "platform/credential_manager.h"

#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/windows/wide_text.h"
#include "support/status.h"

namespace platform {
namespace {

// A generic credential kept on this machine under the user name given, with no comment,
// attributes or alias, its name and blob as given (a name outside the code page too); found
// again under a name of another case, and gone after one delete.
TEST(WindowsCredentialManager, RecordsAreGenericCredentialsKeptOnThisMachine) {
  // The runner's namespace keeps the user's own records out of reach (cmake/wine-run.sh).
  auto space = Getenv("MORVANE_TEST_CREDENTIAL_NAMESPACE");
  if (!space) GTEST_SKIP() << "runs only in a credential namespace of its own (MORVANE_TEST_CREDENTIAL_NAMESPACE)";
  const std::string target = "Morvane/hosts/\xc3\xa9t\xc3\xa9/device-id";
  const std::string blob("\x00\xff id", 5);
  ASSERT_OK(WriteCredential(target, blob, "Morvane"));

  const std::wstring stored_name = *windows::Widen(*space + target);
  PCREDENTIALW raw = nullptr;
  ASSERT_TRUE(::CredReadW(stored_name.c_str(), CRED_TYPE_GENERIC, 0, &raw)) << ::GetLastError();
  EXPECT_EQ(raw->Type, DWORD{CRED_TYPE_GENERIC});
  EXPECT_EQ(raw->Persist, DWORD{CRED_PERSIST_LOCAL_MACHINE});
  EXPECT_EQ(raw->Flags, DWORD{0});
  EXPECT_EQ(std::wstring(raw->TargetName), stored_name);
  EXPECT_EQ(std::wstring(raw->UserName), L"Morvane");
  EXPECT_TRUE(raw->Comment == nullptr || *raw->Comment == L'\0');
  EXPECT_EQ(raw->AttributeCount, DWORD{0});
  EXPECT_TRUE(raw->TargetAlias == nullptr || *raw->TargetAlias == L'\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->CredentialBlob), raw->CredentialBlobSize), blob);
  ::CredFree(raw);

  ASSERT_OK_AND_ASSIGN(GenericCredential read, ReadCredential("MORVANE/HOSTS/\xc3\xa9t\xc3\xa9/DEVICE-ID"));
  EXPECT_EQ(read.target, target);
  EXPECT_EQ(read.blob, blob);
  ASSERT_OK_AND_ASSIGN(std::vector<GenericCredential> listed, EnumerateCredentials("morvane/hosts/"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].target, target);

  EXPECT_OK(DeleteCredential(target));
  EXPECT_TRUE(DeleteCredential(target).error().Is(kNotExist));
  EXPECT_TRUE(ReadCredential(target).error().Is(kNotExist));
  ASSERT_OK_AND_ASSIGN(listed, EnumerateCredentials(""));
  EXPECT_TRUE(listed.empty());
}

}  // namespace
}  // namespace platform
