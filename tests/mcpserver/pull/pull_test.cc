// The pull tools' coordinator with the real sync engine against the fake service: a pull into
// an empty folder, over local changes (with the engine's backup), the prepare's refusals and
// the journals it takes over or refuses, and the commit's acceptance of a presented hash.
#include <gtest/gtest.h>

#include <cctype>

#include "support/temp_dir.h"
#include "localsync/state.h"
#include "platform/fs.h"
#include "pull_fixture.h"
#include "support/random_sources.h"
#include "support/status.h"

namespace mcpserver::pull {
namespace {

using testing::PullTest;
using testing::ReadTree;

std::string Words(const PreparePullOutput& out) { return out.status + " " + out.next_action; }
std::string Words(const CommitPullOutput& out) { return out.status + " " + out.next_action; }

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

  struct Case {
    const char* name;
    std::string root;
    std::string slug;
    std::string words;
  } cases[] = {
      {"relative root", "copy", slug_, "workspace_control_unavailable choose_safe_workspace"},
      {"empty root", "", slug_, "workspace_control_unavailable choose_safe_workspace"},
      {"malformed slug", copy_, "a_short", "target_required choose_artifact"},
      {"unbound folder with files", unbound, slug_, "local_state_invalid repair_local_state"},
      {"unbound folder without slug", empty, "", "target_required choose_artifact"},
      {"bound folder, other slug", copy_, theirs->public_slug, "local_state_invalid repair_local_state"},
      {"artifact shared with nobody", empty, theirs->public_slug, "access_lost choose_artifact"},
  };
  for (const Case& c : cases) {
    // Each refusal also withdraws the pull prepared before it.
    PreparePullOutput earlier = Prepare(*pull, empty, slug_);
    ASSERT_EQ(Words(earlier), "prepared commit_pull") << c.name;
    PreparePullOutput out = Prepare(*pull, c.root, c.slug);
    EXPECT_EQ(Words(out), c.words) << c.name;
    EXPECT_EQ(out.paths, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(out.confirmation_hash, "") << c.name;
    EXPECT_EQ(Words(pull->Commit(ctx_, {earlier.confirmation_hash})), "prepare_required prepare_pull") << c.name;
  }

  // A viewer may not pull; a commenter may.
  fake_.Control("grant_artifact", {{"slug", theirs->public_slug}, {"user_id", installation_.user_id}, {"permission", "viewer"}});
  EXPECT_EQ(Words(Prepare(*pull, empty, theirs->public_slug)), "access_lost choose_artifact");
  fake_.Control("grant_artifact", {{"slug", theirs->public_slug}, {"user_id", installation_.user_id}, {"permission", "commenter"}});
  EXPECT_EQ(Words(Prepare(*pull, empty, theirs->public_slug)), "prepared commit_pull");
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
       "recovery_required recover_workspace"},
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

}  // namespace
}  // namespace mcpserver::pull
