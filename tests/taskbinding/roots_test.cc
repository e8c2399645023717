// Root normalization and validation against a real scratch tree, and root identity under both
// path flavours.
#include "taskbinding/roots.h"

#include <gtest/gtest.h>

#include <string>

#include "support/status.h"
#include "support/temp_dir.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/wine.h"
#include "taskbinding/errors.h"

namespace taskbinding {
namespace {

using platform::PosixPolicy;
using platform::WindowsPolicy;

class RootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::MakeDir(dir_.Join("work/sub"));
    support::MakeDir(dir_.Join("work/proj"));
    support::WriteFile(dir_.Join("work/file"), "x");
  }
  std::string Path(std::string_view relative) const { return dir_.Join(relative); }
  // The root of the volume the scratch tree is on ("/" on POSIX).
  std::string VolumeRoot() const { return platform::NativePolicy().VolumeRoot(dir_.path()); }
  support::TempDir dir_;
};

TEST_F(RootsTest, NormalizeRootGivesTheResolvedCleanDirectory) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {Path("work/proj"), Path("work/proj")},
      {dir_.path() + "/work/sub/../proj", Path("work/proj")},
      {dir_.path() + "//work/./proj/", Path("work/proj")},
      {VolumeRoot(), VolumeRoot()},
  };
  for (const Case& c : cases) {
    auto root = NormalizeRoot(c.input);
    ASSERT_OK(root) << c.input;
    EXPECT_EQ(*root, c.want) << c.input;
  }
}

TEST_F(RootsTest, NormalizeRootTakesRelativePathsAgainstTheWorkingDirectory) {
  auto previous = platform::WorkingDirectory();
  ASSERT_TRUE(previous.ok());
  ASSERT_TRUE(platform::ChangeWorkingDirectory(Path("work")).ok());
  auto root = NormalizeRoot("sub/../proj");
  ASSERT_TRUE(platform::ChangeWorkingDirectory(*previous).ok());
  ASSERT_OK(root);
  EXPECT_EQ(*root, Path("work/proj"));
}

TEST_F(RootsTest, ALinkNormalizesToItsTargetButIsNoValidRoot) {
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_OK(platform::CreateSymlink(Path("work/proj"), Path("link")));
  EXPECT_EQ(NormalizeRoot(Path("link")).value(), Path("work/proj"));
  auto valid = ValidateRoot(Path("link"));
  ASSERT_FALSE(valid.ok());
  EXPECT_TRUE(valid.error().Is(kErrUnsafePath)) << valid.error().message();
}

TEST_F(RootsTest, NormalizeAndValidateRefuse) {
  struct Case {
    std::string input;
    const base::Sentinel* normalize;  // null: accepted
    const base::Sentinel* validate;
    std::string_view message_part;    // in NormalizeRoot's message
  };
  const Case cases[] = {
      {"", &kErrInvalidArgument, &kErrInvalidArgument, ""},
      {Path("work") + std::string(1, '\0') + "x", &kErrInvalidArgument, &kErrInvalidArgument, ""},
      {Path("work/file"), &kErrUnsafePath, &kErrUnsafePath, ""},
      {Path("work/missing"), &kErrInvalidArgument, &kErrInvalidArgument, ": resolve root: "},
      {dir_.path() + "/work/sub/../proj", nullptr, &kErrInvalidArgument, ""},
      {Path("work/proj") + "/", nullptr, &kErrInvalidArgument, ""},
      {"work/proj", &kErrInvalidArgument, &kErrInvalidArgument, ""},
  };
  for (const Case& c : cases) {
    if (c.normalize != nullptr) {
      auto root = NormalizeRoot(c.input);
      ASSERT_FALSE(root.ok()) << c.input;
      EXPECT_TRUE(root.error().Is(*c.normalize)) << c.input << ": " << root.error().message();
      EXPECT_NE(root.error().message().find(c.message_part), std::string::npos) << root.error().message();
    }
    auto valid = ValidateRoot(c.input);
    ASSERT_FALSE(valid.ok()) << c.input;
    EXPECT_TRUE(valid.error().Is(*c.validate)) << c.input << ": " << valid.error().message();
  }
  EXPECT_EQ(NormalizeRoot(Path("work/missing")).error().message().rfind("invalid task binding argument: resolve root: ", 0),
            0u);
  EXPECT_TRUE(ValidateRoot(Path("work/proj")).ok());
  EXPECT_TRUE(ValidateRoot(VolumeRoot()).ok());
}

