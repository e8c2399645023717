// Opening files: no-follow opens, exclusive creation, capped reads and identity checks.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace platform {
namespace {

using FileTest = support::TempDirTest;
using support::WriteFile;

// Each of the three opens refuses a folder with the same error, including the one that may create
// a file, for which the path is already taken.
TEST_F(FileTest, NoFollowOpenRefusesDirectoriesAndAbsentFiles) {
  EXPECT_TRUE(OpenRegularNoFollow(dir_.path()).error().Is(kNotRegular));
  EXPECT_TRUE(OpenRegularNoFollowForWrite(dir_.path()).error().Is(kNotRegular));
  EXPECT_TRUE(OpenOrCreateNoFollow(dir_.path(), 0600).error().Is(kNotRegular));

  auto missing = OpenRegularNoFollow(Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kNotExist));
  // A search with rfind from position 0 can match only at the start, so the message must begin
  // with the operation and the path.
  EXPECT_EQ(missing.error().message().rfind("open " + Path("missing") + ": ", 0), 0u) << missing.error().message();
  // The explicit length keeps the zero byte inside the string. A system call would stop at it and
  // open "a", a different name from the one given.
  EXPECT_TRUE(OpenRegularNoFollow(std::string("a\0b", 3)).error().Is(kInvalidArgument));
}

TEST_F(FileTest, NoFollowOpenRefusesLinks) {
  SKIP_UNDER_WINE("make a symbolic link");
  WriteFile(Path("target"), "secret");
  ASSERT_OK(CreateSymlink(Path("target"), Path("link")));
  auto link = OpenRegularNoFollow(Path("link"));
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(link.error().Is(kIsLink)) << link.error().message();
  EXPECT_TRUE(OpenRegularNoFollowForWrite(Path("link")).error().Is(kIsLink));
  EXPECT_TRUE(OpenOrCreateNoFollow(Path("link"), 0600).error().Is(kIsLink));
  // The stable read reports a link as kNotRegular, not kIsLink. The target holds 6 bytes against a
  // cap of 5, so following the link would have shown as kTooLarge instead.
  EXPECT_TRUE(ReadStableFile(Path("link"), 5).error().Is(kNotRegular));
  // A dangling link is an existing entry too, and is not followed to create its target.
  ASSERT_OK(CreateSymlink(Path("nowhere"), Path("dangling")));
  EXPECT_TRUE(CreateExclusive(Path("dangling"), 0600).error().Is(kExist));
  EXPECT_TRUE(Lstat(Path("nowhere")).error().Is(kNotExist));
}

// The cap is inclusive: 5 bytes pass a cap of 5 and fail a cap of 4, and an empty file passes a
// cap of 0.
TEST_F(FileTest, ReadAllRefusesMoreThanTheCap) {
  WriteFile(Path("f"), "12345");
  auto exact = ReadFileNoFollow(Path("f"), 5);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "12345");
  EXPECT_TRUE(ReadFileNoFollow(Path("f"), 4).error().Is(kTooLarge));
  WriteFile(Path("empty"), "");
  EXPECT_EQ(ReadFileNoFollow(Path("empty"), 0).value(), "");
  // With the largest cap, reading one byte more to notice an excess would wrap to 0, so the limit
  // has to be worked out without that overflow.
  EXPECT_EQ(ReadFileNoFollow(Path("f"), std::numeric_limits<std::uint64_t>::max()).value(), "12345");
}

// The cap counts as it does for ReadFileNoFollow, and a folder or an absent file gets an error of
// its own.
TEST_F(FileTest, StableReadTakesOnlyARegularFileWithinTheCap) {
  WriteFile(Path("f"), "12345");
  EXPECT_EQ(ReadStableFile(Path("f"), 5).value(), "12345");
  EXPECT_TRUE(ReadStableFile(Path("f"), 4).error().Is(kTooLarge));
  EXPECT_TRUE(ReadStableFile(dir_.path(), 5).error().Is(kNotRegular));
  EXPECT_TRUE(ReadStableFile(Path("missing"), 5).error().Is(kNotExist));
}

