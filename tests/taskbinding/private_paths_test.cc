// The store's rules for its private directories and the files it replaces.
#include "taskbinding/private_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wine.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "taskbinding/errors.h"

namespace taskbinding {
namespace {

// Every test gets its own temporary directory holding one plain directory and one plain file, so
// what a test creates or replaces is not seen by the others. Path gives names inside it; cases
// that need a relative or empty path pass the bare string instead.
class PrivatePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::MakeDir(Path("dir"));
    support::WriteFile(Path("file"), "x");
  }
  std::string Path(std::string_view relative) const { return dir_.Join(relative); }
  support::TempDir dir_;
};

TEST_F(PrivatePathsTest, EnsurePrivateDirectoryCreatesOwnerOnlyDirectories) {
  ASSERT_TRUE(ensurePrivateDirectory(Path("a/b")).ok());
  // The missing parent is created along with the last directory, and both must have mode 0700, not
  // just the one asked for.
  for (std::string_view made : {"a", "a/b"}) {
    auto info = platform::Lstat(Path(made));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->mode, 0700u) << made;
  }
  EXPECT_TRUE(ensurePrivateDirectory(Path("dir")).ok());
  for (const std::string& bad : {std::string(), std::string("relative/dir"), Path("file")}) {
    auto status = ensurePrivateDirectory(bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_TRUE(status.error().Is(kErrUnsafePath)) << bad;
  }
}

TEST_F(PrivatePathsTest, InspectDirectoryAndCheckRegularTarget) {
  // A missing directory is an ordinary answer, false, and not an error.
  EXPECT_EQ(inspectDirectory(Path("missing")).value(), false);
  EXPECT_EQ(inspectDirectory(Path("dir")).value(), true);
  // "file/below" does not count as missing: its parent is a regular file, so the path is refused.
  for (const std::string& bad : {std::string("dir"), Path("file"), Path("file/below")}) {
    auto seen = inspectDirectory(bad);
    ASSERT_FALSE(seen.ok()) << bad;
    EXPECT_TRUE(seen.error().Is(kErrUnsafePath)) << bad;
  }
  // A missing target passes because a first write has nothing to replace.
  EXPECT_TRUE(checkRegularTarget(Path("missing")).ok());
  EXPECT_TRUE(checkRegularTarget(Path("file")).ok());
  for (const std::string& bad : {Path("dir"), Path("file/below")}) {
    auto status = checkRegularTarget(bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_TRUE(status.error().Is(kErrUnsafePath)) << bad;
  }
}

TEST_F(PrivatePathsTest, LinksAreNeitherPrivateDirectoriesNorTargets) {
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_OK(platform::CreateSymlink(Path("dir"), Path("dir-link")));
  ASSERT_OK(platform::CreateSymlink(Path("file"), Path("file-link")));
  // Both links lead to things that would pass under their own names, so the refusal shows that the
  // link itself is judged.
  EXPECT_TRUE(ensurePrivateDirectory(Path("dir-link")).error().Is(kErrUnsafePath));
  EXPECT_TRUE(inspectDirectory(Path("dir-link")).error().Is(kErrUnsafePath));
  for (const std::string& bad : {Path("file-link"), Path("dir-link")}) {
    auto status = checkRegularTarget(bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_TRUE(status.error().Is(kErrUnsafePath)) << bad;
  }
}

TEST_F(PrivatePathsTest, WriteAtomicFileReplacesOnlyPlainFiles) {
  ASSERT_TRUE(writeAtomicFile(Path("dir"), "out.json", "one").ok());
  ASSERT_TRUE(writeAtomicFile(Path("dir"), "out.json", "two").ok());
  EXPECT_EQ(support::ReadFile(Path("dir/out.json")), "two");
  // The mode is checked after the second write, so the replacement is owner-only too.
  EXPECT_EQ(platform::Lstat(Path("dir/out.json"))->mode, 0600u);

  support::MakeDir(Path("dir/taken.json"));
  auto status = writeAtomicFile(Path("dir"), "taken.json", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(kErrUnsafePath));
  // The exact listing shows that neither the successful writes nor the refused one left a
  // temporary file behind, and that the directory in the way is still there.
  EXPECT_EQ(support::List(Path("dir")), (std::vector<std::string>{"out.json", "taken.json"}));
}

}  // namespace
}  // namespace taskbinding
