// The control directory: where it lives, when a new operation may start, what it may hold, and
// how it is removed again.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "localpublish/workspace_identity.h"
#include "localsync/control.h"
#include "localsync/completed_form.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/journal.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "pull_harness.h"
#include "localsync/unreadable_journal.h"
#include "support/others_access.h"
#include "support/status.h"
#include "support/wine.h"

namespace localsync {
namespace {

using testing::Exists;
using testing::List;

class ControlDir : public ::testing::Test {
 protected:
  void SetUp() override { testing::MakeDir(Root()); }
  std::string Root() const { return dir_.Join("ws"); }
  Control Created() {
    auto control = CreateControl(Root());
    EXPECT_OK(control);
    return control.ok() ? *control : Control{};
  }
  void Entry(const Control& c, std::string_view name, bool directory) {
    if (directory) {
      testing::MakeDir(ControlEntry(c, name));
      testing::WriteFile(ControlEntry(c, name) + "/f.txt", "x");
    } else {
      testing::WriteFile(ControlEntry(c, name), "{}");
    }
  }

  testing::TempDir dir_;
};

TEST_F(ControlDir, ResolvesBesideTheRootNamedByIdentity) {
  auto a = ResolveControl(Root() + "/");
  auto b = ResolveControl(dir_.Join("x/../ws/."));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->root, Root());
  EXPECT_EQ(a->parent, dir_.path());
  EXPECT_EQ(a->identity, localpublish::WorkspaceIdentity(Root()));
  EXPECT_EQ(a->path, dir_.Join(".artifact-txn-" + a->identity));
  const std::string volume = platform::NativePolicy().VolumeRoot(dir_.path());
  for (const std::string& root : {std::string(), volume, volume + "/"}) {
    EXPECT_TRUE(ResolveControl(root).error().Is(kErrControlUnavailable)) << root;
    EXPECT_TRUE(PreflightControl(root).error().Is(kErrControlUnavailable)) << root;
    EXPECT_TRUE(ExistingControl(root).error().Is(kErrControlUnavailable)) << root;
  }
  // Where letter case makes two names, it makes two workspaces with two control directories.
  ASSERT_OK_AND_ASSIGN(Control upper, ResolveControl(dir_.Join("p/Foo")));
  ASSERT_OK_AND_ASSIGN(Control lower, ResolveControl(dir_.Join("p/foo")));
  EXPECT_EQ(upper.path == lower.path, platform::NativePolicy().FoldsCase());
}

TEST_F(ControlDir, CreateClaimsTheWorkspaceOnce) {
  EXPECT_TRUE(ExistingControl(Root()).error().Is(kErrJournalMissing));
  Control c = Created();
  EXPECT_EQ(List(dir_.path()), (std::vector<std::string>{".artifact-txn-" + c.identity, "ws"}));
  EXPECT_TRUE(CreateControl(Root()).error().Is(kErrRecoveryRequired));
  EXPECT_TRUE(PreflightControl(Root()).error().Is(kErrRecoveryRequired));
  EXPECT_TRUE(ExistingControl(Root()).ok());
  EXPECT_TRUE(LoadJournal(c).error().Is(kErrJournalMissing));
}

TEST_F(ControlDir, RootAndParentMustBeRealDirectories) {
  EXPECT_TRUE(PreflightControl(dir_.Join("missing")).error().Is(kErrControlUnavailable));
  testing::WriteFile(dir_.Join("file"), "");
  EXPECT_TRUE(PreflightControl(dir_.Join("file")).error().Is(kErrControlUnavailable));
  EXPECT_TRUE(PreflightControl(Root()).ok());
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(platform::CreateSymlink(Root(), dir_.Join("link")).ok());
  EXPECT_TRUE(PreflightControl(dir_.Join("link")).error().Is(kErrControlUnavailable));
  ASSERT_TRUE(platform::CreateSymlink(dir_.path(), dir_.Join("parent-link")).ok());
  EXPECT_TRUE(PreflightControl(dir_.Join("parent-link/ws")).error().Is(kErrControlUnavailable));
  EXPECT_TRUE(PreflightControl(Root()).ok());
}

TEST_F(ControlDir, AFileAtTheControlPath) {
  auto c = ResolveControl(Root());
  testing::WriteFile(c->path, "");
  EXPECT_TRUE(PreflightControl(Root()).error().Is(kErrRecoveryRequired));
  EXPECT_TRUE(CreateControl(Root()).error().Is(kErrRecoveryRequired));
  EXPECT_TRUE(ExistingControl(Root()).error().Is(kErrJournalInvalid));
}

TEST_F(ControlDir, DamagedBackupBlocksANewOperation) {
  std::string backup = Root() + "/.artifact/backup";
  testing::WriteFile(backup + "/20260813T100000.000000000Z-abcdefgh/a.txt", "x");
  testing::WriteFile(backup + "/20260813T100000.000000000Z-abcdefgh/empty", "");
  EXPECT_TRUE(PreflightControl(Root()).ok());
  ASSERT_TRUE(platform::RemoveAll(backup).ok());
  testing::WriteFile(backup, "not a directory");
  EXPECT_TRUE(PreflightControl(Root()).error().Is(kErrRecoveryRequired));
  EXPECT_EQ(List(dir_.path()), std::vector<std::string>{"ws"});  // no probe left behind
}

TEST_F(ControlDir, ALinkOrAPipeInTheBackupBlocksANewOperation) {
  SKIP_UNDER_WINE("make a symbolic link");
  std::string backup = Root() + "/.artifact/backup";
  testing::WriteFile(backup + "/20260813T100000.000000000Z-abcdefgh/a.txt", "x");
  ASSERT_TRUE(platform::CreateSymlink(Root() + "/elsewhere", backup + "/link").ok());
  EXPECT_TRUE(PreflightControl(Root()).error().Is(kErrRecoveryRequired));
  ASSERT_TRUE(platform::Remove(backup + "/link").ok());
  EXPECT_TRUE(PreflightControl(Root()).ok());
  // Named pipes live in folders only on POSIX.
  if (platform::NativePolicy().flavor() != platform::PathFlavor::kPosix) return;
  ASSERT_TRUE(platform::CreateFifo(backup + "/pipe").ok());
  EXPECT_TRUE(PreflightControl(Root()).error().Is(kErrRecoveryRequired));
  EXPECT_EQ(List(dir_.path()), std::vector<std::string>{"ws"});  // no probe left behind
}

TEST_F(ControlDir, OnlyKnownEntriesOfTheirKind) {
  Control c = Created();
  struct {
    const char* name;
    bool directory;
    bool valid;
  } cases[] = {{"pending-operation.json", false, true}, {"staging-root", true, true}, {"old-root", true, true},
               {"backup", true, true},                  {"pending-operation.json", true, false},
               {"staging-root", false, false},          {".pending-operation.json.123.tmp", false, false},
               {"notes", false, false}};
  for (const auto& e : cases) {
    Entry(c, e.name, e.directory);
    EXPECT_EQ(ValidateControl(c).ok(), e.valid) << e.name;
    if (!e.valid) {
      EXPECT_TRUE(ValidateControl(c).error().Is(kErrJournalInvalid));
    }
    ASSERT_TRUE(platform::RemoveAll(ControlEntry(c, e.name)).ok());
  }
  Control forged = c;
  forged.identity = testing::Hash('0');
  EXPECT_TRUE(ValidateControl(forged).error().Is(kErrJournalInvalid));
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(platform::CreateSymlink(Root(), ControlEntry(c, "old-root")).ok());
  EXPECT_TRUE(ValidateControl(c).error().Is(kErrJournalInvalid));
}

// Another account may make the control directory's name first where the folder's parent is open
// to it (a shared folder, /tmp), or may change what a directory open to it holds. Every operation
// that would read, trust, remove or move what it holds refuses it, naming the entry and its cause,
// and leaves it as it is. `old-root` is the person's folder with the permissions it had in the
// root's place, but the person's all the same: another account's would come back as the folder.
TEST_F(ControlDir, ADirectoryNotTheUsersAloneIsRefusedAndLeftAsItIs) {
  struct Row {
    const char* name;
    std::string entry;  // within the control directory; empty for the directory itself
    bool (*make)(const std::string&);
  } rows[] = {
      {"a directory others may change", "", support::LetOthersChange},
      {"a journal others may change", "pending-operation.json", support::LetOthersChange},
      {"a staged tree others may change", "staging-root", support::LetOthersChange},
      {"a directory of another user's", "", support::GiveToAnotherUser},
      {"a journal of another user's", "pending-operation.json", support::GiveToAnotherUser},
      {"an old tree of another user's", "old-root", support::GiveToAnotherUser},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Control c = Created();
    Entry(c, "pending-operation.json", false);
    Entry(c, "old-root", true);
    Entry(c, "staging-root", true);
    const std::string entry = row.entry.empty() ? c.path : ControlEntry(c, row.entry);
    if (!row.make(entry)) {  // not this system's to make
      ASSERT_OK(platform::RemoveAll(c.path));
      continue;
    }
    const testing::Tree before = testing::ReadTree(c.path);
    auto refused = [&](const base::Status& status, std::string_view what) {
      ASSERT_FALSE(status.ok()) << what;
      EXPECT_TRUE(status.error().Is(kErrControlUnavailable)) << what << ": " << status.error().message();
      EXPECT_NE(status.error().message().find(entry), std::string::npos) << what << ": " << status.error().message();
    };
    refused(CheckControlOwner(c.path), "owner check");
    refused(ValidateControl(c), "validation");
    refused(ExistingControl(Root()).error(), "existing");
    refused(LoadJournal(c).error(), "journal");
    refused(PreflightControl(Root()).error(), "preflight");
    refused(CreateControl(Root()).error(), "create");
    EXPECT_FALSE(JournalUnreadable(c));
    refused(SetAsideUnreadableJournal(c, "20260813T100000.000000000Z-abcdefgh").error(), "set aside");
    refused(RemoveStaleJournalTemporaries(c), "temporaries");
    refused(CleanupPreparedControl(c), "prepared clean-up");
    refused(CleanupCompletedControl(c), "completed clean-up");
    refused(RemoveJournal(c), "journal removal");
    EXPECT_EQ(testing::ReadTree(c.path), before);
    EXPECT_FALSE(Exists(Root() + "/.artifact"));
    ASSERT_OK(platform::RemoveAll(c.path));
  }
  // The folder's own tree, moved there with the permissions the person gave it, is theirs.
  Control c = Created();
  Entry(c, "old-root", true);
  ASSERT_TRUE(support::LetOthersChange(ControlEntry(c, "old-root")));
  EXPECT_OK(ValidateControl(c));
}

// Nothing the program made in a control directory holds anything of another account's at any
// depth: a tree under `backup` that is not the person's is refused before anything moves, and the
// folder is not made.
TEST_F(ControlDir, ATreeOfAnotherUsersBelowTheBackupIsNeitherMovedNorTrusted) {
  Control c = Created();
  testing::WriteFile(ControlEntry(c, "pending-operation.json"), "{}");
  testing::WriteFile(ControlEntry(c, "backup") + "/x/planted.html", "planted");
  EXPECT_OK(CheckTreeOwner(ControlEntry(c, "backup")));
  if (!support::GiveToAnotherUser(ControlEntry(c, "backup") + "/x")) GTEST_SKIP() << "no entry of another user can be made here";
  const testing::Tree before = testing::ReadTree(c.path);
  ASSERT_TRUE(JournalUnreadable(c));
  auto refused = SetAsideUnreadableJournal(c, "20260813T100000.000000000Z-abcdefgh");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kErrControlUnavailable)) << refused.error().message();
  EXPECT_EQ(RefusalCause(refused.error(), c),
            "../.artifact-txn-" + c.identity + "/backup/x is owned by user 4242: what this folder's pending "
            "operation holds is not all yours, so none of it is used or moved");
  EXPECT_EQ(testing::ReadTree(c.path), before);
  EXPECT_FALSE(Exists(Root() + "/.artifact"));
}

