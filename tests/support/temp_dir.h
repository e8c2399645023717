// A private directory for one test under the system's temporary directory, removed with
// everything in it afterwards, and small file helpers for building fixtures in it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace support {

class TempDir {
 public:
  // Fails the test when the directory cannot be made; path() is then empty.
  TempDir();
  // Under `base` instead (a file system in memory, for tests that write and flush a great deal).
  explicit TempDir(std::string_view base);
  // Fails the test when what the test left cannot be removed.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory by its real path, so it equals what a resolver of paths under it answers.
  const std::string& path() const { return path_; }
  std::string Join(std::string_view relative) const;

 private:
  std::string path_;
};

// A test fixture holding one TempDir.
class TempDirTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view relative) const { return dir_.Join(relative); }
  TempDir dir_;
};

// Moves the user's runtime directory, where named pipes are made, into `dir` (an existing private
// directory, a test's own) for this process and the programs it starts while it lives, and back
// after: neither a test's pipes nor the lock file a killed server leaves behind land in the real
// home. Made before the test starts threads.
class ScopedRuntimeDirectory {
 public:
  explicit ScopedRuntimeDirectory(const std::string& dir);
  ~ScopedRuntimeDirectory();
  ScopedRuntimeDirectory(const ScopedRuntimeDirectory&) = delete;
  ScopedRuntimeDirectory& operator=(const ScopedRuntimeDirectory&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Writes `bytes` into a new file with `mode`, creating missing parent directories.
void WriteFile(const std::string& path, std::string_view bytes, platform::Mode mode = 0600);
void MakeDir(const std::string& path);
std::string ReadFile(const std::string& path);
// Copies a directory tree (folders, files and their modes: a credential directory open to others
// is refused) to `to`, which must not exist.
void CopyTree(const std::string& from, const std::string& to);
// Whether the entry exists (a dangling link does).
bool Exists(const std::string& path);
// The names in a directory, sorted; none when it cannot be read (it may not exist).
std::vector<std::string> List(const std::string& path);

}  // namespace support
