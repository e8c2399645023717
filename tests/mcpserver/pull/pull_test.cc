// The pull tools' coordinator with the real sync engine against the fake service: a pull into
// an empty folder, over local changes (with the engine's backup), the prepare's refusals and
// the journals it takes over or refuses, the interrupted pull the next prepare finishes, and the
// commit's acceptance of a presented hash.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <thread>

#include "support/temp_dir.h"
#include "localsync/control.h"
#include "localsync/pull_api_client.h"
#include "localsync/state.h"
#include "mcpserver/publish/sync_status.h"
#include "mcpserver/restore/coordinator.h"
#include "nlohmann/json.hpp"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "pull_fixture.h"
#include "support/held_file.h"
#include "support/others_access.h"
#include "support/random_sources.h"
#include "support/status.h"

namespace mcpserver::pull {
namespace {

using testing::PullTest;
using testing::ReadTree;
using testing::Tree;

std::string Words(const PreparePullOutput& out) { return out.status + " " + out.next_action; }
std::string Words(const CommitPullOutput& out) { return out.status + " " + out.next_action; }

using testing::HookedRunner;

// Whether a backup the pulls made in `root`'s `.artifact/backup` holds `relative` with `bytes`.
bool BackedUp(const std::string& root, const std::string& relative, const std::string& bytes) {
  const std::string backups = root + "/.artifact/backup";
  if (!support::Exists(backups)) return false;
  for (const std::string& name : support::List(backups)) {
    const std::string path = backups + "/" + name + "/" + relative;
    if (support::Exists(path) && support::ReadFile(path) == bytes) return true;
  }
  return false;
}

bool HasControlDirectory(const std::string& root) {
  auto control = localsync::ResolveControl(root);
  return control.ok() && support::Exists(control->path);
}

TEST_F(PullTest, EmptyFolderReceivesTheCurrentRevisionOnce) {
  auto pull = NewPull();
  PreparePullOutput prepared = Prepare(*pull, copy_, slug_);
  ASSERT_EQ(Words(prepared), "prepared commit_pull");
  EXPECT_EQ(prepared.artifact_slug, slug_);
  EXPECT_EQ(prepared.target_revision, 1);
  EXPECT_EQ(prepared.file_count, 3);
  EXPECT_FALSE(prepared.dirty);
  EXPECT_FALSE(prepared.backup_required);
  EXPECT_EQ(prepared.paths, (std::vector<std::string>{"css/site.css", "index.html", "notes.txt"}));
  EXPECT_TRUE(ConfirmationHashForm(prepared.confirmation_hash)) << prepared.confirmation_hash;
  // Nothing was written by the prepare.
  EXPECT_TRUE(support::List(copy_).empty());

  CommitPullOutput pulled = pull->Commit(ctx_, {prepared.confirmation_hash});
  ASSERT_EQ(Words(pulled), "pulled done");
  EXPECT_EQ(pulled.revision, 1);
  EXPECT_EQ(pulled.manifest_hash, prepared.manifest_hash);
  EXPECT_FALSE(pulled.backup_created);
  EXPECT_EQ(ReadTree(copy_), published_);
  EXPECT_EQ(localsync::LoadBaseline(copy_)->state.artifact_slug, slug_);

  EXPECT_EQ(Words(pull->Commit(ctx_, {prepared.confirmation_hash})), "prepare_required prepare_pull");
  PreparePullOutput again = Prepare(*pull, copy_);
  EXPECT_EQ(Words(again), "up_to_date done");
  EXPECT_EQ(again.paths, std::vector<std::string>{});
  EXPECT_EQ(again.confirmation_hash, "");
}

TEST_F(PullTest, LocalChangesAreConfirmedAndBackedUp) {
  auto pull = NewPull();
  ASSERT_EQ(Words(PullCopy(*pull)), "pulled done");
  WriteSite("index.html", "<h1>two</h1>");
  PublishSite();
  // The person edits the pulled copy meanwhile.
  ASSERT_TRUE(platform::Remove(copy_ + "/notes.txt").ok());
  support::WriteFile(copy_ + "/mine.txt", "mine");

  PreparePullOutput prepared = Prepare(*pull, copy_);
  ASSERT_EQ(Words(prepared), "confirmation_required confirm_pull");
  EXPECT_TRUE(prepared.dirty);
  EXPECT_TRUE(prepared.backup_required);
  EXPECT_EQ(prepared.target_revision, 2);
  EXPECT_EQ(prepared.paths, (std::vector<std::string>{"index.html", "mine.txt", "notes.txt"}));

  CommitPullOutput pulled = pull->Commit(ctx_, {prepared.confirmation_hash});
  ASSERT_EQ(Words(pulled), "pulled done");
  EXPECT_TRUE(pulled.backup_created);
  EXPECT_EQ(ReadTree(copy_), published_);
  // The replaced local files are kept in the workspace's backup tree.
  std::vector<std::string> backups = support::List(copy_ + "/.artifact/backup");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(support::ReadFile(copy_ + "/.artifact/backup/" + backups[0] + "/mine.txt"), "mine");
}

TEST_F(PullTest, UnchangedFilesOfAnOlderRevisionNeedNoConfirmation) {
  auto pull = NewPull();
  ASSERT_EQ(Words(PullCopy(*pull)), "pulled done");
  PublishSite();  // revision 2 with the same files
  PreparePullOutput prepared = Prepare(*pull, copy_);
  ASSERT_EQ(Words(prepared), "prepared commit_pull");
  EXPECT_EQ(prepared.target_revision, 2);
  EXPECT_EQ(prepared.paths, std::nullopt);
  EXPECT_EQ(prepared.ToJson().Find("paths")->is_null(), true);
}

// Revisions made on the service's web pages, whose types the service labels otherwise than this
// program's table. Once pulled, the untouched folder is up to date; the next revision is pulled,
// and an older one restored, without asking anyone or backing anything up; an edit still asks.
TEST_F(PullTest, TypesTheServiceLabelsOtherwiseAreNoLocalChange) {
  auto upload = [&](const Tree& tree) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& [path, bytes] : tree) files.push_back({{"path", path}, {"content", bytes}});
    ASSERT_TRUE(fake_.ArtifactControl("add_revision", {{"slug", slug_}, {"files", files}}).contains("revision"));
    published_ = tree;
  };
  upload(published_);
  auto pull = NewPull();
  ASSERT_EQ(Words(PullCopy(*pull)), "pulled done");
  PreparePullOutput again = Prepare(*pull, copy_);
  EXPECT_EQ(Words(again), "up_to_date done");
  EXPECT_EQ(again.paths, std::vector<std::string>{});

