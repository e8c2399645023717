// The owner-only file backend: its modes, file names, atomic replacement and damaged files.
#include "credentialstore/file_backend.h"

#include <gtest/gtest.h>

#include "credentialstore/backend_conformance.h"
#include "credentialstore/errors.h"
#include "credentialstore/store.h"
#include "credentialstore/system_backend.h"
#include "crypto/hash.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "support/others_access.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wine.h"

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
  SKIP_UNDER_WINE("make a symbolic link");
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

// Reading a damaged file is kErrInvalid. A listing judges a file only once the name it is stored
// under shows its namespace: then it is one damaged entry among the others; a file whose target
// cannot be read (or is not the one its name stands for) is left out.
TEST_F(FileBackendTest, DamagedFiles) {
  auto backend = Open();
  const std::string name = FileBackend::FileName("Morvane/installation");
  const std::string good = R"({"schema_version":"morvane.credential/v1","target":"Morvane/installation","blob":"eA=="})";
  struct Case {
    std::string_view text;
    bool listed_as_damaged;
  };
  const Case cases[] = {
      {"garbage", false},
      {"", false},
      {R"({"schema_version":"morvane.credential/v1","target":"Morvane/instal)", false},
      {R"({"schema_version":"morvane.credential/v2","target":"Morvane/installation","blob":"eA=="})", true},
      {R"({"schema_version":"morvane.credential/v1","target":"Morvane/installation","blob":"eA"})", true},
      {R"({"schema_version":"morvane.credential/v1","target":"Morvane/installation","blob":""})", true},
      {R"({"schema_version":"morvane.credential/v1","target":"Morvane/installation"})", true},
      {R"({"schema_version":"morvane.credential/v1","target":"Morvane/other","blob":"eA=="})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteRaw(name, c.text);
    EXPECT_TRUE(backend->Read("Morvane/installation").error().Is(kErrInvalid));
    auto listed = backend->Enumerate("Morvane/");
    ASSERT_OK(listed);
    if (c.listed_as_damaged) {
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].target, "Morvane/installation");
      EXPECT_TRUE((*listed)[0].damaged);
    } else {
      EXPECT_TRUE(listed->empty());
    }
    // Outside the namespace asked for, nothing is judged at all.
    EXPECT_TRUE(backend->Enumerate("Morvane/pull-operation/")->empty());
  }
  WriteRaw(name, good);
  EXPECT_EQ(backend->Read("Morvane/installation")->blob, "x");
  // A record file that is a link is not followed, not even to a good record.
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(platform::WriteFileAtomic(root_, "outside", good).ok());
  ASSERT_TRUE(platform::Remove(dir_ + "/" + name).ok());
  ASSERT_TRUE(platform::CreateSymlink(root_ + "/outside", dir_ + "/" + name).ok());
  EXPECT_TRUE(backend->Read("Morvane/installation").error().Is(kErrInvalid));
  EXPECT_TRUE(backend->Enumerate("Morvane/")->empty());
}

