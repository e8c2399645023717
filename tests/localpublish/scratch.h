// Scratch directories and small file helpers for the workspace tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scratch {

// A scratch directory under the system's temporary directory (by its real path, so a scanner's
// resolved root equals it), removed with everything in it.
class TempDir {
 public:
  TempDir();
  // Under `base` instead (a file system in memory, for tests that write and flush a great deal).
  explicit TempDir(std::string_view base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes `bytes` into a new file, creating missing parent directories.
void WriteFile(const std::string& path, std::string_view bytes);
void MakeDir(const std::string& path);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> List(const std::string& path);

}  // namespace scratch