  const Tree second = published_;
  Tree next = second;
  next["index.html"] = "<h1>three</h1>";
  upload(next);
  PreparePullOutput prepared = Prepare(*pull, copy_);
  ASSERT_EQ(Words(prepared), "prepared commit_pull");
  EXPECT_FALSE(prepared.dirty);
  EXPECT_EQ(prepared.paths, std::vector<std::string>{"index.html"});
  CommitPullOutput pulled = pull->Commit(ctx_, {prepared.confirmation_hash});
  ASSERT_EQ(Words(pulled), "pulled done");
  EXPECT_FALSE(pulled.backup_created);
  EXPECT_EQ(ReadTree(copy_), next);

  restore::RestoreCoordinator restorer(publish::testing::RestoreOptionsFor(fake_.origin(), dir_.path(), store_));
  restore::PrepareRestoreOutput restoring = restorer.Prepare(ctx_, {copy_, 2});
  ASSERT_EQ(restoring.status, "confirmation_required") << restoring.next_action;
  EXPECT_FALSE(restoring.dirty);
  EXPECT_FALSE(restoring.backup_required);
  EXPECT_EQ(restoring.paths, std::vector<std::string>{"index.html"});
  restore::CommitRestoreOutput restored = restorer.Commit(ctx_, {restoring.confirmation_hash});
  ASSERT_EQ(restored.status, "restored") << restored.next_action;
  EXPECT_FALSE(restored.backup_created);
  EXPECT_EQ(ReadTree(copy_), second);

  support::WriteFile(copy_ + "/mine.txt", "mine");
  PreparePullOutput edited = Prepare(*pull, copy_);
  EXPECT_EQ(Words(edited), "confirmation_required confirm_pull");
  EXPECT_EQ(edited.paths, std::vector<std::string>{"mine.txt"});
}

