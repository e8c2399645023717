// The Windows back end's rules for who may reach and change what: the notifier pipe's access list,
// a file's owner and access list as status queries report them, a file held against change until
// the program it holds has started, and the publisher signature check.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/executable.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/windows/peer_process.h"
#include "platform/windows/security.h"
#include "platform/windows/wide_text.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/windows/file_access.h"
#include "uuid/uuid.h"

namespace platform {
namespace {

using WindowsSecurityTest = support::TempDirTest;

std::wstring Wide(const std::string& text) { return windows::Widen(text).value(); }

// The access list of a security descriptor, in SDDL.
std::string AccessListText(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
    return "";
  }
  std::string result = windows::Narrow(text);
  ::LocalFree(text);
  return result;
}

TEST(WindowsPipe, OnlyTheSystemAndTheUserMayOpenIt) {
  const std::string name = std::string(kPipeNamePrefix) + "platform-test-" + uuid::NewV4().value().String();
  ASSERT_OK_AND_ASSIGN(PipeServer server, PipeServer::Create(name));
  // The server's end is kept until the test ends: a pipe whose server end went is no longer
  // connected, and its client can read nothing of it, its descriptor included.
  std::optional<decltype(server.Accept())> accepted;
  std::thread accept([&] { accepted.emplace(server.Accept()); });
  // Opening it with the right to read its descriptor takes the one instance, as a client does.
  HANDLE client = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 200 && client == INVALID_HANDLE_VALUE; ++attempt) {
    client = ::CreateFileW(Wide(name).c_str(), GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  accept.join();
  ASSERT_TRUE(accepted->ok());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Windows maps the generic right to the file rights when it makes the pipe; Wine keeps it.
  const std::string list = AccessListText(descriptor);
  EXPECT_TRUE(list == "D:P(A;;FA;;;SY)(A;;FA;;;" + CurrentUserId() + ")" ||
              list == "D:P(A;;GA;;;SY)(A;;GA;;;" + CurrentUserId() + ")")
      << list;
  ::LocalFree(descriptor);
  ::CloseHandle(client);
}

// The access list of an open handle, in SDDL.
std::string AccessListOf(HANDLE handle) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return "";
  }
  std::string list = AccessListText(descriptor);
  ::LocalFree(descriptor);
  return list;
}

// A pipe whose descriptor is `sddl`, open with the rights to read and set it. Windows and Wine keep
// a pipe's descriptor as given, where Wine makes up a file's from its Unix mode.
HANDLE PipeWithDescriptor(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::string name = std::string(kPipeNamePrefix) + "owner-only-" + uuid::NewV4().value().String();
  HANDLE pipe = ::CreateNamedPipeW(Wide(name).c_str(), PIPE_ACCESS_DUPLEX | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                   PIPE_TYPE_BYTE, 1, 16, 16, 0, &attributes);
  ::LocalFree(descriptor);
  return pipe;
}

