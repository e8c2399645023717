// Scratch directories under the system's temporary directory.
#include "credentialstore/scratch_dir.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/special_files.h"

namespace credentialstore::testing {

ScratchDir::ScratchDir() {
  auto made = platform::MakeTempDirectory("credentialstore-test-");
  EXPECT_TRUE(made.ok()) << made.error().message();
  if (made.ok()) path_ = *made;
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) (void)platform::RemoveAll(path_);
}

}  // namespace credentialstore::testing