// A folder another program uses is busy, not unsafe: a file held open without sharing stops the
// prepares of a pull and of a publish, and a folder that is a program's current directory stops
// the pull where it would move the folder, which stays as it was. What a finished pull left beside
// the folder, because a file of the old tree was held, goes with the next prepare once nothing
// holds it. Only a system with share modes holds anything.
TEST_F(PullTest, AFolderAnotherProgramUsesIsBusyUntilItLetsGo) {
  auto pull = NewPull();
  const std::string finished = FinishedJournalOfCopy();
  const testing::Tree before = ReadTree(copy_);
  WriteSite("index.html", "<h1>two</h1>");
  PublishSite();
  const std::string leftover = localsync::ResolveControl(copy_)->path + std::string(localsync::kCompletedSuffix);
  support::WriteFile(leftover + "/pending-operation.json", finished);
  support::WriteFile(leftover + "/old-root/db.bin", "held");
  {
    std::optional<platform::File> held = support::HoldWithoutSharing(copy_ + "/notes.txt");
    if (!held) GTEST_SKIP() << "this system keeps no share modes";
    std::optional<platform::File> held_leftover = support::HoldWithoutSharing(leftover + "/old-root/db.bin");
    EXPECT_EQ(Words(Prepare(*pull, copy_)), "workspace_busy retry_later");
    publish::PreparePublishOutput published = NewCoordinator()->Prepare(ctx_, copy_, "auto", "");
    EXPECT_EQ(published.status + " " + published.next_action, "workspace_busy retry_later");
    EXPECT_TRUE(support::Exists(leftover + "/old-root/db.bin"));
  }
  PreparePullOutput prepared = Prepare(*pull, copy_);
  ASSERT_EQ(Words(prepared), "prepared commit_pull");
  EXPECT_FALSE(support::Exists(leftover));
  {
    std::optional<platform::File> terminal = support::HoldAsWorkingDirectory(copy_);
    ASSERT_TRUE(terminal);
    EXPECT_EQ(Words(pull->Commit(ctx_, {prepared.confirmation_hash})), "workspace_busy retry_later");
  }
  EXPECT_EQ(ReadTree(copy_), before);
  EXPECT_FALSE(HasControlDirectory(copy_));
  EXPECT_EQ(Words(Prepare(*pull, copy_)), "prepared commit_pull");
}

// Where a folder's parent is open to another account, it may take the name of the folder's
// control directory first, holding a journal that reads as nothing and a tree of its own. Every
// tool that would act on it answers that the folder cannot be synced in that place, and why, a
// way out that ends, rather than a recovery that nobody but that account could ever finish; and
// nothing it holds is moved, the folder is not made from it. The completed form is a name no step
// needs: one of that account's holds nothing up, and is left as it is.
TEST_F(PullTest, ANameAnotherAccountHoldsBesideTheFolderIsAPlaceNoOperationRunsIn) {
  auto pull = NewPull();
  ASSERT_EQ(Words(PullCopy(*pull)), "pulled done");
  const Tree copied = ReadTree(copy_);
  publish::SyncCoordinator sync(fake_.origin(), publish::testing::LoopbackHTTP(), store_);
  restore::RestoreCoordinator restorer(publish::testing::RestoreOptionsFor(fake_.origin(), dir_.path(), store_));
  const std::string absent = dir_.Join("not-yet-made");
  const std::string refused = "workspace_control_unavailable choose_safe_workspace";
  for (bool completed : {false, true}) {
    for (const std::string& root : {absent, copy_}) {
      if (completed && root == absent) continue;
      SCOPED_TRACE(root + (completed ? ", completed form" : ""));
      const std::string planted = localsync::ResolveControl(root)->path + (completed ? ".completed" : "");
      support::WriteFile(planted + "/pending-operation.json", "{}");
      support::WriteFile(planted + "/old-root/planted.html", "planted");
      ASSERT_TRUE(support::LetOthersChange(planted));
      const std::string expected = completed ? "up_to_date done" : refused;
      const std::string cause =
          completed ? ""
                    : "../" + platform::NativePolicy().Base(planted) + " " +
                          platform::NotUsersOwn(platform::Lstat(planted).value()) +
                          ": others may change this folder's pending-operation directory, so nothing in it is used";
      PreparePullOutput pulled = Prepare(*pull, root, slug_);
      EXPECT_EQ(Words(pulled), expected);
      EXPECT_EQ(pulled.cause, cause);
      publish::SyncStatusOutput status = sync.GetStatus(ctx_, root);
      if (!completed) {
        EXPECT_EQ(status.status + " " + status.next_action, refused);
      }
      EXPECT_EQ(status.cause, cause);
      if (root == copy_) {
        publish::PreparePublishOutput published = NewCoordinator()->Prepare(ctx_, root, "auto", "");
        if (!completed) {
          EXPECT_EQ(published.status + " " + published.next_action, refused);
        }
        EXPECT_EQ(published.cause, cause);
        restore::PrepareRestoreOutput restoring = restorer.Prepare(ctx_, {root, 1});
        if (!completed) {
          EXPECT_EQ(restoring.status + " " + restoring.next_action, refused);
        }
        EXPECT_EQ(restoring.cause, cause);
      }
      EXPECT_EQ(ReadTree(planted), (Tree{{"old-root/planted.html", "planted"}, {"pending-operation.json", "{}"}}));
      EXPECT_FALSE(support::Exists(absent));
      EXPECT_EQ(ReadTree(copy_), copied);
      ASSERT_OK(platform::RemoveAll(planted));
    }
  }
  // Once the name is free again, the folders are as they were.
  EXPECT_EQ(Words(Prepare(*pull, copy_)), "up_to_date done");
  support::MakeDir(absent);
  EXPECT_EQ(Words(Prepare(*pull, absent, slug_)), "prepared commit_pull");
}

