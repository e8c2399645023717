// Scratch directories under the system's temporary directory: a unique name is taken by
// creating a temporary file, which is then replaced by a 0700 directory of the same name.
#include "credentialstore/scratch_dir.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace credentialstore::testing {

ScratchDir::ScratchDir() {
  std::string base = platform::Getenv("TMPDIR").value_or("/tmp");
  if (base.empty() || base.front() != '/') base = "/tmp";
  auto temp = platform::CreateTemp(base, "credentialstore-test-*");
  EXPECT_TRUE(temp.ok()) << temp.error().message();
  if (!temp.ok()) return;
  (void)temp->file.Close();
  auto removed = platform::Remove(temp->path);
  auto made = removed.ok() ? platform::Mkdir(temp->path, 0700) : removed;
  EXPECT_TRUE(made.ok()) << made.error().message();
  if (made.ok()) path_ = temp->path;
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) (void)platform::RemoveAll(path_);
}

}  // namespace credentialstore::testing