// What an answer says of a refusal names the entry relative to the folder, never by an absolute
// path, in the check's own words, and whose it is.
TEST_F(ControlDir, ARefusalsCauseNamesTheEntryRelativeToTheFolder) {
  auto c = ResolveControl(Root());
  const std::string beside = "../.artifact-txn-" + c->identity;
  struct Row {
    std::string path;
    std::string phrase;
    std::string cause;
  } rows[] = {
      {c->path, "is owned by user 4242",
       beside + " is owned by user 4242: another user of this computer has an unfinished operation on this folder, "
                "or made the name its operations need; it is theirs to end (their next `artifact pull` of this "
                "folder ends an unfinished one)"},
      {c->path, "is open to other users (mode 0777)",
       beside + " is open to other users (mode 0777): others may change this folder's pending-operation directory, so "
                "nothing in it is used"},
      {ControlEntry(*c, "old-root"), "is owned by user 4242",
       beside + "/old-root is owned by user 4242: what this folder's pending operation holds is not all yours, so none "
                "of it is used or moved"},
      {Root() + "/.artifact", "is owned by user 4242",
       ".artifact is owned by user 4242: the folder is bound by another user of this computer, whose state is theirs "
       "to change"},
      {Root(), "is owned by user 4242",
       "the folder is owned by user 4242: it is another user's folder, which is not pulled into, restored, published "
       "or watched as yours, so that it does not become yours with their permissions nor their changes your "
       "revisions"},
  };
  for (const Row& row : rows) {
    std::string cause = RefusalCause(ForeignEntry(row.path, row.phrase), *c);
    EXPECT_EQ(cause, row.cause);
    EXPECT_EQ(cause.find(dir_.path()), std::string::npos) << cause;
  }
  EXPECT_EQ(RefusalCause(kErrControlUnavailable, *c), "");
  EXPECT_EQ(RefusalCause(kErrRecoveryRequired, *c), "");
}

