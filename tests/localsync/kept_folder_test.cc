// The names of folders a pull or restore kept, and what an answer names of them.
#include "localsync/kept_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/state.h"
#include "platform/path_policy.h"
#include "support/others_access.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace localsync {
namespace {

// The encoded part of a backup name may itself hold a hyphen: the digest of "op-56" encodes as
// "hIU__Du-". The operation's mark is that whole part, so a pull's own backup whose random part
// happens to end the same way is never taken for a folder the operation kept.
TEST(KeptFolder, TheMarkIsTheWholeEncodedPartOfTheName) {
  support::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Control control, ResolveControl(dir.Join("site")));
  Journal journal;
  journal.operation_id = "op-56";
  const std::string kept = KeptFolderName(std::chrono::system_clock::time_point{}, journal);
  EXPECT_EQ(kept, "19700101T000000.000000000Z-hIU__Du-");

  const platform::PathPolicy& policy = platform::NativePolicy();
  const std::string backups = policy.Join({control.root, std::string(kMetadataDirName), std::string(kBackupName)});
  const std::string own = "20260813T100000.000000000Z-hZLqQ8W-";
  support::MakeDir(policy.Join({backups, own}));
  const std::string own_answer = std::string(kMetadataDirName) + "/" + std::string(kBackupName) + "/" + own;
  EXPECT_EQ(KeptAnswer(control, journal, own_answer), own_answer);

  // With a folder the operation kept beside it, the answer names the backups folder.
  support::MakeDir(policy.Join({backups, kept}));
  EXPECT_EQ(KeptAnswer(control, journal, own_answer), std::string(kMetadataDirName) + "/" + std::string(kBackupName));
}

// The answer's `backup` stays what it was; `backups` names every place once there are several, the
// operation's own backup first. Only what the user owns is taken for kept beside the root: another
// account may make an entry of any name in a parent open to it.
TEST(KeptFolder, EveryPlaceOfTheUsersOwnIsNamed) {
  support::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Control control, ResolveControl(dir.Join("site")));
  Journal journal;
  journal.operation_id = "op-56";
  const platform::PathPolicy& policy = platform::NativePolicy();
  const std::string own = ".artifact/backup/20260813T100000.000000000Z-ownownow";
  const std::string first = KeptFolderName(std::chrono::system_clock::time_point{}, journal);
  const std::string second = KeptFolderName(std::chrono::system_clock::time_point{} + std::chrono::seconds(5), journal);
  support::MakeDir(policy.Join({control.root, own}));
  struct Step {
    const char* name;
    std::string made;  // made before the step, relative to the parent
    std::string backup;
    std::vector<std::string> backups;
  } steps[] = {
      {"the own backup alone", "", own, {}},
      {"one kept among the backups", "site/.artifact/backup/" + first, ".artifact/backup",
       {own, ".artifact/backup/" + first}},
      {"one kept beside", "site.kept-" + second, "../site.kept-" + second,
       {own, ".artifact/backup/" + first, "../site.kept-" + second}},
  };
  for (const Step& step : steps) {
    if (!step.made.empty()) support::MakeDir(policy.Join({control.parent, step.made}));
    Result r;
    NameKept(r, control, journal, own);
    EXPECT_EQ(r.backup, step.backup) << step.name;
    EXPECT_EQ(r.backups, step.backups) << step.name;
  }
  // A folder of that name another user owns is not the person's.
  if (!support::GiveToAnotherUser(policy.Join({control.parent, "site.kept-" + second}))) return;
  Result r;
  NameKept(r, control, journal, own);
  EXPECT_EQ(r.backup, ".artifact/backup");
  EXPECT_EQ(r.backups, (std::vector<std::string>{own, ".artifact/backup/" + first}));
}

// What another account made in the root's place while the exchange had the folder away is kept
// as its own, beside the root, never among the person's backups.
TEST(KeptFolder, AFolderAnotherUserMadeInTheRootsPlaceIsNeverTakenIntoTheBackups) {
  support::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Control control, ResolveControl(dir.Join("site")));
  Journal journal;
  journal.operation_id = "op-56";
  support::WriteFile(control.root + "/planted.html", "planted");
  if (!support::GiveToAnotherUser(control.root)) GTEST_SKIP() << "no entry of another user can be made here";
  const std::string backups = dir.Join("staged/.artifact/backup");
  ASSERT_OK(KeepRemadeFolder(control, journal, backups, std::chrono::system_clock::time_point{}));
  EXPECT_FALSE(support::Exists(backups));
  const std::string aside = KeptAsidePath(control, KeptFolderName(std::chrono::system_clock::time_point{}, journal));
  EXPECT_EQ(support::ReadFile(aside + "/planted.html"), "planted");
  EXPECT_EQ(KeptAnswer(control, journal, ""), "");
}

}  // namespace
}  // namespace localsync