// On a case-sensitive file system a link that differs from its target only in letter case must
// not pass as the target itself.
TEST_F(RootsTest, ValidateRootRefusesALinkDifferingOnlyInCase) {
  if (platform::NativePolicy().FoldsCase()) GTEST_SKIP() << "names differing only in case are one entry here";
  ASSERT_TRUE(platform::CreateSymlink(Path("work/proj"), Path("work/Proj")).ok());
  auto valid = ValidateRoot(Path("work/Proj"));
  ASSERT_FALSE(valid.ok());
  EXPECT_TRUE(valid.error().Is(kErrUnsafePath));
}

TEST(RootIdentityTest, WindowsFoldsEveryCodePointToItsOrbitMinimum) {
  struct Case {
    std::string_view a;
    std::string_view b;
    std::string_view identity_of_a;
  };
  const Case cases[] = {
      {"c:\\users\\ann\\proj", "C:\\Users\\Ann\\Proj", "C:\\USERS\\ANN\\PROJ"},
      {"C:/Work/Proj/", "c:\\work\\proj", "C:\\WORK\\PROJ"},
      {"C:\\\xE2\x84\xAA", "C:\\k", "C:\\K"},           // KELVIN SIGN
      {"C:\\\xC5\xBF", "C:\\s", "C:\\S"},               // LATIN SMALL LETTER LONG S
      {"C:\\\xC3\x9F", "C:\\\xE1\xBA\x9E", "C:\\\xC3\x9F"},  // sharp s and capital sharp s
      {"C:\\\xCF\x82", "C:\\\xCE\xA3", "C:\\\xCE\xA3"},  // final sigma and capital sigma
      {"C:\\a\xFF", "C:\\A\xEF\xBF\xBD", "C:\\A\xEF\xBF\xBD"},  // a stray byte reads as U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rootIdentity(c.a, WindowsPolicy()), c.identity_of_a) << c.a;
    EXPECT_TRUE(sameRoot(c.a, c.b, WindowsPolicy())) << c.a;
  }
  // No normalization: a precomposed and a decomposed letter stay different.
  EXPECT_FALSE(sameRoot("C:\\\xC3\xA9", "C:\\e\xCC\x81", WindowsPolicy()));
}

// The task bindings' root identity and the workspace identity's key are written from one folding:
// two spellings are one root for both or for neither, as a case-folding file system takes them.
TEST(RootIdentityTest, OneDecisionForTheWorkspaceIdentityAndTheRootIdentity) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Case cases[] = {
      {"C:\\Work\\Proj", "c:/work/proj", true},
      {"C:\\\xCF\x82", "C:\\\xCE\xA3", true},   // final sigma and capital sigma
      {"C:\\\xC5\xBF", "C:\\S", true},            // long s and S
      {"C:\\\xE2\x84\xAA", "C:\\k", true},       // KELVIN SIGN and k
      {"C:\\\xC3\x9F", "C:\\\xE1\xBA\x9E", true},  // sharp s and capital sharp s
      {"C:\\\xC4\xB0", "C:\\i", false},           // dotted capital I is a letter of its own
      {"C:\\\xC3\xA9", "C:\\e\xCC\x81", false},  // no normalization
  };
  const platform::PathPolicy& windows = platform::WindowsPolicy();
  for (const Case& c : cases) {
    EXPECT_EQ(sameRoot(c.a, c.b, windows), c.same) << c.a << " " << c.b;
    EXPECT_EQ(windows.IdentityKey(c.a) == windows.IdentityKey(c.b), c.same) << c.a << " " << c.b;
  }
}

// A root that does not exist yet resolves through its parent only when the caller allows it; the
// links of the parent are resolved either way.
TEST_F(RootsTest, ResolveRootPathThroughTheParentOfAMissingRoot) {
  EXPECT_FALSE(ResolveRootPath(Path("work/new")).ok());
  EXPECT_EQ(ResolveRootPath(Path("work/new"), MissingRoot::kParentSuffices).value(), Path("work/new"));
  EXPECT_FALSE(ResolveRootPath(Path("missing/new"), MissingRoot::kParentSuffices).ok());
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(platform::CreateSymlink(Path("work"), Path("alias")).ok());
  EXPECT_FALSE(ResolveRootPath(Path("alias/new")).ok());
  auto resolved = ResolveRootPath(Path("alias/new"), MissingRoot::kParentSuffices);
  ASSERT_OK(resolved);
  EXPECT_EQ(*resolved, Path("work/new"));
  EXPECT_FALSE(ResolveRootPath(Path("missing/new"), MissingRoot::kParentSuffices).ok());
}

TEST(RootIdentityTest, PosixKeepsLetterCase) {
  EXPECT_EQ(rootIdentity("/work//Proj/", PosixPolicy()), "/work/Proj");
  EXPECT_TRUE(sameRoot("/work/./Proj", "/work/Proj/", PosixPolicy()));
  EXPECT_FALSE(sameRoot("/work/Proj", "/work/proj", PosixPolicy()));
}

}  // namespace
}  // namespace taskbinding
