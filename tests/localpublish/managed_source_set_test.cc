// Managed publish source sets: staging, the on-disk layout, expiry, terminal marks, reactivation,
// search and clean-up.
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "jsonio/read.h"
#include "localpublish/errors.h"
#include "localpublish/managed_source_set.h"
#include "support/status.h"
#include "support/stepping_clock.h"
#include "support/temp_dir.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/wine.h"

namespace localpublish {
namespace {

using support::Exists;
using support::List;
using support::WriteFile;

const ManagedSourceSetBinding kBinding{"codex", std::string(64, 'a')};

class ManagedSets : public ::testing::Test {
 protected:
  void SetUp() override { Limit({}); }
  // Reopens the store with these limits.
  void Limit(ManagedStagerLimits limits) {
    auto stager = NewManagedFileStager(Base(), clock_, crypto::SystemRandom(), limits);
    ASSERT_TRUE(stager.ok());
    stager_ = std::move(stager).value();
  }
  std::string Base() const { return dir_.Join("app/managed-publish"); }
  std::string Source(std::string_view name, std::string_view bytes = "content") {
    std::string path = dir_.Join("docs/" + std::string(name));
    if (!Exists(path)) WriteFile(path, bytes);
    return path;
  }
  base::Result<ManagedSourceSet> StageOne(std::string_view name, std::string_view publish = "") {
    std::vector<ManagedFile> files{{Source(name), std::string(publish)}};
    return stager_->StageFiles(files, "", kBinding);
  }
  void Sized(const std::string& path, std::uint64_t size) {
    WriteFile(path, "");
    auto file = platform::OpenRegularNoFollowForWrite(path);
    ASSERT_TRUE(file.ok() && file->Truncate(size).ok());
  }
  platform::Mode ModeOf(const std::string& path) { return platform::Lstat(path)->mode; }

  support::TempDir dir_;
  support::StillClock clock_;
  std::unique_ptr<ManagedFileStager> stager_;
};

TEST_F(ManagedSets, OneHtmlFileBecomesTheIndexWithItsTitle) {
  std::vector<ManagedFile> files{{Source("Quarterly Report.html", "<p>q</p>"), "report.html"}};
  auto set = stager_->StageFiles(files, "report.html", kBinding);
  ASSERT_OK(set);
  EXPECT_TRUE(ValidSourceSetID(set->source_set_id));
  EXPECT_EQ(set->entry_path, "index.html");
  EXPECT_EQ(set->publish_path, "index.html");
  EXPECT_EQ(set->default_title, "Quarterly Report");
  EXPECT_EQ(set->paths, std::vector<std::string>{"index.html"});
  EXPECT_EQ(set->manifest.files()[0].mime_type, "text/html; charset=utf-8");
  EXPECT_EQ(set->expires_at, set->created_at.Add(std::chrono::hours(24)));
  EXPECT_FALSE(set->terminal_at);

  std::string set_dir = Base() + "/" + set->source_set_id;
  EXPECT_EQ(set->root, platform::NativePolicy().Join({set_dir, "root"}));
  EXPECT_EQ(List(set_dir), (std::vector<std::string>{"root", "source-set.json"}));
  for (const std::string& dir : {Base(), set_dir, set->root}) EXPECT_EQ(ModeOf(dir), 0700u) << dir;
  EXPECT_EQ(ModeOf(set_dir + "/source-set.json"), 0600u);
  EXPECT_EQ(ModeOf(set->root + "/index.html"), 0600u);
  EXPECT_EQ(support::ReadFile(set->root + "/index.html"), "<p>q</p>");

  jsonio::ReadOptions options;
  options.max_bytes = kMaxSourceSetMetadataBytes;
  auto metadata = jsonio::Parse(support::ReadFile(set_dir + "/source-set.json"), options);
  ASSERT_TRUE(metadata.ok());
  std::vector<std::string> keys;
  for (const auto& m : metadata->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "source_set_id", "host", "workspace_identity",
                                            "entry_path", "default_title", "manifest_hash", "files", "created_at",
                                            "expires_at"}));
  EXPECT_EQ(metadata->Find("created_at")->string_value(), "2026-08-13T10:00:00Z");
  EXPECT_EQ(metadata->Find("expires_at")->string_value(), "2026-08-14T10:00:00Z");
}

