// The Windows desktop of the notifier: the process's application id, the Start-menu shell link
// with its two properties, and the toast platform. Wine has the shell link object but keeps none
// of its properties and has no toast platform; there these tests show the failure the notifier
// then meets, and the rest stays for a run on Windows itself.
#include <windows.h>
#include <objidl.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/app_identity.h"
#include "platform/error.h"
#include "platform/shell_link.h"
#include "platform/toast.h"
#include "platform/wine.h"
#include "platform/windows/wide_text.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace platform {
namespace {

using WindowsShellLinkTest = support::TempDirTest;

struct Command {
  std::string target;
  std::string arguments;
  std::string working_directory;
};

// What a .lnk file starts, read with the shell link object directly: a reading apart from the
// back end's own.
Command CommandOf(const std::string& path) {
  Command command;
  EXPECT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(windows::Widen(path)->c_str(), STGM_READ))) {
    wchar_t text[MAX_PATH] = {};
    if (SUCCEEDED(link->GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH))) command.target = windows::Narrow(text);
    if (SUCCEEDED(link->GetArguments(text, MAX_PATH))) command.arguments = windows::Narrow(text);
    if (SUCCEEDED(link->GetWorkingDirectory(text, MAX_PATH))) command.working_directory = windows::Narrow(text);
  }
  if (file != nullptr) file->Release();
  if (link != nullptr) link->Release();
  ::CoUninitialize();
  return command;
}

TEST_F(WindowsShellLinkTest, ALinkIsWrittenThroughTheShellAndReadsBackWithItsProperties) {
  const std::string path = Path("Morvane Notifications.lnk");
  support::WriteFile(path, "");
  ShellLink link{R"(C:\Program Files\Morvane Apps\MorvaneNotifier.exe)", "", R"(C:\Program Files\Morvane Apps)",
                 "Morvane.Desktop.Notifier", "{7a3cfcf4-d9e6-4a5d-96a1-31d12f78b7c4}"};
  ASSERT_OK(WriteShellLink(path, link, "Morvane Notifications"));
  Command command = CommandOf(path);
  EXPECT_EQ(command.target, link.target);
  EXPECT_EQ(command.arguments, "");
  EXPECT_EQ(command.working_directory, link.working_directory);

  auto read = ReadShellLink(path);
  if (WineVersion()) {
    // Wine keeps neither property: the link is no shortcut of ours.
    EXPECT_TRUE(read.error().Is(kInvalidArgument));
  }
  SKIP_UNDER_WINE("store a shortcut's application id and toast activator");
  ASSERT_OK(read);
  link.toast_activator_clsid = "{7A3CFCF4-D9E6-4A5D-96A1-31D12F78B7C4}";
  EXPECT_EQ(*read, link);
}

TEST_F(WindowsShellLinkTest, WhatIsNoShortcutIsRefused) {
  support::WriteFile(Path("plain.lnk"), "not a shell link");
  EXPECT_TRUE(ReadShellLink(Path("plain.lnk")).error().Is(kInvalidArgument));
  EXPECT_TRUE(ReadShellLink(Path("missing.lnk")).error().Is(kNotExist));
  ShellLink link{"relative.exe", "", "", "A", "{7A3CFCF4-D9E6-4A5D-96A1-31D12F78B7C4}"};
  EXPECT_TRUE(WriteShellLink(Path("plain.lnk"), link, "x").error().Is(kInvalidArgument));
  link.target = R"(C:\a.exe)";
  link.toast_activator_clsid = "not a guid";
  EXPECT_TRUE(WriteShellLink(Path("plain.lnk"), link, "x").error().Is(kInvalidArgument));
  EXPECT_EQ(support::ReadFile(Path("plain.lnk")), "not a shell link");
}

TEST(WindowsAppIdentity, TheProcessKeepsTheIdItWasGiven) {
  EXPECT_TRUE(SetProcessAppUserModelId("").error().Is(kInvalidArgument));
  ASSERT_OK(SetProcessAppUserModelId("Morvane.Platform.Test"));
  auto id = ProcessAppUserModelId();
  if (WineVersion()) {
    EXPECT_FALSE(id.ok());
  }
  SKIP_UNDER_WINE("read back the process's application id");
  ASSERT_OK(id);
  EXPECT_EQ(*id, "Morvane.Platform.Test");
}

// Wine has no toast platform: every toast operation fails, as it does on a Windows whose
// platform cannot be reached, and the notifier answers with its own failure codes.
TEST(WindowsToast, WithoutAToastPlatformEveryOperationFails) {
  if (!WineVersion()) GTEST_SKIP() << "Windows itself has the toast platform";
  const std::string app_id = "Morvane.Platform.Test";
  EXPECT_TRUE(ToastSettingOf(app_id).error().Is(kUnavailable));
  ToastRequest request{app_id, "0123456789abcdef", "morvane",
                       "<toast><visual><binding template=\"ToastGeneric\"><text>t</text></binding></visual></toast>",
                       {}};
  EXPECT_TRUE(ShowToast(request).error().Is(kUnavailable));
  EXPECT_TRUE(ToastHistoryContains(app_id, request.tag, request.group).error().Is(kUnavailable));
  EXPECT_TRUE(RemoveToastGroup(app_id, request.group).error().Is(kUnavailable));
}

}  // namespace
}  // namespace platform
