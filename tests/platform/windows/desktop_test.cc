// The Windows back end's desktop queries and standard input: known folders from the shell, no
// packages for a family nobody installed, and a read of standard input that an ended context ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/context.h"
#include "platform/browser.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/installed_apps.h"
#include "platform/path_policy.h"
#include "platform/stdio.h"
#include "support/status.h"

namespace platform {
namespace {

// The shell runs a program or opens a document named by the same string it opens a URL by: only
// an http(s) URL reaches it. A cancelled context stops a good one just before the shell.
TEST(Browser, OnlyAWebUrlIsHandedToTheShell) {
  const base::Context live = base::Context::Background();
  for (const char* refused : {"", "-https://h/", "C:\\Windows\\System32\\cmd.exe", "cmd.exe", "file:///C:/x.txt",
                              "mailto:a@b.example", "https://h/\r\nx"}) {
    auto status = OpenUrlInBrowser(live, refused);
    ASSERT_FALSE(status.ok()) << refused;
    EXPECT_TRUE(status.error().Is(kInvalidArgument)) << refused << ": " << status.error().message();
  }
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  for (const char* url : {"https://morvane.example.com/", "HTTP://127.0.0.1:8080/"}) {
    auto status = OpenUrlInBrowser(cancelled, url);
    ASSERT_FALSE(status.ok()) << url;
    EXPECT_TRUE(status.error().Is(base::kCanceled)) << url;
  }
}

TEST(KnownFolders, AreAbsoluteAndAnUnknownPackageFamilyHasNoPackages) {
  for (KnownFolder folder : {KnownFolder::kProgramFiles, KnownFolder::kUserProgramFiles, KnownFolder::kLocalAppData}) {
    auto path = KnownFolderPath(folder);
    ASSERT_OK(path) << static_cast<int>(folder);
    EXPECT_TRUE(WindowsPolicy().IsAbsolute(*path)) << *path;
  }
  EXPECT_TRUE(PackageFullNames("Morvane.NoSuchFamily_0000000000000").error().Is(kUnavailable));
  EXPECT_TRUE(PackagePath("Morvane.NoSuchFamily_1.0.0.0_x64__0000000000000").error().Is(kUnavailable));
}

// Standard input on a pipe of the test's own for the duration of a test.
class StdinPipe {
 public:
  StdinPipe() {
    HANDLE read = nullptr;
    EXPECT_TRUE(::CreatePipe(&read, &write_, nullptr, 0));
    read_ = read;
    saved_ = ::GetStdHandle(STD_INPUT_HANDLE);
    ::SetStdHandle(STD_INPUT_HANDLE, read_);
  }
  ~StdinPipe() {
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    ::CloseHandle(read_);
    if (write_ != nullptr) ::CloseHandle(write_);
  }
  void Write(const std::string& text) {
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(write_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  }
  void CloseWrite() { ::CloseHandle(std::exchange(write_, nullptr)); }

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  HANDLE saved_ = nullptr;
};

TEST(ReadStdin, AnEndedContextEndsAWaitingReadAndNothingIsReadAhead) {
  StdinPipe input;
  char buffer[16];
  base::Context ctx = base::Context::Background().WithCancel();
  auto waiting = std::async(std::launch::async, [&] { return ReadStdin(ctx, buffer); });
  ctx.Cancel();
  EXPECT_TRUE(waiting.get().error().Is(base::kCanceled));
  EXPECT_TRUE(ReadStdin(ctx, buffer).error().Is(base::kCanceled));

  input.Write("line\n");
  char small[2];
  ASSERT_OK_AND_ASSIGN(std::size_t n, ReadStdin(base::Context::Background(), small));
  EXPECT_EQ(std::string(small, n), "li");
  ASSERT_OK_AND_ASSIGN(n, ReadStdin(base::Context::Background(), buffer));
  EXPECT_EQ(std::string(buffer, n), "ne\n");
  input.CloseWrite();
  EXPECT_EQ(ReadStdin(base::Context::Background(), buffer).value(), 0u);
}

}  // namespace
}  // namespace platform
