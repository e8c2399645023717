// The check of the notifier executable before it is started.
#include "nativenotifier/helper_check.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "crypto/hash.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/notifier_fixture.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "support/temp_dir.h"

namespace nativenotifier {
namespace {

using testing::kDudoRazed;

// The smallest image the check takes for an executable: an ELF header of the machine.
std::string Image(std::uint16_t machine) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_type = ET_DYN;
  header.e_machine = machine;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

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
  const std::string image = Image(EM_X86_64);
  std::string path = Put("MorvaneNotifier", image);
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
  ASSERT_TRUE(platform::Remove(path).ok());
  Put("MorvaneNotifier", image + "x");
  EXPECT_NE(ValidatePackagedWindowsHelper(kDudoRazed, path, false)->sha256, crypto::Sha256Hex(image));
  // An image longer than one read is hashed whole, its last byte too.
  std::string large = image + std::string(300'000, 'x') + "y";
  ASSERT_TRUE(platform::Remove(path).ok());
  Put("MorvaneNotifier", large);
  EXPECT_EQ(ValidatePackagedWindowsHelper(kDudoRazed, path, false)->sha256, crypto::Sha256Hex(large));
  // No signature facility here: a build that requires one never starts a notifier.
  EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, true).error().Is(kErrUnavailable));
}

TEST_F(HelperCheckTest, RefusesWhatIsNotExactlyTheNotifier) {
  const std::string image = Image(EM_X86_64);
  ASSERT_TRUE(platform::EnsureDirectory(Path("real"), 0700).ok());
  Put("real/MorvaneNotifier", image);
  ASSERT_TRUE(platform::CreateSymlink(Path("real"), Path("linked")).ok());
  ASSERT_TRUE(platform::CreateSymlink(Path("real/MorvaneNotifier"), Path("alias")).ok());
  ASSERT_TRUE(platform::EnsureDirectory(Path("alias-dir"), 0700).ok());
  ASSERT_TRUE(platform::CreateSymlink(Path("real/MorvaneNotifier"), Path("alias-dir/MorvaneNotifier")).ok());
  Put("morvanenotifier", image);
  ASSERT_TRUE(platform::EnsureDirectory(Path("arm"), 0700).ok());
  Put("arm/MorvaneNotifier", Image(EM_AARCH64));
  ASSERT_TRUE(platform::EnsureDirectory(Path("x86"), 0700).ok());
  Put("x86/MorvaneNotifier", Image(EM_386));
  ASSERT_TRUE(platform::EnsureDirectory(Path("empty"), 0700).ok());
  Put("empty/MorvaneNotifier", "");
  ASSERT_TRUE(platform::EnsureDirectory(Path("short"), 0700).ok());
  Put("short/MorvaneNotifier", image.substr(0, image.size() - 1));
  ASSERT_TRUE(platform::EnsureDirectory(Path("huge"), 0700).ok());
  Put("huge/MorvaneNotifier", image, kMaxHelperBytes + 1);
  const std::string refused[] = {
      Path("morvanenotifier"),               // another letter case
      Path("linked/MorvaneNotifier"),        // a linked directory on the way
      Path("alias-dir/MorvaneNotifier"),     // the file itself a link
      Path("arm/MorvaneNotifier"),
      Path("x86/MorvaneNotifier"),
      Path("empty/MorvaneNotifier"),
      Path("short/MorvaneNotifier"),         // a header cut short
      Path("huge/MorvaneNotifier"),
      Path("missing/MorvaneNotifier"),
      "real/MorvaneNotifier",
  };
  for (const std::string& path : refused) {
    EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).error().Is(kErrUnavailable)) << path;
  }
  EXPECT_TRUE(ValidatePackagedWindowsHelper(ProfileForHost("codex").value(), Path("real/MorvaneNotifier"), false)
                  .error()
                  .Is(kErrUnavailable));
}

TEST_F(HelperCheckTest, ReadsTheLargestNotifierWhole) {
  ASSERT_TRUE(platform::EnsureDirectory(Path("big"), 0700).ok());
  std::string path = Put("big/MorvaneNotifier", Image(EM_X86_64), kMaxHelperBytes);
  EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).ok());
}

// What would run is what was hashed: the file rewritten in place after the check changes nothing
// of the file the notifier is started from.
TEST_F(HelperCheckTest, TheFileToStartHoldsWhatWasHashedWhateverBecomesOfTheNotifier) {
  const std::string image = Image(EM_X86_64) + "checked";
  const std::string path = Put("MorvaneNotifier", image);
  auto helper = ValidatePackagedWindowsHelper(kDudoRazed, path, false);
  ASSERT_TRUE(helper.ok());
  auto rewritten = platform::OpenRegularNoFollowForWrite(path);
  ASSERT_TRUE(rewritten.ok());
  ASSERT_TRUE(rewritten->Truncate(0).ok());
  ASSERT_TRUE(rewritten->WriteAll(Image(EM_X86_64) + "swapped").ok());
  ASSERT_TRUE(helper->file.Seek(0).ok());
  auto held = helper->file.ReadAll(kMaxHelperBytes);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, image);
  EXPECT_EQ(crypto::Sha256Hex(*held), helper->sha256);
}

// A notifier that anyone but the user (or the system) could change is refused, whatever it holds.
TEST_F(HelperCheckTest, RefusesANotifierSomeoneElseCouldChange) {
  const std::string path = Put("MorvaneNotifier", Image(EM_X86_64));
  for (platform::Mode mode : {0720u, 0702u, 0777u, 0622u}) {
    ASSERT_TRUE(platform::Chmod(path, mode).ok());
    EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).error().Is(kErrUnavailable)) << mode;
  }
  for (platform::Mode mode : {0700u, 0755u, 0500u}) {
    ASSERT_TRUE(platform::Chmod(path, mode).ok());
    EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).ok()) << mode;
  }
  // Only the system's administrator can give a file to another user.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  EXPECT_TRUE(ValidatePackagedWindowsHelper(kDudoRazed, path, false).error().Is(kErrUnavailable));
}

}  // namespace
}  // namespace nativenotifier
