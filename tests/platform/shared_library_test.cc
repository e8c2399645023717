// Loading a library the program needs only on some paths, by the absolute path fixed at build.
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using SharedLibraryTest = support::TempDirTest;

// Loads a real library and looks up functions in it, then checks which error each unusable path
// gives. Both tests tell a malformed request from something that is not there by the error's
// sentinel.
TEST_F(SharedLibraryTest, LoadsTheSystemLibraryAndFindsItsFunctions) {
  ASSERT_OK_AND_ASSIGN(SharedLibrary library, SharedLibrary::Load(MORVANE_LIBSECRET_PATH));
  // Starts null so that the check after Resolve shows the pointer was filled in.
  void (*unref)(void*) = nullptr;
  ASSERT_OK(library.Resolve("secret_value_unref", unref));
  EXPECT_NE(unref, nullptr);
  auto missing = library.Function("secret_no_such_function");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kUnavailable));
  EXPECT_NE(missing.error().message().find("secret_no_such_function"), std::string::npos);
}

TEST_F(SharedLibraryTest, RefusesWhatIsNotALoadableLibraryAtAnAbsolutePath) {
  support::WriteFile(Path("libfake.so.1"), "not a library");
  struct Case {
    std::string path;
    const base::Sentinel& error;
  };
  // A slash is not enough: lib/libfake.so.1 is still relative, so it gives kInvalidArgument, while
  // an absolute path gives kUnavailable whether its file is absent or holds plain text.
  const Case cases[] = {
      {"libsecret-1.so.0", kInvalidArgument},  // a bare name would be searched for
      {"lib/libfake.so.1", kInvalidArgument},
      {Path("libmissing.so.1"), kUnavailable},
      {Path("libfake.so.1"), kUnavailable},
  };
  for (const Case& c : cases) {
    auto loaded = SharedLibrary::Load(c.path);
    ASSERT_FALSE(loaded.ok()) << c.path;
    EXPECT_TRUE(loaded.error().Is(c.error)) << c.path << ": " << loaded.error().message();
  }
}

}  // namespace
}  // namespace platform