// Damaged files of other profiles and unreadable files never block a profile's listing, and the
// clean-up of damaged records removes the file-level damage of its own namespace.
TEST_F(FileBackendTest, DamagedFilesBlockOnlyTheirOwnNamespaceUntilCleared) {
  std::shared_ptr<Backend> backend = Open();
  ASSERT_NE(backend, nullptr);
  base::Context ctx = base::Context::Background();
  auto dudorazed = AsOperationSecretStore(*ForLocalProfile(LocalProfile::kDudorazed, backend));
  auto codex = AsOperationSecretStore(*ForLocalProfile(LocalProfile::kCodex, backend));
  using namespace std::chrono;
  const PullOperationSecret kept{"op_" + std::string(22, 'k'), std::string(43, 'T'), std::string(64, 'a'),
                                 Time{} + hours(500000)};
  ASSERT_TRUE(dudorazed->SavePullOperation(ctx, kept).ok());
  ASSERT_TRUE(codex->SavePullOperation(ctx, kept).ok());

  // Garbage whose target cannot be read, one file in each profile's pull-operation namespace,
  // and one under a name no target of ours has.
  const std::string damaged_id = "op_" + std::string(22, 'd');
  WriteRaw(FileBackend::FileName("Morvane/pull-operation/" + damaged_id), "not json at all");
  WriteRaw(FileBackend::FileName("Morvane/hosts/codex/pull-operation/" + damaged_id), "{");
  WriteRaw(std::string(64, 'f'), "garbage");
  EXPECT_EQ(dudorazed->ListPullOperations(ctx, 100)->size(), 1u);
  EXPECT_EQ(codex->ListPullOperations(ctx, 100)->size(), 1u);

  // A damaged file that still names its target: it blocks its own namespace's listing only.
  auto damaged_file = [](const std::string& target) {
    return R"({"schema_version":"morvane.credential/v1","target":")" + target + R"(","blob":"not base64!"})";
  };
  for (const std::string prefix : {"Morvane/pull-operation/", "Morvane/hosts/codex/pull-operation/"}) {
    WriteRaw(FileBackend::FileName(prefix + damaged_id), damaged_file(prefix + damaged_id));
  }
  EXPECT_TRUE(dudorazed->ListPullOperations(ctx, 100).error().Is(kErrInvalid));
  ASSERT_TRUE(dudorazed->RemoveDamagedPullOperations(ctx).ok());
  auto listed = dudorazed->ListPullOperations(ctx, 100);
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, std::vector<PullOperationSecret>{kept});
  EXPECT_TRUE(codex->ListPullOperations(ctx, 100).error().Is(kErrInvalid));
  ASSERT_TRUE(codex->RemoveDamagedPullOperations(ctx).ok());
  EXPECT_EQ(*codex->ListPullOperations(ctx, 100), std::vector<PullOperationSecret>{kept});
}

// A record file as another account writes it, for `target`.
std::string RecordFileText(std::string_view target, std::string_view blob_base64) {
  return R"({"schema_version":"morvane.credential/v1","target":")" + std::string(target) + R"(","blob":")" +
         std::string(blob_base64) + R"("})";
}

// A credential folder found open to another account of this computer, who put its own record in
// it (over the person's), is refused as it stands: neither made private nor read. A folder of that
// account's own is refused without its mode being touched either.
TEST_F(FileBackendTest, AFolderFoundOpenToAnotherAccountIsRefusedAsItStands) {
  if (auto why = support::NoOtherAccount()) {
    GTEST_SKIP() << *why;
  }
  // The other account reaches the state folder as it would reach a shared one.
  ASSERT_TRUE(platform::Chmod(root_, 0755).ok());
  ASSERT_TRUE(platform::MkdirAll(root_ + "/state", 0700).ok());
  ASSERT_TRUE(platform::Chmod(root_ + "/state", 01777).ok());
  const std::string name = FileBackend::FileName("Morvane/installation");
  struct Row {
    std::string_view name;
    bool made_by_person;  // the folder, before the other account's script
    std::string script;
    std::string_view cause;
  };
  const Row rows[] = {
      {"the person's folder opened, a record put in by the other account", true,
       "printf '%s' '" + RecordFileText("Morvane/installation", "dGhlaXJz") + "' > '" + dir_ + "/theirs'\n" +
           "mv -f '" + dir_ + "/theirs' '" + dir_ + "/" + name + "'",
       "is open to other users (mode 0777)"},
      {"a folder the other account made first, readable by all", false, "mkdir -m 0755 '" + dir_ + "'",
       "is owned by user "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.made_by_person) {
      auto backend = Open();
      ASSERT_NE(backend, nullptr);
      ASSERT_OK(backend->Write("Morvane/installation", "mine"));
      ASSERT_TRUE(platform::Chmod(dir_, 0777).ok());
    }
    ASSERT_TRUE(support::RunShellAsOtherAccount(row.script));
    const platform::FileInfo before = platform::Lstat(dir_).value();
    auto opened = FileBackend::Open(dir_);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().Is(platform::kPermission)) << opened.error().message();
    EXPECT_NE(opened.error().message().find(dir_ + " " + std::string(row.cause)), std::string::npos)
        << opened.error().message();
    const platform::FileInfo after = platform::Lstat(dir_).value();
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.uid, before.uid);
    // Nor does the store the programs use read through it.
    SystemBackendOptions options;
    options.state_directory = root_ + "/state";
    options.try_secret_service = false;
    std::shared_ptr<Backend> store = SystemBackendOnDemand(options);
    auto read = store->Read("Morvane/installation");
    ASSERT_FALSE(read.ok());
    EXPECT_FALSE(read.error().Is(kErrNotFound));
    EXPECT_EQ(platform::Lstat(dir_)->mode, before.mode);
    ASSERT_TRUE(platform::RemoveAll(dir_).ok());
  }
}

