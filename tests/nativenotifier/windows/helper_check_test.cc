// The notifier check's Windows rules: who may change the notifier is told by its access list, the
// checked file is held against change until the client lets it go, so that the program started
// from its path is the one checked, and a junction on the way is refused like a link.
#include "nativenotifier/helper_check.h"

#include <gtest/gtest.h>

#include "nativenotifier/errors.h"
#include "nativenotifier/notifier_fixture.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "support/executable_image.h"
#include "support/temp_dir.h"
#include "support/windows/file_access.h"
#include "support/wine.h"

namespace nativenotifier {
namespace {

using testing::kDudoRazed;
using WindowsHelperCheckTest = support::TempDirTest;

TEST_F(WindowsHelperCheckTest, TheCheckedNotifierCanNeitherChangeNorGoUntilItIsLetGo) {
  const std::string path = Path("MorvaneNotifier.exe");
  support::WriteFile(path, support::ExecutableImage(support::Machine::kX64), 0700);
  {
    auto helper = ValidatePackagedWindowsHelper(kDudoRazed, path, false);
    ASSERT_TRUE(helper.ok());
    EXPECT_FALSE(platform::OpenRegularNoFollowForWrite(path).ok());
    EXPECT_FALSE(platform::Remove(path).ok());
    EXPECT_FALSE(platform::Rename(path, Path("elsewhere.exe")).ok());
  }
  EXPECT_TRUE(platform::OpenRegularNoFollowForWrite(path).ok());
}

// A notifier being written while it is checked may hold anything by the time it starts.
TEST_F(WindowsHelperCheckTest, RefusesANotifierSomeoneHoldsForWriting) {
  const std::string path = Path("MorvaneNotifier.exe");
  support::WriteFile(path, support::ExecutableImage(support::Machine::kX64), 0700);
  auto writer = platform::OpenRegularNoFollowForWrite(path);
  ASSERT_TRUE(writer.ok());
  EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).error().Is(kErrUnavailable));
  ASSERT_TRUE(writer->Close().ok());
  EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).ok());
}

TEST_F(WindowsHelperCheckTest, RefusesANotifierEveryoneMayChange) {
  const std::string path = Path("MorvaneNotifier.exe");
  support::WriteFile(path, support::ExecutableImage(support::Machine::kX64), 0700);
  ASSERT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).ok());
  ASSERT_TRUE(support::LetEveryoneChange(path));
  EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).error().Is(kErrUnavailable));
}

// A resolved path keeps a junction where a person put it; the notifier's path must pass through
// none, at its folder or further up.
TEST_F(WindowsHelperCheckTest, RefusesANotifierReachedThroughAJunction) {
  SKIP_UNDER_WINE("make a junction");
  support::WriteFile(Path("real\\bin\\MorvaneNotifier.exe"), support::ExecutableImage(support::Machine::kX64), 0700);
  support::MakeDir(Path("bin-junction"));
  ASSERT_TRUE(support::MakeJunction(Path("bin-junction"), Path("real\\bin")));
  support::MakeDir(Path("up"));
  ASSERT_TRUE(support::MakeJunction(Path("up"), Path("real")));
  for (const std::string& path : {Path("bin-junction\\MorvaneNotifier.exe"), Path("up\\bin\\MorvaneNotifier.exe")}) {
    EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).error().Is(kErrUnavailable)) << path;
  }
  EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, Path("real\\bin\\MorvaneNotifier.exe"), false).ok());
}

}  // namespace
}  // namespace nativenotifier
