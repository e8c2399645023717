// The state store's Windows rule of ownership: an entry whose security descriptor names another
// owner is refused, whatever it holds.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "nativenotifier/enabled_state_store.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/notifier_fixture.h"
#include "nativenotifier/state_file.h"
#include "platform/fs.h"
#include "platform/windows/wide_text.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace nativenotifier {
namespace {

using WindowsStateOwnerTest = support::TempDirTest;

// Gives the file to the Administrators group; false when the system refuses (it takes an
// elevated administrator).
bool GiveToAdministrators(const std::string& path) {
  PSID administrators = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-5-32-544", &administrators)) return false;
  std::wstring wide = platform::windows::Widen(path).value();
  const bool given = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, administrators,
                                             nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  ::LocalFree(administrators);
  return given;
}

TEST_F(WindowsStateOwnerTest, RefusesAStateFileOfAnotherOwner) {
  SKIP_UNDER_WINE("give a file another owner");
  const std::string app = Path("app");
  ASSERT_TRUE(platform::EnsureDirectory(app + "\\native-notifier", 0700).ok());
  auto store = NewWindowsEnabledStateStoreForProfile(testing::kDudoRazed, app).value();
  State state;
  state.platform_identity = "Morvane.Desktop.Notifier";
  state.helper_release = "1.0.0-a";
  state.helper_sha256 = std::string(64, 'a');
  testing::WriteTestFile(store.path(), EncodeState(state));
  ASSERT_TRUE(store.Load("Morvane.Desktop.Notifier").ok());
  if (!GiveToAdministrators(store.path())) GTEST_SKIP() << "giving a file to the Administrators group needs elevation";
  EXPECT_TRUE(store.Load("Morvane.Desktop.Notifier").error().Is(kErrInvalidState));
}

}  // namespace
}  // namespace nativenotifier