TEST_F(ManagedSets, RefusedStagingsLeaveNoSetFolder) {
  std::string a = Source("a.txt"), b = Source("b.txt");
  const struct {
    const char* name;
    std::vector<ManagedFile> files;
    std::string entry;
  } cases[] = {
      {"two files without an entry", {{a, ""}, {b, ""}}, ""},
      {"entry differing in case", {{a, "A.txt"}, {b, ""}}, "a.txt"},
      {"paths equal after case folding", {{a, "x/B.txt"}, {b, "x/b.txt"}}, "x/b.txt"},
      {"protected publish path", {{a, ".env"}}, ""},
      {"protected publish folder name", {{a, "keys/id_rsa"}}, ""},
      {"relative source", {{"docs/a.txt", ""}}, ""},
      {"source under a protected folder", {{Source(".git/config"), "notes.txt"}}, ""},
      {"source with a protected name", {{Source("id_ed25519"), "key.txt"}}, ""},
      {"source that is missing", {{dir_.Join("docs/none.txt"), ""}}, ""},
      {"entry not among the files", {{a, ""}, {b, ""}}, "c.txt"},
  };
  for (const auto& c : cases) {
    auto set = stager_->StageFiles(c.files, c.entry, kBinding);
    EXPECT_TRUE(!set.ok() && set.error().Is(kErrInvalidManagedFile)) << c.name;
  }
  EXPECT_TRUE(stager_->StageFiles(std::vector<ManagedFile>{}, "", kBinding).error().Is(kErrInvalidManagedFile));
  EXPECT_TRUE(List(Base()).empty());
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(platform::CreateSymlink(a, dir_.Join("docs/link.txt")).ok());
  EXPECT_TRUE(stager_->StageFiles(std::vector<ManagedFile>{{dir_.Join("docs/link.txt"), ""}}, "", kBinding)
                  .error()
                  .Is(kErrInvalidManagedFile));
  EXPECT_TRUE(List(Base()).empty());
}

// Sources are judged where they really are: a folder where tools keep credentials, a link to a
// folder that leads into one, or a second name of a file, is refused under any innocent name.
TEST_F(ManagedSets, SourcesAreJudgedByWhereTheyReallyAre) {
  const std::string home = dir_.Join("home");
  WriteFile(home + "/.git/config", "[remote]");
  const bool links = !platform::WineVersion();  // Wine makes no symbolic links
  if (links) {
    ASSERT_TRUE(platform::CreateSymlink(home + "/.git", home + "/project").ok());
  }
  WriteFile(home + "/plain.txt", "shared");
  ASSERT_TRUE(platform::CreateHardLink(home + "/plain.txt", home + "/second-name.txt").ok());
  const struct {
    const char* name;
    std::string source;
  } cases[] = {
      {"ssh client configuration", home + "/.ssh/config"},
      {"cloud credentials in another dot-folder", home + "/.aws/credentials"},
      {"cloud credentials two folders down", home + "/.config/gcloud/credentials.db"},
      {"container registry logins", home + "/.docker/config.json"},
      {"netrc", home + "/.netrc"},
      {"a folder link that leads into .git", links ? home + "/project/config" : home + "/.git/config"},
      {"a file with a second name", home + "/second-name.txt"},
  };
  for (const auto& c : cases) {
    if (!Exists(c.source)) WriteFile(c.source, "secret");
    auto set = stager_->StageFiles(std::vector<ManagedFile>{{c.source, "notes.txt"}}, "", kBinding);
    EXPECT_TRUE(!set.ok() && set.error().Is(kErrInvalidManagedFile)) << c.name;
  }
  EXPECT_TRUE(List(Base()).empty());
  WriteFile(home + "/.config/editor/settings.txt", "theme");
  EXPECT_TRUE(stager_->StageFiles(std::vector<ManagedFile>{{home + "/.config/editor/settings.txt", ""}}, "", kBinding)
                  .ok());
}

