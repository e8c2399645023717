// The state store's POSIX rule of ownership: an entry of another user is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include "nativenotifier/enabled_state_store.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/notifier_fixture.h"
#include "nativenotifier/state_file.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace nativenotifier {
namespace {

using PosixStateOwnerTest = support::TempDirTest;

TEST_F(PosixStateOwnerTest, RefusesAStateFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string app = Path("app");
  ASSERT_TRUE(platform::EnsureDirectory(app + "/native-notifier", 0700).ok());
  auto store = NewWindowsEnabledStateStoreForProfile(testing::kDudoRazed, app).value();
  State state;
  state.platform_identity = "Morvane.Desktop.Notifier";
  state.helper_release = "1.0.0-a";
  state.helper_sha256 = std::string(64, 'a');
  testing::WriteTestFile(store.path(), EncodeState(state));
  ASSERT_TRUE(store.Load("Morvane.Desktop.Notifier").ok());
  ASSERT_EQ(::chown(store.path().c_str(), 4242, 4242), 0);
  EXPECT_TRUE(store.Load("Morvane.Desktop.Notifier").error().Is(kErrInvalidState));
}

}  // namespace
}  // namespace nativenotifier
