/*
 * Gives tests a temporary directory that its destructor removes, and helpers that write, read,
 * check and list files in it. The helpers take whole paths, usually built with Join, and report
 * trouble as gtest failures, except Exists and List, which turn it into false or an empty list.
 */
#include "localpublish/scratch.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "platform/path_policy.h"

namespace scratch {

TempDir::TempDir() : TempDir("") {}

TempDir::TempDir(std::string_view base) {
  auto made = platform::MakeTempDirectory("workspace-test-", base);
  EXPECT_TRUE(made.ok());
  auto real = platform::RealPath(made.ok() ? *made : "/");
  path_ = real.ok() ? *real : *made;
}

TempDir::~TempDir() { (void)platform::RemoveAll(path_); }

std::string TempDir::Join(std::string_view relative) const { return platform::NativePolicy().Join({path_, relative}); }

// The file must not exist yet, since the create is exclusive. A failed ASSERT leaves only this
// helper, so the calling test runs on.
void WriteFile(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(platform::MkdirAll(platform::NativePolicy().Dir(path), 0700).ok()) << path;
  auto file = platform::CreateExclusive(path, 0600);
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_TRUE(file->WriteAll(bytes).ok());
  ASSERT_TRUE(file->Close().ok());
}

void MakeDir(const std::string& path) { ASSERT_TRUE(platform::MkdirAll(path, 0700).ok()) << path; }

std::string ReadFile(const std::string& path) {
  auto bytes = platform::ReadFileNoFollow(path, 1 << 30);
  EXPECT_TRUE(bytes.ok()) << path;
  return bytes.ok() ? *bytes : std::string();
}

// Lstat looks at the entry itself, so a symbolic link whose target is gone still exists here.
bool Exists(const std::string& path) { return platform::Lstat(path).ok(); }

std::vector<std::string> List(const std::string& path) {
  std::vector<std::string> names;
  auto entries = platform::ReadDir(path);
  if (!entries.ok()) return names;
  for (const auto& e : *entries) names.push_back(e.name);
  return names;
}

}  // namespace scratch