// A file is published under the name its folder stores, whatever letter case the caller wrote,
// where names fold case; elsewhere another spelling names no file.
TEST_F(ManagedSets, AFileTakesTheNameItsFolderStores) {
  Source("sub/notes.txt", "n");
  Source("Quarterly Report.html", "<p>q</p>");
  const struct {
    std::string written;
    std::vector<std::string> paths;
    std::string title;
  } cases[] = {
      {dir_.Join("DOCS/SUB/NOTES.TXT"), {"notes.txt"}, "notes"},
      {dir_.Join("docs/quarterly REPORT.HTML"), {"index.html"}, "Quarterly Report"},
  };
  for (const auto& c : cases) {
    auto set = stager_->StageFiles(std::vector<ManagedFile>{{c.written, ""}}, "", kBinding);
    if (!platform::NativePolicy().FoldsCase()) {
      EXPECT_TRUE(!set.ok() && set.error().Is(kErrInvalidManagedFile)) << c.written;
      continue;
    }
    ASSERT_OK(set);
    EXPECT_EQ(set->paths, c.paths) << c.written;
    EXPECT_EQ(set->default_title, c.title) << c.written;
  }
}

TEST_F(ManagedSets, SizeLimits) {
  Sized(dir_.Join("docs/huge.bin"), content::kMaxBlobBytes + 1);  // refused from its size alone, never read
  EXPECT_TRUE(stager_->StageFiles(std::vector<ManagedFile>{{dir_.Join("docs/huge.bin"), ""}}, "", kBinding)
                  .error()
                  .Is(kErrInvalidManagedFile));
  Limit({.max_file_bytes = 64, .max_total_bytes = 5 * 64});
  Sized(dir_.Join("docs/over.bin"), 64 + 1);
  EXPECT_TRUE(stager_->StageFiles(std::vector<ManagedFile>{{dir_.Join("docs/over.bin"), ""}}, "", kBinding)
                  .error()
                  .Is(kErrInvalidManagedFile));
  std::vector<ManagedFile> files;
  for (int i = 0; i < 5; ++i) {
    std::string path = dir_.Join("docs/part" + std::to_string(i) + ".bin");
    Sized(path, 64);
    files.push_back({path, ""});
  }
  files.push_back({Source("tail.txt", "x"), ""});
  EXPECT_TRUE(stager_->StageFiles(files, "tail.txt", kBinding).error().Is(domain::kErrQuotaExceeded));
  EXPECT_TRUE(List(Base()).empty());
  files.pop_back();
  auto full = stager_->StageFiles(files, "part0.bin", kBinding);
  ASSERT_OK(full);
  EXPECT_EQ(full->manifest.total_bytes(), 5 * 64);
}

TEST_F(ManagedSets, AtMostSixtyFourSets) {
  const ManagedStagerLimits defaults;
  EXPECT_EQ(defaults.max_file_bytes, content::kMaxBlobBytes);
  EXPECT_EQ(defaults.max_total_bytes, content::kMaxManifestBytes);
  EXPECT_EQ(defaults.max_sets, 64u);
  Limit({.max_sets = 3});
  for (int i = 0; i < 3; ++i) ASSERT_OK(StageOne("n" + std::to_string(i) + ".txt")) << i;
  EXPECT_TRUE(StageOne("one-more.txt").error().Is(kErrInvalidManagedFile));
  EXPECT_EQ(List(Base()).size(), 3u);
}

