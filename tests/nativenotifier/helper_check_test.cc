// The check of the notifier executable before it is started.
#include "nativenotifier/helper_check.h"

#include <gtest/gtest.h>

#include <cctype>

#include "crypto/hash.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/notifier_fixture.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/executable_image.h"
#include "support/others_access.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace nativenotifier {
namespace {

using support::ExecutableImage;
using support::Machine;
using testing::kDudoRazed;

// The notifier's file name on this system.
const std::string kName = platform::ExecutableFileName("MorvaneNotifier.exe");

class HelperCheckTest : public support::TempDirTest {
 protected:
  std::string Put(const std::string& name, const std::string& bytes, std::uint64_t size = 0) {
    std::string path = Path(name);
    auto file = platform::CreateExclusive(path, 0700);
    EXPECT_TRUE(file.ok());
    EXPECT_TRUE(file->WriteAll(bytes).ok());
    if (size > bytes.size()) {
      EXPECT_TRUE(file->Truncate(size).ok());
    }
    return path;
  }
};

TEST_F(HelperCheckTest, AcceptsTheNamedImageAndGivesItsDigestAndOpenFile) {
  const std::string image = ExecutableImage(Machine::kX64);
  std::string path = Put(kName, image);
  auto helper = ValidatePackagedWindowsHelper(kDudoRazed, path, false);
  ASSERT_TRUE(helper.ok());
  EXPECT_EQ(helper->path, path);
  EXPECT_EQ(helper->sha256, crypto::Sha256Hex(image));
  EXPECT_TRUE(helper->file.is_open());
  // A query about the notifier takes the same digest from the file itself and keeps no copy.
  auto queried = ValidatePackagedWindowsHelper(kDudoRazed, path, false, HelperUse::kQuery);
  ASSERT_TRUE(queried.ok());
  EXPECT_EQ(queried->sha256, helper->sha256);
  EXPECT_FALSE(queried->file.is_open());
  // One changed byte, another digest.
  helper = base::Error::New("released");
  ASSERT_TRUE(platform::Remove(path).ok());
  Put(kName, image + "x");
  EXPECT_NE(ValidatePackagedWindowsHelper(kDudoRazed, path, false)->sha256, crypto::Sha256Hex(image));
  // An image longer than one read is hashed whole, its last byte too.
  std::string large = image + std::string(300'000, 'x') + "y";
  ASSERT_TRUE(platform::Remove(path).ok());
  Put(kName, large);
  EXPECT_EQ(ValidatePackagedWindowsHelper(kDudoRazed, path, false)->sha256, crypto::Sha256Hex(large));
  // A build that requires a publisher signature never starts an unsigned notifier (and where
  // the system has no signatures, none at all).
  EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, true).error().Is(kErrUnavailable));
}

TEST_F(HelperCheckTest, RefusesWhatIsNotExactlyTheNotifier) {
  const std::string image = ExecutableImage(Machine::kX64);
  ASSERT_TRUE(platform::EnsureDirectory(Path("real"), 0700).ok());
  Put("real/" + kName, image);
  std::string lower = kName;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Put(lower, image);
  ASSERT_TRUE(platform::EnsureDirectory(Path("lowered"), 0700).ok());
  Put("lowered/" + lower, image);
  const std::pair<std::string, std::string> images[] = {
      {"arm", ExecutableImage(Machine::kArm64)},
      {"x86", ExecutableImage(Machine::kX86)},
      {"empty", ""},
      {"short", image.substr(0, image.size() - 1)},  // a header cut short
  };
  for (const auto& [dir, bytes] : images) {
    ASSERT_TRUE(platform::EnsureDirectory(Path(dir), 0700).ok());
    Put(dir + "/" + kName, bytes);
  }
  ASSERT_TRUE(platform::EnsureDirectory(Path("huge"), 0700).ok());
  Put("huge/" + kName, image, kMaxHelperBytes + 1);
  const std::string refused[] = {
      Path(lower),              // another letter case
      Path("lowered/" + kName),  // the right name, where the file is stored in another letter case
      Path("arm/" + kName),   Path("x86/" + kName),   Path("empty/" + kName),
      Path("short/" + kName), Path("huge/" + kName),  Path("missing/" + kName),
      "real/" + kName,
  };
  for (const std::string& path : refused) {
    auto checked = ValidatePackagedWindowsHelper(kDudoRazed, path, false);
    EXPECT_TRUE(!checked.ok() && checked.error().Is(kErrUnavailable)) << path;
  }
  EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, Path("real/" + kName), false).ok());
  EXPECT_TRUE(ValidatePackagedWindowsHelper(ProfileForHost("codex").value(), Path("real/" + kName), false)
                  .error()
                  .Is(kErrUnavailable));
}