TEST_F(FileTest, ExclusiveCreateSetsTheModeAndNeverReplaces) {
  auto file = CreateExclusive(Path("new"), 0644);
  ASSERT_TRUE(file.ok());
  // The mode is read back through the handle and compared by way of StoredMode, as what is kept
  // may differ from what was asked.
  EXPECT_EQ(file->Stat()->mode, StoredMode(0644));
  EXPECT_TRUE(CreateExclusive(Path("new"), 0600).error().Is(kExist));
  ASSERT_OK_AND_ASSIGN(File read_only, CreateExclusive(Path("read-only"), 0400));
  EXPECT_EQ(read_only.Stat()->mode, StoredMode(0400));
}

TEST_F(FileTest, HandleOperationsRoundTrip) {
  auto file = OpenOrCreateNoFollow(Path("state"), 0600);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->WriteAll("first version").ok());
  ASSERT_TRUE(file->Truncate(0).ok());
  // Truncating leaves the position where it was, after the 13 bytes of "first version". Without
  // this seek "second" would land behind a gap of 13 zero bytes.
  ASSERT_TRUE(file->Seek(0).ok());
  ASSERT_TRUE(file->WriteAll("second").ok());
  ASSERT_TRUE(file->Sync().ok());
  ASSERT_TRUE(file->Chmod(0640).ok());
  // The position stands after the 6 bytes just written, so reading from there would give nothing.
  ASSERT_TRUE(file->Seek(0).ok());
  EXPECT_EQ(file->ReadAll(100).value(), "second");
  auto by_handle = file->Stat();
  auto by_path = Lstat(Path("state"));
  ASSERT_TRUE(by_handle.ok() && by_path.ok());
  // Both statuses are taken after the last write and mode change, so the handle and the path must
  // agree on the whole state.
  EXPECT_TRUE(SameFileState(*by_handle, *by_path));
  EXPECT_EQ(by_handle->mode, StoredMode(0640));
  EXPECT_EQ(by_handle->link_count, 1u);
  EXPECT_TRUE(file->Close().ok());
  EXPECT_TRUE(file->Close().ok());
  EXPECT_FALSE(file->is_open());
}

// Both files have the same size and content, so only identity can show the swap. The file b is
// made while a still exists, so the two can't share one.
TEST_F(FileTest, SwappedEntryIsSeenByIdentity) {
  WriteFile(Path("a"), "same size");
  auto before = Lstat(Path("a"));
  WriteFile(Path("b"), "same size");
  ASSERT_TRUE(Rename(Path("b"), Path("a")).ok());
  auto file = OpenRegularNoFollow(Path("a"));
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(SameFile(*before, *file->Stat()));
  ASSERT_OK(CreateHardLink(Path("a"), Path("hard")));
  // The link was made after the file was opened, and the open handle must show the new count.
  EXPECT_EQ(file->Stat()->link_count, 2u);
}

// The star in the pattern is replaced by digits, different on each call, and the file is private
// without a mode being asked for.
TEST_F(FileTest, TempFilesGetFreshNamesFromThePattern) {
  auto first = CreateTemp(dir_.path(), ".probe-*.tmp");
  auto second = CreateTemp(dir_.path(), ".probe-*.tmp");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->path, second->path);
  const std::string prefix = Path(".probe-");
  ASSERT_EQ(first->path.rfind(prefix, 0), 0u);
  // The 4 is the length of ".tmp": for .probe-123.tmp, 7 characters follow the prefix, and 7 - 4
  // leaves "123".
  std::string middle = first->path.substr(prefix.size(), first->path.size() - prefix.size() - 4);
  EXPECT_EQ(first->path.substr(first->path.size() - 4), ".tmp");
  // An empty string would pass the digits check below, so it is ruled out first.
  EXPECT_FALSE(middle.empty());
  EXPECT_EQ(middle.find_first_not_of("0123456789"), std::string::npos) << middle;
  EXPECT_EQ(first->file.Stat()->mode, 0600u);
  EXPECT_TRUE(OwnerOnly(first->path).value());
}

}  // namespace
}  // namespace platform