// A folder another account bound keeps its state in a `.artifact` of that account's: no operation
// of this user's reads it, as if the folder needed a repair, and none starts there.
TEST_F(ControlDir, TheStateOfAnotherUsersIsRefusedBeforeAnythingStarts) {
  testing::WriteFile(Root() + "/.artifact/state.json", "{}");
  EXPECT_OK(CheckControlNames(*ResolveControl(Root())));
  if (!support::GiveToAnotherUser(Root() + "/.artifact")) GTEST_SKIP() << "no entry of another user can be made here";
  for (const base::Status& status : std::initializer_list<base::Status>{
           CheckControlNames(*ResolveControl(Root())), PreflightControl(Root()).error(), CreateControl(Root()).error()}) {
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().Is(kErrControlUnavailable)) << status.error().message();
    EXPECT_NE(status.error().message().find(Root() + "/.artifact is owned by user 4242"), std::string::npos)
        << status.error().message();
  }
  EXPECT_EQ(List(dir_.path()), std::vector<std::string>{"ws"});
}

// A finished operation's directory goes under a completed name nobody can know beforehand, so no
// step needs a name another account could take first: one of another account's, under the old
// fixed name or any other, is neither cleared nor in the way of anything, and is left as it is.
TEST_F(ControlDir, ACompletedFormNotTheUsersAloneIsLeftAsItIsAndHoldsNothingUp) {
  auto c = ResolveControl(Root());
  for (const std::string& completed : {c->path + ".completed", c->path + ".completed-AAAAAAAA"}) {
    testing::WriteFile(completed + "/pending-operation.json", "{}");
    testing::WriteFile(completed + "/old-root/planted.html", "planted");
    ASSERT_TRUE(support::LetOthersChange(completed));
  }
  EXPECT_OK(CleanupCompletedResidue(*c));
  EXPECT_OK(PreflightControl(Root()));
  Control made = Created();
  testing::WriteFile(ControlEntry(made, "pending-operation.json"), "{}");
  ASSERT_OK(CleanupCompletedControl(made));
  EXPECT_FALSE(Exists(c->path));
  for (const std::string& completed : {c->path + ".completed", c->path + ".completed-AAAAAAAA"}) {
    EXPECT_EQ(testing::ReadTree(completed),
              (testing::Tree{{"old-root/planted.html", "planted"}, {"pending-operation.json", "{}"}}))
        << completed;
  }
  EXPECT_EQ(List(dir_.path()), (std::vector<std::string>{".artifact-txn-" + c->identity + ".completed",
                                                         ".artifact-txn-" + c->identity + ".completed-AAAAAAAA", "ws"}));
}

