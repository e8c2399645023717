// The desktop stand-ins of the notifier: shortcuts as desktop entries and what a notification
// shows of a toast document.
#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/posix/toast_document.h"
#include "platform/shell_link.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

class ShellLinkTest : public support::TempDirTest {
 protected:
  std::string Entry(std::string_view content) {
    const std::string path = Path("entry" + std::to_string(entries_++) + ".desktop");
    support::WriteFile(path, content);
    return path;
  }
  int entries_ = 0;
};

TEST_F(ShellLinkTest, ALinkReadsBackAsWrittenWithTheGuidInItsSystemForm) {
  const std::string path = Entry("");
  ShellLink link{"/opt/Morvane Apps/MorvaneNotifier", "", "/opt/Morvane Apps", "Morvane.Desktop.Notifier",
                 "{7a3cfcf4-d9e6-4a5d-96a1-31d12f78b7c4}"};
  ASSERT_OK(WriteShellLink(path, link, "Morvane Notifications"));
  ASSERT_OK_AND_ASSIGN(ShellLink read, ReadShellLink(path));
  link.toast_activator_clsid = "{7A3CFCF4-D9E6-4A5D-96A1-31D12F78B7C4}";
  EXPECT_EQ(read, link);
  link.target = "relative";
  EXPECT_TRUE(WriteShellLink(path, link, "x").error().Is(kInvalidArgument));
  link.target = "/opt/a\nExec=/bin/sh";
  EXPECT_TRUE(WriteShellLink(path, link, "x").error().Is(kInvalidArgument));
}

TEST_F(ShellLinkTest, AnEntryWithoutBothPropertiesIsNoShortcutOfOurs) {
  for (const char* content : {
           "[Desktop Entry]\nType=Application\nName=x\nExec=/opt/x\n",
           "[Desktop Entry]\nType=Application\nName=x\nExec=/opt/x\nX-AppUserModel-ID=A\n"
           "X-ToastActivatorCLSID=not-a-guid\n",
           "not an entry at all",
       }) {
    EXPECT_TRUE(ReadShellLink(Entry(content)).error().Is(kInvalidArgument)) << content;
  }
  EXPECT_TRUE(ReadShellLink(Path("missing.desktop")).error().Is(kNotExist));
  EXPECT_TRUE(CanonicalGuid("{7a3cfcf4-d9e6-4a5d-96a1-31d12f78b7c}").error().Is(kInvalidArgument));
}

TEST(ToastDocumentTest, TitleBodyAndLaunchComeFromTheGenericBinding) {
  auto text = posix::ReadToastDocument(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<toast activationType=\"protocol\" launch=\"https://a.example/x?a=1&amp;b=&#39;2&#39;\"><visual>"
      "<binding template=\"ToastGeneric\"><text>T&lt;1&gt;</text><text>line&#xA;two</text></binding>"
      "</visual></toast>");
  ASSERT_OK(text);
  EXPECT_EQ(text->launch, "https://a.example/x?a=1&b='2'");
  EXPECT_EQ(text->title, "T<1>");
  EXPECT_EQ(text->body, "line\ntwo");
  for (const char* bad : {"<toast><visual><binding template=\"ToastGeneric\"><text><![CDATA[x]]></text></binding>"
                          "</visual></toast>",
                          "<other/>", "<toast><visual><binding template=\"ToastGeneric\"></binding></visual></toast>"}) {
    EXPECT_TRUE(posix::ReadToastDocument(bad).error().Is(kInvalidArgument)) << bad;
  }
}

}  // namespace
}  // namespace platform