// A program started through its own path typed in other letter case (a host's entry, a PATH
// entry) looks for the notifier beside that spelling. Where names fold case that is the folder as
// stored, and the notifier is found under the path its folder stores; where they do not, it is
// another folder, which does not exist.
TEST_F(HelperCheckTest, AFolderTypedInOtherLetterCaseIsTheStoredOneWhereNamesFoldCase) {
  const std::string image = ExecutableImage(Machine::kX64);
  ASSERT_TRUE(platform::EnsureDirectory(Path("bin"), 0700).ok());
  const std::string stored = Put("bin/" + kName, image);
  std::string folder = Path("bin");
  for (char& c : folder) {
    const auto letter = static_cast<unsigned char>(c);
    c = static_cast<char>(std::isupper(letter) ? std::tolower(letter) : std::toupper(letter));
  }
  const std::string typed = platform::NativePolicy().Join({folder, kName});
  ASSERT_NE(typed, stored);
  auto checked = ValidatePackagedWindowsHelper(kDudoRazed, typed, false);
  if (!platform::NativePolicy().FoldsCase()) {
    EXPECT_TRUE(!checked.ok() && checked.error().Is(kErrUnavailable));
    return;
  }
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->path, platform::NativePolicy().Clean(stored));
  EXPECT_EQ(checked->sha256, crypto::Sha256Hex(image));
}

// Windows looks for a program's libraries in its own folder first: a notifier in a folder others
// may write into could be handed theirs, so it is refused as a notifier file they may change is,
// the refusal naming the folder (a file others may change is no fault of its folder).
TEST_F(HelperCheckTest, RefusesANotifierInAFolderOthersMayWriteInto) {
  ASSERT_TRUE(platform::EnsureDirectory(Path("open"), 0700).ok());
  const std::string path = Put("open/" + kName, ExecutableImage(Machine::kX64));
  ASSERT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).ok());
  ASSERT_TRUE(support::LetOthersChange(Path("open")));
  for (HelperUse use : {HelperUse::kStart, HelperUse::kQuery}) {
    auto checked = ValidatePackagedWindowsHelper(kDudoRazed, path, false, use);
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().Is(kErrUnavailable));
    EXPECT_TRUE(checked.error().Is(kErrHelperFolderOpen));
  }
  ASSERT_TRUE(platform::EnsureDirectory(Path("closed"), 0700).ok());
  const std::string open_file = Put("closed/" + kName, ExecutableImage(Machine::kX64));
  ASSERT_TRUE(support::LetOthersChange(open_file));
  auto refused = ValidatePackagedWindowsHelper(kDudoRazed, open_file, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().Is(kErrHelperFolderOpen));
}

TEST_F(HelperCheckTest, RefusesANotifierReachedThroughALink) {
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(platform::EnsureDirectory(Path("real"), 0700).ok());
  Put("real/" + kName, ExecutableImage(Machine::kX64));
  ASSERT_TRUE(platform::CreateSymlink(Path("real"), Path("linked")).ok());
  ASSERT_TRUE(platform::EnsureDirectory(Path("alias-dir"), 0700).ok());
  ASSERT_TRUE(platform::CreateSymlink(Path("real/" + kName), Path("alias-dir/" + kName)).ok());
  for (const std::string& path : {Path("linked/" + kName), Path("alias-dir/" + kName)}) {
    EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).error().Is(kErrUnavailable)) << path;
  }
}

TEST_F(HelperCheckTest, ReadsTheLargestNotifierWhole) {
  ASSERT_TRUE(platform::EnsureDirectory(Path("big"), 0700).ok());
  std::string path = Put("big/" + kName, ExecutableImage(Machine::kX64), kMaxHelperBytes);
  EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).ok());
}

// What would run is what was hashed: once checked, the notifier either cannot be rewritten at all
// (Windows holds it against writes) or is rewritten in vain (the file to start from is a sealed
// copy); either way that file holds the checked bytes.
TEST_F(HelperCheckTest, TheFileToStartHoldsWhatWasHashedWhateverIsDoneToTheNotifier) {
  const std::string image = ExecutableImage(Machine::kX64) + "checked";
  const std::string path = Put(kName, image);
  auto helper = ValidatePackagedWindowsHelper(kDudoRazed, path, false);
  ASSERT_TRUE(helper.ok());
  if (auto rewritten = platform::OpenRegularNoFollowForWrite(path); rewritten.ok()) {
    ASSERT_TRUE(rewritten->Truncate(0).ok());
    ASSERT_TRUE(rewritten->WriteAll(ExecutableImage(Machine::kX64) + "swapped").ok());
  }
  ASSERT_TRUE(helper->file.Seek(0).ok());
  auto held = helper->file.ReadAll(kMaxHelperBytes);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, image);
  EXPECT_EQ(crypto::Sha256Hex(*held), helper->sha256);
}

}  // namespace
}  // namespace nativenotifier