TEST_F(ManagedSets, ExpiryTerminalMarksAndReactivation) {
  auto set = StageOne("a.txt");
  ASSERT_TRUE(set.ok());
  const std::string id = set->source_set_id;
  EXPECT_TRUE(stager_->Reactivate(id, kBinding).error().Is(kErrManagedSetExpired));
  ASSERT_TRUE(stager_->MarkTerminal(id).ok());
  EXPECT_TRUE(stager_->Load(id, kBinding).error().Is(kErrManagedSetExpired));
  auto revived = stager_->Reactivate(id, kBinding);
  ASSERT_TRUE(revived.ok());
  EXPECT_FALSE(revived->terminal_at);
  EXPECT_TRUE(stager_->Load(id, kBinding).ok());

  clock_.Advance(std::chrono::hours(24));
  EXPECT_TRUE(stager_->Load(id, kBinding).error().Is(kErrManagedSetExpired));
  EXPECT_TRUE(stager_->LoadRetained(id, kBinding).ok());
  ASSERT_TRUE(stager_->MarkTerminal(id).ok());
  EXPECT_TRUE(stager_->Reactivate(id, kBinding).error().Is(kErrManagedSetExpired));

  EXPECT_TRUE(stager_->LoadRetained(id, {"dudorazed", kBinding.workspace_identity}).error().Is(kErrInvalidManagedFile));
  EXPECT_TRUE(stager_->Load("pf_notthere", kBinding).error().Is(kErrManagedSetMissing));
  EXPECT_TRUE(stager_->Load("pf_" + std::string(24, 'Z'), kBinding).error().Is(kErrManagedSetMissing));
}

TEST_F(ManagedSets, RootMustStillHoldExactlyTheStagedFiles) {
  auto set = StageOne("a.txt");
  ASSERT_TRUE(set.ok());
  WriteFile(set->root + "/.artifact/state.json", "{}");
  EXPECT_TRUE(stager_->Load(set->source_set_id, kBinding).ok());
  WriteFile(set->root + "/extra.txt", "x");
  EXPECT_TRUE(stager_->Load(set->source_set_id, kBinding).error().Is(kErrInvalidManagedFile));
  ASSERT_TRUE(platform::Remove(set->root + "/extra.txt").ok());
  ASSERT_TRUE(platform::Remove(set->root + "/a.txt").ok());
  EXPECT_TRUE(stager_->Load(set->source_set_id, kBinding).error().Is(kErrInvalidManagedFile));
}

TEST_F(ManagedSets, FindByManifestTakesTheNewest) {
  auto first = StageOne("a.txt");
  clock_.Advance(std::chrono::minutes(5));
  auto second = StageOne("a.txt");
  auto other = StageOne("b.txt");
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());
  auto found = stager_->FindByManifest(kBinding, first->manifest.hash(), "a.txt");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->source_set_id, second->source_set_id);
  EXPECT_TRUE(stager_->FindByManifest({"codex", std::string(64, 'b')}, first->manifest.hash(), "a.txt")
                  .error()
                  .Is(kErrManagedSetMissing));
  EXPECT_TRUE(stager_->FindByManifest(kBinding, first->manifest.hash(), "a/../b").error().Is(kErrManagedSetMissing));
}

TEST_F(ManagedSets, CleanupRemovesOnlySetsPastRetention) {
  auto terminal = StageOne("t.txt");
  auto busy = StageOne("b.txt");
  auto active = StageOne("a.txt");
  ASSERT_TRUE(terminal.ok() && busy.ok() && active.ok());
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(stager_->MarkTerminal(terminal->source_set_id).ok());
  ASSERT_TRUE(stager_->MarkTerminal(busy->source_set_id).ok());
  support::MakeDir(Base() + "/" + busy->source_set_id + "/.artifact-txn-" + std::string(64, 'c'));
  WriteFile(Base() + "/stray.txt", "x");  // does not stop the clean-up

  clock_.Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  ASSERT_TRUE(stager_->Cleanup().ok());
  EXPECT_EQ(List(Base()).size(), 4u);
  clock_.Advance(std::chrono::seconds(1));  // terminal_at + 24 h, well before its expiry + 24 h
  ASSERT_TRUE(stager_->Cleanup().ok());
  EXPECT_FALSE(Exists(Base() + "/" + terminal->source_set_id));
  EXPECT_TRUE(Exists(Base() + "/" + busy->source_set_id));
  EXPECT_TRUE(Exists(Base() + "/" + active->source_set_id));

  clock_.Advance(std::chrono::hours(24));  // expires_at + 24 h of the active set
  ASSERT_TRUE(StageOne("new.txt").ok());
  EXPECT_FALSE(Exists(Base() + "/" + active->source_set_id));
  EXPECT_TRUE(Exists(Base() + "/" + busy->source_set_id));
}

}  // namespace
}  // namespace localpublish