// Only a list of exactly the user and the system, each with every file right and neither inherited,
// is owner-only; making an entry private sets the protected list over any other, and leaves that
// one as it is.
TEST(WindowsOwnerOnly, OnlyTheUserAndTheSystemWithEveryRightCountAndMakingPrivateProtectsTheList) {
  const std::string user = CurrentUserId();
  const std::string owner = "O:" + user;
  struct Case {
    const char* name;
    std::string dacl;
    bool owner_only;
  } cases[] = {
      {"private", "D:P(A;;FA;;;" + user + ")(A;;FA;;;SY)", true},
      {"private, system first", "D:P(A;;FA;;;SY)(A;;FA;;;" + user + ")", true},
      {"private, handed down", "D:P(A;OICI;FA;;;" + user + ")(A;OICI;FA;;;SY)", true},
      {"no system", "D:P(A;;FA;;;" + user + ")", false},
      {"administrators too", "D:P(A;;FA;;;" + user + ")(A;;FA;;;SY)(A;;FA;;;BA)", false},
      {"inherited", "D:AI(A;ID;FA;;;" + user + ")(A;ID;FA;;;SY)(A;ID;FA;;;BA)", false},
      {"handed down by a private folder", "D:AI(A;ID;FA;;;" + user + ")(A;ID;FA;;;SY)", false},
      // Nothing has flowed in yet; setting the mode protects it.
      {"not protected", "D:(A;;FA;;;" + user + ")(A;;FA;;;SY)", true},
      {"user may only read", "D:P(A;;FR;;;" + user + ")(A;;FA;;;SY)", false},
      {"empty", "D:P", false},
      {"everyone may read", "D:P(A;;FA;;;" + user + ")(A;;FA;;;SY)(A;;FR;;;WD)", false},
      {"system twice", "D:P(A;;FA;;;SY)(A;;FA;;;SY)", false},
      {"a denial", "D:P(D;;FW;;;WD)(A;;FA;;;" + user + ")", false},
  };
  const std::string private_file = "D:P(A;;FA;;;" + user + ")(A;;FA;;;SY)";
  const std::string private_directory = "D:P(A;OICI;FA;;;" + user + ")(A;OICI;FA;;;SY)";
  for (const Case& c : cases) {
    for (bool directory : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (directory ? ", as a directory" : ", as a file"));
      HANDLE pipe = PipeWithDescriptor(owner + c.dacl);
      ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
      ASSERT_OK_AND_ASSIGN(windows::EntryAccess before, windows::AccessOfHandle(pipe, c.name));
      EXPECT_EQ(before.owner_only, c.owner_only) << AccessListOf(pipe);
      EXPECT_OK(windows::ApplyMode(pipe, c.name, directory ? 0700 : 0600, directory));
      const std::string after = AccessListOf(pipe);
      const bool already = after == c.dacl;
      if (!already) {
        EXPECT_EQ(after, directory ? private_directory : private_file);
      }
      ASSERT_OK_AND_ASSIGN(windows::EntryAccess applied, windows::AccessOfHandle(pipe, c.name));
      EXPECT_TRUE(applied.owner_only) << after;
      ::CloseHandle(pipe);
    }
  }
}

TEST_F(WindowsSecurityTest, StatusQueriesTellTheOwnerAndWhoElseMayChangeAFile) {
  support::WriteFile(Path("mine"), "x");
  ASSERT_OK_AND_ASSIGN(FileInfo mine, Lstat(Path("mine")));
  EXPECT_TRUE(OwnedByCurrentUser(mine));
  EXPECT_TRUE(WritableOnlyByUserOrSystem(mine));
  EXPECT_EQ(NotUsersOwn(mine), "");
  support::MakeDir(Path("dir"));
  ASSERT_OK_AND_ASSIGN(FileInfo dir, Lstat(Path("dir")));
  EXPECT_TRUE(OwnedByCurrentUser(dir));

  support::WriteFile(Path("open"), "x");
  ASSERT_TRUE(support::LetEveryoneChange(Path("open")));
  ASSERT_OK_AND_ASSIGN(FileInfo open, Lstat(Path("open")));
  EXPECT_FALSE(WritableOnlyByUserOrSystem(open));
  EXPECT_EQ(NotUsersOwn(open), "has an access list that lets other users change it");
  ASSERT_OK_AND_ASSIGN(FileInfo followed, Stat(Path("open")));
  EXPECT_FALSE(WritableOnlyByUserOrSystem(followed));
}