// What a finished operation could not remove (on Windows, a file of the old tree another program
// held) is left under the control directory's completed name. Every prepare that takes the
// workspace's lock clears it, not only the pull's: a folder only published from, or restored,
// keeps none. While another call holds the workspace it stays for a later prepare.
TEST_F(PullTest, WhatAFinishedOperationLeftIsClearedByEveryPrepare) {
  auto pull = NewPull();
  const std::string finished = FinishedJournalOfCopy();
  restore::RestoreCoordinator restorer(publish::testing::RestoreOptionsFor(fake_.origin(), dir_.path(), store_));
  const std::string leftover = localsync::ResolveControl(copy_)->path + std::string(localsync::kCompletedSuffix);
  const std::string workspace = localsync::LoadBaseline(copy_)->state.workspace_id;
  struct Row {
    const char* name;
    std::function<std::string()> prepare;
    std::string words;
  } rows[] = {
      {"pull", [&] { return Words(Prepare(*pull, copy_)); }, "up_to_date done"},
      {"publish",
       [&] {
         publish::PreparePublishOutput out = NewCoordinator()->Prepare(ctx_, copy_, "auto", "");
         return out.status + " " + out.next_action;
       },
       "prepared confirm_publish"},
      {"restore",
       [&] {
         restore::PrepareRestoreOutput out = restorer.Prepare(ctx_, {copy_, 1});
         return out.status + " " + out.next_action;
       },
       "confirmation_required confirm_restore"},
  };
  for (const Row& row : rows) {
    support::WriteFile(leftover + "/pending-operation.json", finished);
    support::WriteFile(leftover + "/old-root/db.bin", "held once");
    EXPECT_EQ(row.prepare(), row.words) << row.name;
    EXPECT_FALSE(support::Exists(leftover)) << row.name;
  }
  // The publish prepare takes no lock for its own work: it leaves the residue to a later call.
  support::WriteFile(leftover + "/pending-operation.json", finished);
  {
    auto held = localsync::NewLockManager(dir_.path() + "/locks")->Acquire(fake_.origin(), workspace);
    ASSERT_OK(held);
    publish::PreparePublishOutput out = NewCoordinator()->Prepare(ctx_, copy_, "auto", "");
    EXPECT_EQ(out.status + " " + out.next_action, "prepared confirm_publish");
    EXPECT_TRUE(support::Exists(leftover));
  }
  publish::PreparePublishOutput out = NewCoordinator()->Prepare(ctx_, copy_, "auto", "");
  EXPECT_EQ(out.status + " " + out.next_action, "prepared confirm_publish");
  EXPECT_FALSE(support::Exists(leftover));
}

