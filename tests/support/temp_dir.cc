// Scratch directories and fixture files, made and read through the platform layer.
#include "support/temp_dir.h"

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/status.h"
#include "support/wait.h"

namespace support {

TempDir::TempDir() : TempDir("") {}

TempDir::TempDir(std::string_view base) {
  auto made = platform::MakeTempDirectory("morvane-test-", base);
  EXPECT_OK(made);
  if (!made.ok()) return;
  auto real = platform::RealPath(*made);
  EXPECT_OK(real);
  path_ = real.ok() ? *real : *made;
}

// Windows lets go of a program's image and working directory a moment after the program is seen
// to end: a directory a test started a program from goes once nothing holds it any more.
TempDir::~TempDir() {
  if (path_.empty()) return;
  base::Status removed;
  if (!WaitUntil([&] { return (removed = platform::RemoveAll(path_)).ok(); }, "the removal of " + path_)) {
    EXPECT_OK(removed);
  }
}

std::string TempDir::Join(std::string_view relative) const { return platform::NativePolicy().Join({path_, relative}); }

namespace {
constexpr std::string_view kRuntimeVariable = "XDG_RUNTIME_DIR";
}  // namespace

ScopedRuntimeDirectory::ScopedRuntimeDirectory(const std::string& dir)
    : saved_(platform::Getenv(kRuntimeVariable)) {
  EXPECT_OK(platform::SetProcessVariable(kRuntimeVariable, dir));
}

ScopedRuntimeDirectory::~ScopedRuntimeDirectory() { EXPECT_OK(platform::SetProcessVariable(kRuntimeVariable, saved_)); }

void WriteFile(const std::string& path, std::string_view bytes, platform::Mode mode) {
  ASSERT_OK(platform::MkdirAll(platform::NativePolicy().Dir(path), 0700));
  ASSERT_OK_AND_ASSIGN(platform::File file, platform::CreateExclusive(path, mode));
  ASSERT_OK(file.WriteAll(bytes));
  ASSERT_OK(file.Close());
}

void MakeDir(const std::string& path) { ASSERT_OK(platform::MkdirAll(path, 0700)); }

std::string ReadFile(const std::string& path) {
  auto bytes = platform::ReadFileNoFollow(path, 1 << 30);
  EXPECT_OK(bytes);
  return bytes.ok() ? *bytes : std::string();
}

namespace {

// A file's bytes and mode, read through one open of it.
void CopyFile(const std::string& from, const std::string& to) {
  ASSERT_OK_AND_ASSIGN(platform::File source, platform::OpenRegularNoFollow(from));
  ASSERT_OK_AND_ASSIGN(platform::FileInfo info, source.Stat());
  ASSERT_OK_AND_ASSIGN(std::string bytes, source.ReadAll(1 << 30));
  ASSERT_OK_AND_ASSIGN(platform::File target, platform::CreateExclusive(to, info.mode));
  ASSERT_OK(target.WriteAll(bytes));
  ASSERT_OK(target.Close());
}

}  // namespace

void CopyTree(const std::string& from, const std::string& to) {
  ASSERT_OK_AND_ASSIGN(platform::FileInfo top, platform::Lstat(from));
  ASSERT_TRUE(platform::IsRealDirectory(top)) << from;
  // Made private and filled, then given its own mode, which may refuse writing into it.
  ASSERT_OK(platform::Mkdir(to, 0700));
  ASSERT_OK_AND_ASSIGN(std::vector<platform::DirEntry> entries, platform::ReadDir(from));
  for (const platform::DirEntry& entry : entries) {
    const std::string source = from + "/" + entry.name;
    const std::string target = to + "/" + entry.name;
    if (entry.type == platform::FileType::kDirectory) {
      CopyTree(source, target);
    } else {
      ASSERT_EQ(entry.type, platform::FileType::kRegular) << source;
      CopyFile(source, target);
    }
  }
  if (top.mode != 0700) {
    ASSERT_OK(platform::Chmod(to, top.mode));
  }
}

bool Exists(const std::string& path) { return platform::Lstat(path).ok(); }

std::vector<std::string> List(const std::string& path) {
  std::vector<std::string> names;
  auto entries = platform::ReadDir(path);
  if (!entries.ok()) return names;
  for (const auto& e : *entries) names.push_back(e.name);
  return names;
}

}  // namespace support