TEST_F(WindowsSecurityTest, ASealedFileCannotChangeUntilItIsClosed) {
  support::WriteFile(Path("f"), "checked bytes");
  ASSERT_OK_AND_ASSIGN(File opened, OpenRegularNoFollow(Path("f")));
  ASSERT_OK(opened.Seek(8));
  {
    ASSERT_OK_AND_ASSIGN(File sealed, SealedCopy(opened, 64));
    ASSERT_OK_AND_ASSIGN(std::string rest, sealed.ReadAll(64));
    EXPECT_EQ(rest, "bytes");
    EXPECT_FALSE(OpenRegularNoFollowForWrite(Path("f")).ok());
    EXPECT_FALSE(Remove(Path("f")).ok());
    EXPECT_FALSE(Rename(Path("f"), Path("g")).ok());
    EXPECT_EQ(support::ReadFile(Path("f")), "checked bytes");
  }
  EXPECT_TRUE(SealedCopy(opened, 4).error().Is(kTooLarge));
  // A file someone holds for writing may change under a reader: it is not sealed.
  ASSERT_OK_AND_ASSIGN(File writer, OpenRegularNoFollowForWrite(Path("f")));
  EXPECT_TRUE(SealedCopy(opened, 64).error().Is(kChanged));
  ASSERT_OK(writer.Close());
  ASSERT_OK(Rename(Path("f"), Path("g")));
}

// A program given by its sealed file starts while the seal holds it against every change.
TEST_F(WindowsSecurityTest, AProgramStartsFromItsSealedFile) {
  ASSERT_OK_AND_ASSIGN(std::string self, ExecutablePath());
  ASSERT_OK_AND_ASSIGN(File image, OpenRegularNoFollow(self));
  ASSERT_OK_AND_ASSIGN(File sealed, SealedCopy(image, 1ull << 30));
  SpawnOptions options;
  options.program = self;
  options.program_file = &sealed;
  options.argv = {self, "--gtest_filter=NoSuchTest"};
  ASSERT_OK_AND_ASSIGN(Child child, Spawn(options));
  ASSERT_OK_AND_ASSIGN(ExitStatus status, child.Wait());
  EXPECT_EQ(status.code, 0);

}

// No test program carries a signature: each is refused as any unsigned file is.
TEST(WindowsSignature, AnUnsignedProgramIsNotTrusted) {
  ASSERT_OK_AND_ASSIGN(std::string self, ExecutablePath());
  EXPECT_TRUE(VerifyExecutableSignature(self).error().Is(kUnavailable));
  EXPECT_FALSE(VerifyExecutableSignature(self + ".missing").ok());
}

// Whose the client of a loopback connection is, from what was learnt of the process the TCP table
// names for it. A process the person's token may not open for a limited query is never the
// person's: that right is the process's own user's. (Wine's table names no process, so the real
// lookup is unknown there; the decision is the same on every system.)
TEST(WindowsPeerOwner, AProcessThePersonMayNotOpenIsAnotherAccounts) {
  constexpr DWORD kSelf = 40;
  const char* const person = "S-1-5-21-1-2-3-1001";
  const struct {
    const char* what;
    DWORD id;
    bool denied;
    const char* user;  // none: its token was not read
    const char* self_user;
    PeerOwner want;
  } cases[] = {
      {"no process named", 0, false, nullptr, person, PeerOwner::kUnknown},
      {"no process named, open refused", 0, true, nullptr, person, PeerOwner::kUnknown},
      {"this process", kSelf, false, nullptr, person, PeerOwner::kCurrentUser},
      {"open refused", 7, true, nullptr, person, PeerOwner::kOtherUser},
      {"the person's", 7, false, person, person, PeerOwner::kCurrentUser},
      {"another user's", 7, false, "S-1-5-21-1-2-3-1002", person, PeerOwner::kOtherUser},
      {"the system's", 7, false, "S-1-5-18", person, PeerOwner::kOtherUser},
      {"opened, its token unread", 7, false, nullptr, person, PeerOwner::kUnknown},
      {"the person unknown", 7, false, person, "", PeerOwner::kUnknown},
  };
  for (const auto& c : cases) {
    windows::PeerProcess peer;
    peer.id = c.id;
    peer.denied = c.denied;
    if (c.user != nullptr) peer.user = c.user;
    EXPECT_EQ(windows::OwnerOfPeerProcess(peer, kSelf, c.self_user), c.want) << c.what;
  }
}

}  // namespace
}  // namespace platform