TEST_F(PullTest, PrepareRefusals) {
  auto pull = NewPull();
  const std::string unbound = dir_.Join("unbound");
  support::MakeDir(unbound);
  support::WriteFile(unbound + "/stray.txt", "x");
  ASSERT_EQ(Words(PullCopy(*pull)), "pulled done");
  fakeservice::Installation stranger = fake_.AddInstallation();
  auto theirs = apiclient::Client::NewAuthenticated(fake_.origin(), publish::testing::LoopbackHTTP(), stranger.credential)
                    ->CreateArtifact(ctx_, "Theirs");
  ASSERT_OK(theirs);
  const std::string empty = dir_.Join("empty");
  support::MakeDir(empty);
  support::WriteFile(dir_.Join("afile"), "x");

  // A path that holds no folder, or the folder of another artifact, is named in the cause: there
  // are no records to repair, and the agent learns what to name instead.
  struct Case {
    const char* name;
    std::string root;
    std::string slug;
    std::string words;
    std::string cause = {};
  } cases[] = {
      {"relative root", "copy", slug_, "workspace_control_unavailable choose_safe_workspace"},
      {"empty root", "", slug_, "workspace_control_unavailable choose_safe_workspace"},
      {"malformed slug", copy_, "a_short", "target_required choose_artifact"},
      {"unbound folder with files", unbound, slug_, "local_state_invalid repair_local_state"},
      {"unbound folder without slug", empty, "", "target_required choose_artifact"},
      {"bound folder, other slug", copy_, theirs->public_slug, "local_state_invalid repair_local_state",
       "workspace_root holds artifact " + slug_ + ": pull " + theirs->public_slug +
           " into a new or empty folder, or prepare the pull without artifact_slug to update " + slug_},
      {"artifact shared with nobody", empty, theirs->public_slug, "access_lost choose_artifact"},
      {"nothing at the root", dir_.Join("missing"), slug_, "local_state_invalid repair_local_state",
       "nothing exists at workspace_root: create it as an empty folder, or name an existing folder"},
      {"no folder to hold the root", dir_.Join("no/missing"), slug_, "local_state_invalid repair_local_state",
       "the folder that would hold workspace_root does not exist: create it and workspace_root in it as an empty "
       "folder, or name an existing folder"},
      {"a file at the root", dir_.Join("afile"), slug_, "local_state_invalid repair_local_state",
       "workspace_root is a file, not a folder: name a folder (a new, empty one to pull into)"},
  };
  for (const Case& c : cases) {
    // Each refusal also withdraws the pull prepared before it.
    PreparePullOutput earlier = Prepare(*pull, empty, slug_);
    ASSERT_EQ(Words(earlier), "prepared commit_pull") << c.name;
    PreparePullOutput out = Prepare(*pull, c.root, c.slug);
    EXPECT_EQ(Words(out), c.words) << c.name;
    EXPECT_EQ(out.cause, c.cause) << c.name;
    EXPECT_EQ(out.paths, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(out.confirmation_hash, "") << c.name;
    EXPECT_EQ(Words(pull->Commit(ctx_, {earlier.confirmation_hash})), "prepare_required prepare_pull") << c.name;
  }

  // A viewer may not pull; a commenter may, once the owner gave the artifact a revision.
  fake_.Control("add_revision", {{"slug", theirs->public_slug},
                                 {"files", nlohmann::json::array({{{"path", "index.html"}, {"content", "theirs"}}})}});
  fake_.Control("grant_artifact", {{"slug", theirs->public_slug}, {"user_id", installation_.user_id}, {"permission", "viewer"}});
  EXPECT_EQ(Words(Prepare(*pull, empty, theirs->public_slug)), "access_lost choose_artifact");
  fake_.Control("grant_artifact", {{"slug", theirs->public_slug}, {"user_id", installation_.user_id}, {"permission", "commenter"}});
  EXPECT_EQ(Words(Prepare(*pull, empty, theirs->public_slug)), "prepared commit_pull");
}

// An artifact made but never given a revision (its first change set refused, say) holds nothing
// to pull. The prepare says so, with nothing to commit, rather than offer a pull the commit can
// only refuse and send back to the prepare.
TEST_F(PullTest, AnArtifactWithoutARevisionHasNothingToPull) {
  auto client = apiclient::Client::NewAuthenticated(fake_.origin(), publish::testing::LoopbackHTTP(),
                                                    installation_.credential);
  ASSERT_OK(client);
  auto made = client->CreateArtifact(ctx_, "Nothing yet");
  ASSERT_OK(made);
  auto pull = NewPull();
  PreparePullOutput out = Prepare(*pull, copy_, made->public_slug);
  EXPECT_EQ(Words(out), "up_to_date done");
  EXPECT_EQ(out.artifact_slug, made->public_slug);
  EXPECT_EQ(out.target_revision, 0);
  EXPECT_EQ(out.file_count, 0);
  EXPECT_EQ(out.confirmation_hash, "");
  EXPECT_EQ(out.paths, std::vector<std::string>{});
  EXPECT_TRUE(support::List(copy_).empty());
}

// An artifact naming a file this system cannot create is refused at the prepare, with the words a
// device name gets, before the person is asked anything; a system that can hold it prepares it.
TEST_F(PullTest, AFileThisSystemCannotHoldIsRefusedAtThePrepare) {
  const bool windows = platform::NativePolicy().flavor() == platform::PathFlavor::kWindows;
  auto pull = NewPull();
  int folder = 0;
  for (const char* name : {"a?b.txt", "a*b.txt", "a<b>.txt", "a|b.txt", "a\"b.txt", "CON .txt", "CONIN$",
                           "sub/conout$.txt"}) {
    nlohmann::json files = nlohmann::json::array({{{"path", "index.html"}, {"content", "<h1>x</h1>"}},
                                                  {{"path", name}, {"content", "y"}}});
    nlohmann::json added = fake_.Control("add_artifact", {{"files", files}});
    ASSERT_TRUE(added.contains("slug")) << added.dump();
    const std::string root = dir_.Join("fresh" + std::to_string(folder++));
    support::MakeDir(root);
    PreparePullOutput out = Prepare(*pull, root, added["slug"].get<std::string>());
    if (!windows) {
      EXPECT_EQ(Words(out), "prepared commit_pull") << name;
      continue;
    }
    EXPECT_EQ(Words(out), "unsafe_remote_manifest contact_artifact_owner") << name;
    EXPECT_EQ(out.confirmation_hash, "") << name;
    EXPECT_TRUE(support::List(root).empty()) << name;
  }
}

// A folder synced on another device (the other host's profile, or the command line, which has a
// device of its own) is pulled into a workspace of this device's, as the engine's own pull does;
// until then it is never up to date here, so the prepare always leads somewhere.
TEST_F(PullTest, AFolderOfAnotherDeviceIsPulledIntoAWorkspaceOfItsOwn) {
  struct Case {
    const char* name;
    bool edited;
    std::string words;
  } cases[] = {
      {"as it was pulled", false, "prepared commit_pull"},
      {"edited since", true, "confirmation_required confirm_pull"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copy_ = dir_.Join(std::string("other-device-") + (c.edited ? "edited" : "clean"));
    support::MakeDir(copy_);
    auto pull = NewPull();
    ASSERT_EQ(Words(PullCopy(*pull)), "pulled done");
    localsync::LocalBaseline theirs = localsync::LoadBaseline(copy_).value();
    theirs.state.device_id = "55555555-5555-4555-8555-555555555555";
    ASSERT_OK(localsync::WriteBaseline(copy_, theirs));
    if (c.edited) support::WriteFile(copy_ + "/mine.txt", "mine");

    PreparePullOutput prepared = Prepare(*pull, copy_);
    ASSERT_EQ(Words(prepared), c.words);
    EXPECT_EQ(prepared.target_revision, 1);
    CommitPullOutput pulled = pull->Commit(ctx_, {prepared.confirmation_hash});
    ASSERT_EQ(Words(pulled), "pulled done");
    EXPECT_EQ(pulled.backup_created, c.edited);
    localsync::LocalBaseline ours = localsync::LoadBaseline(copy_).value();
    EXPECT_EQ(ours.state.device_id, store_->DeviceID(ctx_)->String());
    EXPECT_NE(ours.state.workspace_id, theirs.state.workspace_id);
    EXPECT_EQ(ReadTree(copy_), published_);
    EXPECT_FALSE(HasControlDirectory(copy_));
    EXPECT_EQ(Words(Prepare(*pull, copy_)), "up_to_date done");
  }
}

TEST_F(PullTest, ThePresentedHashMustBeTheLatestPreparesOwn) {
  auto pull = NewPull();
  PreparePullOutput first = Prepare(*pull, copy_, slug_);
  PreparePullOutput second = Prepare(*pull, copy_, slug_);
  ASSERT_NE(first.confirmation_hash, second.confirmation_hash);
  EXPECT_EQ(Words(pull->Commit(ctx_, {first.confirmation_hash})), "prepare_required prepare_pull");
  // The refused hash withdrew the prepared pull: its own hash no longer works either.
  EXPECT_EQ(Words(pull->Commit(ctx_, {second.confirmation_hash})), "prepare_required prepare_pull");

  std::string hash = Prepare(*pull, copy_, slug_).confirmation_hash;
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Words(pull->Commit(ctx_, {upper})), "prepare_required prepare_pull");
  EXPECT_TRUE(support::List(copy_).empty());
}

TEST_F(PullTest, ALostLoginKeepsThePreparedPull) {
  auto pull = NewPull();
  PreparePullOutput prepared = Prepare(*pull, copy_, slug_);
  auto installation = store_->LoadInstallation(ctx_);
  ASSERT_OK(installation);
  ASSERT_OK(store_->DeleteInstallation(ctx_));
  EXPECT_EQ(Words(pull->Commit(ctx_, {prepared.confirmation_hash})), "authentication_required begin_login");
  ASSERT_OK(store_->SaveInstallation(ctx_, *installation));
  EXPECT_EQ(Words(pull->Commit(ctx_, {prepared.confirmation_hash})), "pulled done");

  // Logged in again as someone else: the prepare no longer speaks for this user.
  PreparePullOutput next = Prepare(*pull, copy_);
  ASSERT_EQ(Words(next), "up_to_date done");
  WriteSite("index.html", "<h1>three</h1>");
  PublishSite();
  next = Prepare(*pull, copy_);
  ASSERT_EQ(Words(next), "prepared commit_pull");
  fakeservice::Installation other = fake_.AddInstallation();
  ASSERT_OK(store_->SaveInstallation(ctx_, {installation->device_id, uuid::Parse(other.installation_id).value(),
                                            uuid::Parse(other.user_id).value(), other.credential}));
  EXPECT_EQ(Words(pull->Commit(ctx_, {next.confirmation_hash})), "prepare_required prepare_pull");
}

TEST_F(PullTest, AFolderChangedAfterThePrepareIsPreparedAgain) {
  auto pull = NewPull();
  PreparePullOutput prepared = Prepare(*pull, copy_, slug_);
  support::WriteFile(copy_ + "/late.txt", "late");
  EXPECT_EQ(Words(pull->Commit(ctx_, {prepared.confirmation_hash})), "prepare_required prepare_pull");
  EXPECT_EQ(ReadTree(copy_), (testing::Tree{{"late.txt", "late"}}));
}

TEST_F(PullTest, PendingJournalsAndTheWorkspaceLock) {
  auto pull = NewPull();
  ASSERT_EQ(Words(PullCopy(*pull)), "pulled done");
  WriteSite("index.html", "<h1>two</h1>");
  PublishSite();
  auto state = localsync::LoadBaseline(copy_);
  ASSERT_OK(state);

  auto held = localsync::NewLockManager(dir_.path() + "/locks")->Acquire(fake_.origin(), state->state.workspace_id);
  ASSERT_OK(held);
  EXPECT_EQ(Words(Prepare(*pull, copy_)), "workspace_busy retry_later");
  ASSERT_OK((*held)->Close());

  auto control = localsync::CreateControl(copy_);
  ASSERT_OK(control);
  localsync::Journal journal;
  journal.operation_id = "op_AAAAAAAAAAAAAAAAAAAAAA";
  journal.kind = localsync::JournalKind::kEdit;
  journal.server_origin = fake_.origin();
  journal.artifact_slug = slug_;
  journal.workspace_id = state->state.workspace_id;
  journal.device_id = state->state.device_id;
  journal.idempotency_key = "ck_edit";
  journal.phase = localsync::JournalPhase::kEditAcquired;
  journal.lease_id = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  journal.lease_epoch = 1;
  journal.principal_user_id = installation_.user_id;
  journal.resume_action = "prepare_pull";
  journal.lease_handle_hash = std::string(64, 'a');
  struct Case {
    const char* name;
    std::function<void(localsync::Journal&)> change;
    std::string words;
  } cases[] = {
      {"edit lease for this pull", [](localsync::Journal&) {}, "prepared commit_pull"},
      {"edit lease of another user",
       [](localsync::Journal& j) { j.principal_user_id = "7f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"; },
       "workspace_busy retry_later"},
      {"edit lease for a publish", [](localsync::Journal& j) { j.resume_action = "prepare_publish"; },
       "recovery_required recover_workspace"},
  };
  for (const Case& c : cases) {
    localsync::Journal j = journal;
    c.change(j);
    ASSERT_OK(localsync::WriteJournal(*control, j));
    EXPECT_EQ(Words(Prepare(*pull, copy_)), c.words) << c.name;
  }
  // An edit lease decides the artifact: another slug is refused.
  ASSERT_OK(localsync::WriteJournal(*control, journal));
  EXPECT_EQ(Words(Prepare(*pull, copy_, "a_AAAAAAAAAAAAAAAA")), "recovery_required recover_workspace");
}

TEST_F(PullTest, WithoutTheWorkspaceScannerOrRandomNothingIsPrepared) {
  class OtherScanner final : public localpublish::WorkspaceScanner {
   public:
    base::Result<localpublish::Snapshot> Scan(std::string_view root) const override {
      return localpublish::Scanner().Scan(root);
    }
  };
  auto foreign = NewPull([](PullOptions& o) { o.scanner = std::make_shared<OtherScanner>(); });
  PreparePullOutput prepared = Prepare(*foreign, copy_, slug_);
  ASSERT_EQ(Words(prepared), "prepared commit_pull");
  EXPECT_EQ(Words(foreign->Commit(ctx_, {prepared.confirmation_hash})), "recovery_required recover_workspace");

  support::FailingRandom failing;
  auto unlucky = NewPull([&](PullOptions& o) { o.random = &failing; });
  EXPECT_EQ(Words(Prepare(*unlucky, copy_, slug_)), "retryable retry_later");
  EXPECT_TRUE(support::List(copy_).empty());
}

class InterruptedPullTest : public PullTest {
 protected:
  // A copy of the current revision in a folder of its own, with the person's unsynced file
  // mine.txt in it, and the next revision published from `site`.
  std::string CopyBehindWithLocalWork(const std::string& name) {
    const std::string copy = dir_.Join(name);
    support::MakeDir(copy);
    auto pull = NewPull();
    PreparePullOutput first = Prepare(*pull, copy, slug_);
    EXPECT_EQ(Words(first), "prepared commit_pull");
    EXPECT_EQ(Words(pull->Commit(ctx_, {first.confirmation_hash})), "pulled done");
    support::WriteFile(copy + "/mine.txt", "mine");
    WriteSite("index.html", "<h1>" + name + "</h1>");
    PublishSite();
    return copy;
  }

  // A coordinator whose commits run an engine with `fault` at its steps.
  std::shared_ptr<PullCoordinator> NewHookedPull(localsync::FaultHook fault) {
    auto runner = std::make_shared<HookedRunner>(NewEngine(std::move(fault)));
    return NewPull([&](PullOptions& options) { options.runner = runner; });
  }

  // The forced pull of `copy` stopped at the step `stop`, or, with `stop` empty, carried out by
  // the service while its answer to the completion is lost on the way back.
  void Interrupt(const std::string& copy, const std::string& stop) {
    if (stop.empty()) {
      fake_.InjectFault("POST", "/api/artifacts/" + slug_ + "/pulls/*/complete",
                        fakeservice::Fault::Of(fakeservice::Fault::Kind::kApplyThenDrop));
    }
    auto hook = [stop, done = std::make_shared<bool>(false)](std::string_view step) -> base::Status {
      if (*done || step != stop) return base::Ok();
      *done = true;
      return base::Error::New("stopped by test");
    };
    auto pull = NewHookedPull(hook);
    PreparePullOutput prepared = Prepare(*pull, copy);
    ASSERT_EQ(Words(prepared), "confirmation_required confirm_pull");
    EXPECT_EQ(Words(pull->Commit(ctx_, {prepared.confirmation_hash})), "retryable retry_sync");
    EXPECT_TRUE(HasControlDirectory(copy));
  }
};

TEST_F(InterruptedPullTest, TheNextPrepareFinishesOrRollsItBack) {
  const auto edit_index = [](const std::string& copy) {
    ASSERT_TRUE(platform::Remove(copy + "/index.html").ok());
    support::WriteFile(copy + "/index.html", "typed after the stop");
  };
  struct Case {
    const char* name;
    std::string stop;  // empty: the completion's answer is lost
    std::function<void(const std::string& copy)> person;
    std::string words;  // of the next prepare
  } cases[] = {
      {"stopped as it began", "pull_beginning", nullptr, "up_to_date done"},
      {"stopped once begun, then an edit", "pull_begun", edit_index, "confirmation_required confirm_pull"},
      {"stopped with the revision staged", "staging_ready", nullptr, "up_to_date done"},
      {"stopped with the folder moved away", "after_old_root_move", nullptr, "up_to_date done"},
      {"stopped with the new tree installed", "after_root_install", nullptr, "up_to_date done"},
      {"completion answer lost", "", nullptr, "up_to_date done"},
      {"completion answer lost, then an edit", "", edit_index, "confirmation_required confirm_pull"},
      {"stopped with the state written", "state_written", nullptr, "up_to_date done"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = CopyBehindWithLocalWork("copy" + std::to_string(++n));
    Interrupt(copy, c.stop);
    if (c.person) c.person(copy);

    // Another server's prepare: the engine's recovery runs first, then the prepare answers.
    auto next = NewPull();
    PreparePullOutput out = Prepare(*next, copy);
    EXPECT_EQ(Words(out), c.words);
    EXPECT_FALSE(HasControlDirectory(copy));
    if (out.status == "confirmation_required") {
      EXPECT_EQ(Words(next->Commit(ctx_, {out.confirmation_hash})), "pulled done");
    }
    EXPECT_EQ(ReadTree(copy), published_);
    EXPECT_EQ(localsync::LoadBaseline(copy)->state.baseline_revision, CurrentRevision(slug_));
    // The person's unsynced file is in the folder's own backup, never only in a control directory.
    EXPECT_TRUE(BackedUp(copy, "mine.txt", "mine"));
    EXPECT_FALSE(HasControlDirectory(copy));
  }
}

// Completed on the service, but the folder's state cannot be written meanwhile (a read-only
// folder): the prepare says so, as the publish recovery does, and the next one finishes.
TEST_F(InterruptedPullTest, AFolderThatCannotBeWrittenAsksForItsStateToBeRecovered) {
  const std::string copy = CopyBehindWithLocalWork("read-only");
  Interrupt(copy, "");
  auto read_only = NewHookedPull([](std::string_view step) {
    return step.starts_with("write baseline.json") ? base::Status(base::Error::New("read-only folder")) : base::Ok();
  });
  EXPECT_EQ(Words(Prepare(*read_only, copy)), "local_state_recovery_required recover_local_state");
  EXPECT_TRUE(HasControlDirectory(copy));

  EXPECT_EQ(Words(Prepare(*NewPull(), copy)), "up_to_date done");
  EXPECT_EQ(ReadTree(copy), published_);
  EXPECT_TRUE(BackedUp(copy, "mine.txt", "mine"));
  EXPECT_FALSE(HasControlDirectory(copy));
}

TEST_F(InterruptedPullTest, TwoPreparesAtOnceFinishItOnce) {
  const std::string copy = CopyBehindWithLocalWork("copy");
  Interrupt(copy, "");
  auto a = NewPull();
  auto b = NewPull();
  PreparePullOutput first;
  PreparePullOutput second;
  {
    std::jthread other([&] { second = Prepare(*b, copy); });
    first = Prepare(*a, copy);
  }
  const std::set<std::string> allowed = {"up_to_date done", "workspace_busy retry_later"};
  EXPECT_TRUE(allowed.contains(Words(first))) << Words(first);
  EXPECT_TRUE(allowed.contains(Words(second))) << Words(second);
  EXPECT_TRUE(Words(first) == "up_to_date done" || Words(second) == "up_to_date done");
  EXPECT_FALSE(HasControlDirectory(copy));
  EXPECT_EQ(ReadTree(copy), published_);
  EXPECT_TRUE(BackedUp(copy, "mine.txt", "mine"));
}

}  // namespace
}  // namespace mcpserver::pull
