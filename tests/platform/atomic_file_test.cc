// Atomic replacement, including an interruption before every step.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using AtomicFileTest = support::TempDirTest;
using support::ReadFile;
using support::WriteFile;

// Names in the directory other than the target, which must all be temporary files of it.
std::vector<std::string> Leftovers(const std::string& dir, const std::string& name) {
  std::vector<std::string> names;
  auto entries = ReadDir(dir);
  EXPECT_TRUE(entries.ok());
  for (const auto& entry : *entries) {
    if (entry.name != name) names.push_back(entry.name);
  }
  return names;
}

bool IsTempNameOf(const std::string& candidate, const std::string& name) {
  const std::string prefix = "." + name + ".";
  if (candidate.rfind(prefix, 0) != 0 || candidate.size() <= prefix.size() + 4) return false;
  if (candidate.substr(candidate.size() - 4) != ".tmp") return false;
  std::string digits = candidate.substr(prefix.size(), candidate.size() - prefix.size() - 4);
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

#if defined(MORVANE_TEST_HOOKS)
TEST_F(AtomicFileTest, AStopAtAnyStepLeavesTheOldOrTheNewFile) {
  const std::vector<std::string_view> steps = {kAtomicStepCreate, kAtomicStepWrite,   kAtomicStepSync,
                                               kAtomicStepClose,  kAtomicStepRename,  kAtomicStepSyncDir,
                                               kAtomicStepVerify, kAtomicStepDone};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    const std::string dir = Path(std::to_string(i));
    ASSERT_TRUE(Mkdir(dir, 0700).ok());
    ASSERT_TRUE(WriteFileAtomic(dir, "state.json", "old").ok());

    AtomicWriteOptions options;
    options.verify = true;
    std::vector<std::string> seen;
    options.continue_before = [&](std::string_view step) {
      seen.emplace_back(step);
      return step != steps[i];
    };
    auto status = WriteFileAtomic(dir, "state.json", "new content", options);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().Is(kStoppedForTest));
    EXPECT_EQ(seen.size(), i + 1);  // the steps come in the documented order

    const bool renamed = i > 4;
    EXPECT_EQ(ReadFile(dir + "/state.json"), renamed ? "new content" : "old");
    auto leftovers = Leftovers(dir, "state.json");
    EXPECT_LE(leftovers.size(), 1u);
    for (const auto& name : leftovers) {
      EXPECT_TRUE(IsTempNameOf(name, "state.json")) << name;
    }

    // The next write succeeds whatever the interrupted one left behind.
    ASSERT_TRUE(WriteFileAtomic(dir, "state.json", "after", {}).ok());
    EXPECT_EQ(ReadFile(dir + "/state.json"), "after");
  }
}

TEST_F(AtomicFileTest, ReadBackCatchesADifferentFile) {
  AtomicWriteOptions options;
  options.verify = true;
  options.continue_before = [&](std::string_view step) {
    if (step == kAtomicStepVerify) {
      EXPECT_TRUE(Remove(Path("f")).ok());
      WriteFile(Path("f"), "tampered");
    }
    return true;
  };
  auto status = WriteFileAtomic(dir_.path(), "f", "written", options);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(kReadBackMismatch));
}
#endif

TEST_F(AtomicFileTest, WritesWithTheModeAndReplacesTheTarget) {
  WriteFile(Path("f"), "old", 0644);
  AtomicWriteOptions options;
  options.mode = 0640;
  options.verify = true;
  ASSERT_TRUE(WriteFileAtomic(dir_.path(), "f", "new", options).ok());
  EXPECT_EQ(ReadFile(Path("f")), "new");
  EXPECT_EQ(Lstat(Path("f"))->mode, StoredMode(0640));
  EXPECT_TRUE(Leftovers(dir_.path(), "f").empty());
}

TEST_F(AtomicFileTest, AFailureRemovesTheTemporaryFileAndKeepsTheTarget) {
  ASSERT_TRUE(MkdirAll(Path("f/inside"), 0700).ok());  // a directory in the target's place
  auto status = WriteFileAtomic(dir_.path(), "f", "new");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(Lstat(Path("f/inside")).ok());
  EXPECT_TRUE(Leftovers(dir_.path(), "f").empty());

  EXPECT_TRUE(WriteFileAtomic(Path("missing"), "f", "x").error().Is(kNotExist));
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_TRUE(WriteFileAtomic(dir_.path(), bad, "x").error().Is(kInvalidArgument)) << bad;
  }
}

TEST_F(AtomicFileTest, ReplaceFileMovesOverTheDestination) {
  WriteFile(Path("dest"), "old");
  WriteFile(Path(".dest.1.tmp"), "new");
  ASSERT_TRUE(ReplaceFile(Path(".dest.1.tmp"), Path("dest")).ok());
  EXPECT_EQ(ReadFile(Path("dest")), "new");
  EXPECT_TRUE(Lstat(Path(".dest.1.tmp")).error().Is(kNotExist));
}

}  // namespace
}  // namespace platform