TEST_F(ControlDir, PreparedCleanupRemovesOnlyWhileTheOldRootIsAbsent) {
  Control c = Created();
  Entry(c, "pending-operation.json", false);
  Entry(c, "staging-root", true);
  Entry(c, "backup", true);
  ASSERT_TRUE(CleanupPreparedControl(c).ok());
  EXPECT_FALSE(Exists(c.path));

  c = Created();
  Entry(c, "pending-operation.json", false);
  Entry(c, "staging-root", true);
  Entry(c, "old-root", true);
  EXPECT_TRUE(CleanupPreparedControl(c).error().Is(kErrRecoveryRequired));
  EXPECT_EQ(List(c.path), (std::vector<std::string>{"old-root", "pending-operation.json", "staging-root"}));
}

TEST_F(ControlDir, RemoveJournalKeepsEverythingWhenSomethingElseRemains) {
  Control c = Created();
  ASSERT_TRUE(RemoveJournal(c).ok());
  EXPECT_FALSE(Exists(c.path));

  c = Created();
  Entry(c, "pending-operation.json", true);
  EXPECT_TRUE(RemoveJournal(c).error().Is(kErrRecoveryRequired));
  EXPECT_TRUE(Exists(ControlEntry(c, "pending-operation.json")));
  ASSERT_TRUE(platform::RemoveAll(ControlEntry(c, "pending-operation.json")).ok());

  Entry(c, "pending-operation.json", false);
  Entry(c, "backup", true);
  EXPECT_TRUE(RemoveJournal(c).error().Is(kErrRecoveryRequired));
  EXPECT_TRUE(Exists(ControlEntry(c, "pending-operation.json")));
}

