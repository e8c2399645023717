// A fresh private directory per test, removed afterwards, and small file helpers for fixtures.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/fs.h"

namespace platform {

// Each test gets its own directory: SetUp records it in dir_, Path builds names below it and
// TearDown removes the tree. Before SetUp has run, dir_ is empty and Path("f") would give "/f".
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/platform_test.XXXXXX";
    // mkdtemp writes the final name over the X's in place. On failure the assertion returns before
    // dir_ is set, so TearDown removes nothing.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      EXPECT_TRUE(RemoveAll(dir_).ok());
    }
  }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // A failed assertion here returns from this helper only; the calling test carries on.
  void WriteFile(const std::string& path, std::string_view content, Mode mode = 0600) {
    auto file = CreateExclusive(path, mode);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_TRUE(file->WriteAll(content).ok());
    ASSERT_TRUE(file->Close().ok());
  }

  std::string ReadFile(const std::string& path) {
    auto data = ReadFileNoFollow(path, 1 << 20);
    EXPECT_TRUE(data.ok()) << data.error().message();
    return data.ok() ? *data : std::string();
  }

  std::string dir_;
};

}  // namespace platform
