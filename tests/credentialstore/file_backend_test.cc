// The owner-only file backend: its modes, file names, atomic replacement and damaged files.
#include "credentialstore/file_backend.h"

#include <gtest/gtest.h>

#include "credentialstore/backend_conformance.h"
#include "credentialstore/errors.h"
#include "credentialstore/system_backend.h"
#include "crypto/hash.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace credentialstore {
namespace {

class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path();
    dir_ = root_ + "/state/credentials";
  }

  std::unique_ptr<FileBackend> Open(FileBackendOptions options = {}) {
    auto backend = FileBackend::Open(dir_, std::move(options));
    EXPECT_OK(backend);
    return backend.ok() ? std::move(*backend) : nullptr;
  }
  platform::Mode ModeOf(const std::string& path) {
    auto info = platform::Lstat(path);
    EXPECT_OK(info);
    return info.ok() ? info->mode : 0;
  }
  void WriteRaw(const std::string& name, std::string_view text) {
    ASSERT_TRUE(platform::WriteFileAtomic(dir_, name, text).ok());
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    auto entries = platform::ReadDir(dir_);
    EXPECT_TRUE(entries.ok());
    if (entries.ok()) {
      for (const auto& entry : *entries) names.push_back(entry.name);
    }
    return names;
  }

  support::TempDir scratch_;
  std::string root_;
  std::string dir_;
};

TEST_F(FileBackendTest, Conformance) {
  auto backend = Open();
  ASSERT_NE(backend, nullptr);
  testing::CheckBackendConformance(*backend);
}

TEST_F(FileBackendTest, OwnerOnlyModesAndDigestNames) {
  ASSERT_TRUE(platform::MkdirAll(dir_, 0755).ok());
  auto backend = Open();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  ASSERT_TRUE(backend->Write("Morvane/Device-ID", "x").ok());
  const std::string name = crypto::Sha256Hex("morvane/device-id");
  EXPECT_EQ(FileBackend::FileName("MORVANE/device-id"), name);
  EXPECT_EQ(ModeOf(dir_ + "/" + name), 0600u);
  EXPECT_EQ(ModeOf(dir_ + "/.lock"), 0600u);
  EXPECT_EQ(Names(), (std::vector<std::string>{".lock", name}));
  auto text = platform::ReadFileNoFollow(dir_ + "/" + name, 1024);
  ASSERT_OK(text);
  EXPECT_EQ(*text,
            R"({"schema_version":"morvane.credential/v1","target":"Morvane/Device-ID","blob":"eA=="})");
}

TEST_F(FileBackendTest, RefusesALinkedDirectory) {
  ASSERT_TRUE(platform::MkdirAll(root_ + "/elsewhere", 0700).ok());
  ASSERT_TRUE(platform::MkdirAll(root_ + "/state", 0700).ok());
  ASSERT_TRUE(platform::CreateSymlink(root_ + "/elsewhere", dir_).ok());
  EXPECT_FALSE(FileBackend::Open(dir_).ok());
}

// A write stopped at any step, as by a crash, leaves the old record readable and no stray file
// that reading or listing would take for a record.
TEST_F(FileBackendTest, InterruptedWritesLeaveTheOldRecord) {
  for (std::string_view step : {platform::kAtomicStepWrite, platform::kAtomicStepSync, platform::kAtomicStepRename}) {
    SCOPED_TRACE(step);
    auto plain = Open();
    ASSERT_TRUE(plain->Write("Morvane/installation", "old").ok());
    FileBackendOptions options;
    options.continue_before = [step](std::string_view at) { return at != step; };
    auto crashing = Open(std::move(options));
    EXPECT_FALSE(crashing->Write("Morvane/installation", "new").ok());
    EXPECT_EQ(plain->Read("Morvane/installation")->blob, "old");
    auto listed = plain->Enumerate("Morvane/");
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].blob, "old");
    ASSERT_TRUE(plain->Write("Morvane/installation", "new").ok());
    EXPECT_EQ(plain->Read("Morvane/installation")->blob, "new");
    ASSERT_TRUE(platform::RemoveAll(dir_).ok());
  }
}

TEST_F(FileBackendTest, DamagedFilesAreInvalidRecords) {
  auto backend = Open();
  const std::string name = FileBackend::FileName("Morvane/installation");
  const std::string good = R"({"schema_version":"morvane.credential/v1","target":"Morvane/installation","blob":"eA=="})";
  for (std::string_view text :
       {std::string_view("garbage"), std::string_view(""),
        std::string_view(R"({"schema_version":"morvane.credential/v2","target":"Morvane/installation","blob":"eA=="})"),
        std::string_view(R"({"schema_version":"morvane.credential/v1","target":"Morvane/installation","blob":"eA"})"),
        std::string_view(R"({"schema_version":"morvane.credential/v1","target":"Morvane/installation","blob":""})"),
        std::string_view(R"({"schema_version":"morvane.credential/v1","target":"Morvane/other","blob":"eA=="})"),
        std::string_view(R"({"schema_version":"morvane.credential/v1","target":"Morvane/installation"})")}) {
    WriteRaw(name, text);
    EXPECT_TRUE(backend->Read("Morvane/installation").error().Is(kErrInvalid)) << text;
    EXPECT_TRUE(backend->Enumerate("Morvane/").error().Is(kErrInvalid)) << text;
  }
  WriteRaw(name, good);
  EXPECT_EQ(backend->Read("Morvane/installation")->blob, "x");
  // A record file that is a link is not followed, not even to a good record.
  ASSERT_TRUE(platform::WriteFileAtomic(root_, "outside", good).ok());
  ASSERT_TRUE(platform::Remove(dir_ + "/" + name).ok());
  ASSERT_TRUE(platform::CreateSymlink(root_ + "/outside", dir_ + "/" + name).ok());
  EXPECT_TRUE(backend->Read("Morvane/installation").error().Is(kErrInvalid));
  EXPECT_TRUE(backend->Enumerate("Morvane/").error().Is(kErrInvalid));
}

// A state directory that cannot be used fails the calls that need a record, not the start, and
// the first call after it became usable succeeds.
TEST_F(FileBackendTest, OnDemandBackendReportsAnUnusableDirectoryPerCall) {
  ASSERT_TRUE(platform::WriteFileAtomic(root_, "state", "not a directory").ok());
  SystemBackendOptions options;
  options.state_directory = root_ + "/state";
  options.try_secret_service = false;
  std::shared_ptr<Backend> backend = SystemBackendOnDemand(options);
  EXPECT_FALSE(backend->Read("Morvane/device-id").ok());
  EXPECT_FALSE(backend->Read("Morvane/device-id").error().Is(kErrNotFound));
  EXPECT_FALSE(backend->Write("Morvane/device-id", "x").ok());

  ASSERT_TRUE(platform::Remove(root_ + "/state").ok());
  ASSERT_TRUE(backend->Write("Morvane/device-id", "x").ok());
  EXPECT_EQ(backend->Read("MORVANE/device-id")->blob, "x");
  EXPECT_EQ(ModeOf(dir_), 0700u);
}

}  // namespace
}  // namespace credentialstore
