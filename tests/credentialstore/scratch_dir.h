// A private scratch directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace credentialstore::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Empty when the directory could not be made (the test has then failed).
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace credentialstore::testing