TEST_F(ControlDir, CompletedCleanupRenamesThenRemovesAndClearsResidue) {
  Control c = Created();
  Entry(c, "pending-operation.json", false);
  Entry(c, "old-root", true);
  Entry(c, "staging-root", true);
  ASSERT_TRUE(CleanupCompletedControl(c).ok());
  EXPECT_EQ(List(dir_.path()), std::vector<std::string>{"ws"});

  // Stopped once renamed, the operation is over: the residue has a name of its own, and is known
  // for one by the finished journal it holds.
  c = Created();
  testing::WriteFinishedForm(Root(), c.path);
  ASSERT_OK(CleanupCompletedControl(c, [](std::string_view step) {
    return step == "control_completed" ? base::Status(kErrRecoveryRequired) : base::Ok();
  }));
  std::vector<std::string> left = List(dir_.path());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(CompletedFormOf(c, left[0])) << left[0];
  EXPECT_TRUE(left[0].starts_with(".artifact-txn-" + c.identity + ".completed-")) << left[0];
  ASSERT_OK(CleanupCompletedResidue(c));
  EXPECT_EQ(List(dir_.path()), std::vector<std::string>{"ws"});

  // A completed form left by an interrupted clean-up is not a pending operation and is removed
  // before the next one is made.
  c = Created();
  std::string residue = c.path + ".completed";
  testing::MakeDir(residue + "/old-root/deep");
  testing::WriteFinishedForm(Root(), residue);
  EXPECT_TRUE(ExistingControl(Root()).ok());
  Entry(c, "pending-operation.json", false);
  ASSERT_TRUE(CleanupCompletedControl(c).ok());
  EXPECT_EQ(List(dir_.path()), std::vector<std::string>{"ws"});

  testing::MakeDir(residue);
  testing::WriteFile(residue + "/.pending-operation.json.1.tmp", "");
  EXPECT_TRUE(CleanupCompletedResidue(c).error().Is(kErrRecoveryRequired));
  EXPECT_TRUE(Exists(residue + "/.pending-operation.json.1.tmp"));

  Control forged = c;
  forged.path = dir_.Join(".artifact-txn-other");
  EXPECT_TRUE(CleanupCompletedResidue(forged).error().Is(kErrRecoveryRequired));
}

TEST_F(ControlDir, RemoveControlledTreeTakesOnlyRealTreesOfKnownNames) {
  Control c = Created();
  EXPECT_TRUE(RemoveControlledTree(c, "old-root").ok());
  Entry(c, "pending-operation.json", false);
  EXPECT_TRUE(RemoveControlledTree(c, "pending-operation.json").error().Is(kErrRecoveryRequired));
  testing::WriteFile(Root() + "/keep.txt", "x");
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(platform::CreateSymlink(Root(), ControlEntry(c, "old-root")).ok());
  EXPECT_TRUE(RemoveControlledTree(c, "old-root").error().Is(kErrRecoveryRequired));
  EXPECT_TRUE(Exists(Root() + "/keep.txt"));
  Entry(c, "staging-root", true);
  ASSERT_TRUE(platform::CreateSymlink(Root(), ControlEntry(c, "staging-root") + "/into-root").ok());
  EXPECT_TRUE(RemoveControlledTree(c, "staging-root").ok());
  EXPECT_TRUE(Exists(Root() + "/keep.txt"));
  EXPECT_FALSE(Exists(ControlEntry(c, "staging-root")));
}

}  // namespace
}  // namespace localsync
