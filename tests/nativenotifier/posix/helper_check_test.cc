// The notifier check's POSIX rules: who may change the notifier is told by its owner and mode.
#include "nativenotifier/helper_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "nativenotifier/errors.h"
#include "nativenotifier/notifier_fixture.h"
#include "platform/fs.h"
#include "support/executable_image.h"
#include "support/temp_dir.h"

namespace nativenotifier {
namespace {

using PosixHelperCheckTest = support::TempDirTest;

// A notifier that anyone but the user (or the system) could change is refused, whatever it holds.
TEST_F(PosixHelperCheckTest, RefusesANotifierSomeoneElseCouldChange) {
  const std::string path = Path("MorvaneNotifier");
  support::WriteFile(path, support::ExecutableImage(support::Machine::kX64), 0700);
  for (platform::Mode mode : {0720u, 0702u, 0777u, 0622u}) {
    ASSERT_TRUE(platform::Chmod(path, mode).ok());
    EXPECT_TRUE(ValidatePackagedWindowsHelper(testing::kDudoRazed, path, false).error().Is(kErrUnavailable)) << mode;
  }
  for (platform::Mode mode : {0700u, 0755u, 0500u}) {
    ASSERT_TRUE(platform::Chmod(path, mode).ok());
    EXPECT_TRUE(ValidatePackagedWindowsHelper(testing::kDudoRazed, path, false).ok()) << mode;
  }
  // Only the system's administrator can give a file to another user.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  EXPECT_TRUE(ValidatePackagedWindowsHelper(testing::kDudoRazed, path, false).error().Is(kErrUnavailable));
}

}  // namespace
}  // namespace nativenotifier