// What reading and listing make of a record file that is not the person's alone: kErrInvalid
// naming the file and why (as for a damaged record, the answer is to log in again, which replaces
// the file), and no listing entry.
void ExpectNoRecord(FileBackend& backend, const std::string& path) {
  auto read = backend.Read("Morvane/installation");
  ASSERT_FALSE(read.ok()) << "the record was read: " << read->blob;
  EXPECT_TRUE(read.error().Is(kErrInvalid)) << read.error().message();
  const std::string cause = platform::NotUsersOwn(platform::Lstat(path).value());
  ASSERT_FALSE(cause.empty());
  EXPECT_NE(read.error().message().find(path + " " + cause), std::string::npos) << read.error().message();
  auto listed = backend.Enumerate("Morvane/");
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
}

// A record of the person's own that others may change.
TEST_F(FileBackendTest, ARecordOthersMayChangeIsNoRecord) {
  auto backend = Open();
  ASSERT_NE(backend, nullptr);
  ASSERT_OK(backend->Write("Morvane/installation", "mine"));
  const std::string path = dir_ + "/" + FileBackend::FileName("Morvane/installation");
  ASSERT_TRUE(support::LetOthersChange(path));
  ExpectNoRecord(*backend, path);
  // A login writes the record again, as the person's own and private.
  ASSERT_OK(backend->Write("Morvane/installation", "mine again"));
  EXPECT_EQ(backend->Read("Morvane/installation")->blob, "mine again");
}

// A record another account of this computer put in the person's folder while it was open, found
// once the folder is private again.
TEST_F(FileBackendTest, ARecordOfAnotherAccountsIsNoRecord) {
  if (auto why = support::NoOtherAccount()) {
    GTEST_SKIP() << *why;
  }
  ASSERT_TRUE(platform::Chmod(root_, 0755).ok());
  ASSERT_TRUE(platform::MkdirAll(root_ + "/state", 0755).ok());
  auto backend = Open();
  ASSERT_NE(backend, nullptr);
  ASSERT_OK(backend->Write("Morvane/installation", "mine"));
  const std::string path = dir_ + "/" + FileBackend::FileName("Morvane/installation");
  ASSERT_TRUE(platform::Chmod(dir_, 0777).ok());
  ASSERT_TRUE(support::RunShellAsOtherAccount("printf '%s' '" + RecordFileText("Morvane/installation", "dGhlaXJz") +
                                              "' > '" + dir_ + "/theirs'\nmv -f '" + dir_ + "/theirs' '" + path + "'"));
  ASSERT_TRUE(platform::Chmod(dir_, 0700).ok());
  ASSERT_NE(platform::Lstat(path)->uid, platform::Lstat(dir_)->uid);
  ExpectNoRecord(*backend, path);
  ASSERT_OK(backend->Write("Morvane/installation", "mine again"));
  EXPECT_EQ(backend->Read("Morvane/installation")->blob, "mine again");
  EXPECT_EQ(platform::Lstat(path)->uid, platform::Lstat(dir_)->uid);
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
  // Where the system keeps the records itself, they outlive the directory.
  EXPECT_OK(backend->Delete("Morvane/device-id"));
}

}  // namespace
}  // namespace credentialstore
