// Recovery's refusals and the repaired corners of the pull: a control directory that never got
// its first journal, a backup found already moved into place, damaged or stale pull secrets, and
// journals or secrets that do not belong to this operation.
#include <optional>

#include <gtest/gtest.h>

#include "apiclient/errors.h"
#include "child_process.h"
#include "localsync/control.h"
#include "localsync/folder_exchange.h"
#include "localsync/journal.h"
#include "localsync/metadata_file.h"
#include "localsync/state.h"
#include "localsync/unreadable_journal.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "pull_harness.h"
#include "support/others_access.h"
#include "support/status.h"
#include "support/wine.h"

namespace localsync {
namespace {

using credentialstore::PullOperationSecret;
using testing::Content;
using testing::PullHarness;
using testing::ReadTree;
using testing::Tree;

base::Status StopAtName(std::string_view name, std::string_view at) {
  return name == at ? base::Status(base::Error::New("stopped by test")) : base::Ok();
}

// The store's secrets, refusing a number of saves.
class TestSecrets final : public credentialstore::OperationSecretStore {
 public:
  explicit TestSecrets(std::shared_ptr<credentialstore::OperationSecretStore> inner) : inner_(std::move(inner)) {}
  int refuse_saves = 0;

  base::Status DeletePullOperation(const base::Context& ctx, std::string_view id) override {
    return inner_->DeletePullOperation(ctx, id);
  }
  base::Result<std::vector<PullOperationSecret>> ListPullOperations(const base::Context& ctx, int limit) override {
    return inner_->ListPullOperations(ctx, limit);
  }
  base::Result<PullOperationSecret> LoadPullOperation(const base::Context& ctx, std::string_view id) override {
    return inner_->LoadPullOperation(ctx, id);
  }
  base::Status SavePullOperation(const base::Context& ctx, const PullOperationSecret& secret) override {
    if (refuse_saves > 0) {
      --refuse_saves;
      return base::Error::New("store refused");
    }
    return inner_->SavePullOperation(ctx, secret);
  }
  base::Status RemoveDamagedPullOperations(const base::Context& ctx) override {
    return inner_->RemoveDamagedPullOperations(ctx);
  }

 private:
  std::shared_ptr<credentialstore::OperationSecretStore> inner_;
};

class PullRecovery : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  PullHarness bench_{dir_.path()};
  std::shared_ptr<TestSecrets> secrets_ = std::make_shared<TestSecrets>(
      credentialstore::AsOperationSecretStore(bench_.store));

  Result Pull(bool force = false, std::string slug = "", FaultHook fault = nullptr) {
    return bench_.MakeEngine(std::move(fault), secrets_)
        ->Pull(base::Context::Background(), {bench_.Root(), slug, force, {}});
  }
  Control ControlOf() { return *ResolveControl(bench_.Root()); }
  Journal Pending() { return *LoadJournal(ControlOf()); }
  PullOperationSecret SecretOf(const Journal& j) {
    return *secrets_->LoadPullOperation(base::Context::Background(), j.operation_id);
  }
  void ExpectRecoveryRequired(const Result& r) {
    EXPECT_EQ(r.status, PullStatus::kRecoveryRequired) << EncodeResult(r);
    EXPECT_EQ(r.next_action, NextAction::kRecoverWorkspace);
  }
};

TEST_F(PullRecovery, SecretThatCannotBeStoredLeavesNoControlDirectoryBehind) {
  bench_.BindAtRevision1();
  secrets_->refuse_saves = 1;
  ExpectRecoveryRequired(Pull());
  bench_.ExpectNoLeftovers();
  EXPECT_EQ(Pull().status, PullStatus::kPulled);
}

TEST_F(PullRecovery, FirstJournalThatCannotBeWrittenLeavesNoControlDirectoryBehind) {
  bench_.BindAtRevision1();
  ExpectRecoveryRequired(Pull(false, "", [](std::string_view step) {
    return step.starts_with("write ") ? base::Status(base::Error::New("stopped")) : base::Ok();
  }));
  bench_.ExpectNoLeftovers();
  EXPECT_EQ(Pull().status, PullStatus::kPulled);
}

TEST_F(PullRecovery, JournalWriteStoppedBeforeItsRenameIsFinishedByTheNextCall) {
  bench_.BindAtRevision1();
  int renames = 0;
  // The second journal write (pull_begun) stops with its temporary file written.
  Result stopped = Pull(false, "", [&](std::string_view step) {
    bool stop = step == "write pending-operation.json: rename" && ++renames == 2;
    return stop ? base::Status(base::Error::New("stopped")) : base::Ok();
  });
  ExpectRecoveryRequired(stopped);
  ASSERT_EQ(testing::List(ControlOf().path).size(), 2u);  // the journal and a temporary file
  EXPECT_EQ(Pull().status, PullStatus::kPulled);
  bench_.ExpectNoLeftovers();
}

TEST_F(PullRecovery, NewWorkspaceWhoseSecretCannotBeStoredIsFinishedByTheNextCall) {
  testing::MakeDir(bench_.Root());
  secrets_->refuse_saves = 1;
  ExpectRecoveryRequired(Pull(false, std::string(testing::kSlug)));
  EXPECT_EQ(Pending().phase, JournalPhase::kWorkspaceRegistering);
  EXPECT_EQ(Pull().status, PullStatus::kPulled);
  EXPECT_EQ(bench_.service.workspace_count(), 1u);  // the registration was replayed, not repeated
  bench_.ExpectNoLeftovers();
}

// Another person signed in on this computer pulls the owner's folder (as the command line does,
// into a workspace of their own device) and stops while registering it: one refusal, an answer
// lost after the service registered it, or the process ended there. Their journal touched
// neither the folder nor any pull, and only their device could replay it: the owner's next pull
// removes it and goes on. While their registration still runs, the owner is only told to wait.
TEST_F(PullRecovery, AnotherAccountsStoppedRegistrationDoesNotKeepTheOwnerOut) {
  struct Case {
    const char* name;
    std::function<void(PullHarness&)> arm;
    FaultHook stop;
  };
  const Case cases[] = {
      {"refused once", [](PullHarness& b) { b.service.FailNext("RegisterWorkspaceDurable", testing::APIRefusal(503, "unavailable")); },
       nullptr},
      {"answer lost",
       [](PullHarness& b) {
         b.service.FailNext("RegisterWorkspaceDurable", base::Error(apiclient::kRequestFailed), true);
       },
       nullptr},
      {"ended while registering", [](PullHarness&) {},
       [](std::string_view step) { return StopAtName(step, "workspace_registering"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    bench.BindAtRevision1();
    auto theirs = bench.AnotherAccount();
    c.arm(bench);
    Result stopped = bench.MakeEngine(c.stop, nullptr, nullptr, theirs)
                         ->Pull(base::Context::Background(), {bench.Root(), "", false, std::nullopt});
    ASSERT_EQ(stopped.status, PullStatus::kServerUnavailable) << EncodeResult(stopped);
    ASSERT_EQ(LoadJournal(*ResolveControl(bench.Root()))->phase, JournalPhase::kWorkspaceRegistering);

    Result owners = bench.Pull(false, "");
    EXPECT_EQ(owners.status, PullStatus::kPulled) << EncodeResult(owners);
    bench.ExpectState(2);
    bench.ExpectNoLeftovers();
  }

  // Their registration still in flight: the owner is told the folder is busy, and their pull
  // then finishes as if nobody had looked.
  testing::TempDir dir;
  PullHarness bench(dir.path());
  bench.BindAtRevision1();
  std::optional<Result> owners;
  Result theirs = bench.MakeEngine(
                           [&](std::string_view step) {
                             if (step == "workspace_registering" && !owners) owners = bench.Pull(false, "");
                             return base::Ok();
                           },
                           nullptr, nullptr, bench.AnotherAccount())
                      ->Pull(base::Context::Background(), {bench.Root(), "", false, std::nullopt});
  ASSERT_TRUE(owners.has_value());
  EXPECT_EQ(owners->status, PullStatus::kWorkspaceBusy) << EncodeResult(*owners);
  EXPECT_EQ(theirs.status, PullStatus::kPulled) << EncodeResult(theirs);
  EXPECT_EQ(LoadBaseline(bench.Root())->state.device_id, "55555555-5555-4555-8555-555555555555");
  EXPECT_FALSE(testing::Exists(ResolveControl(bench.Root())->path));
}

// Another account's operation moves on between the two readings of its journal by the owner's
// pull: here its next journal write has its temporary file beside the journal when the owner
// reads the directory again. The owner is told the folder is busy, not that it needs a recovery;
// once that account's pull has finished, the owner's next pull goes through.
TEST_F(PullRecovery, AnotherAccountsOperationMovingOnBetweenTwoReadingsIsARetry) {
  bench_.BindAtRevision1();
  auto theirs = bench_.AnotherAccount();
  auto stop = [](std::string_view step) { return StopAtName(step, "staging_ready"); };
  ASSERT_EQ(bench_.MakeEngine(stop, nullptr, nullptr, theirs)
                ->Pull(base::Context::Background(), {bench_.Root(), "", false, std::nullopt})
                .status,
            PullStatus::kServerUnavailable);
  const std::string writing = ControlOf().path + "/.pending-operation.json.1.tmp";
  Result owners = Pull(false, "", [&](std::string_view step) {
    if (step == "journal_peeked") testing::WriteFile(writing, "{");
    return base::Ok();
  });
  EXPECT_EQ(owners.status, PullStatus::kWorkspaceBusy) << EncodeResult(owners);
  ASSERT_OK(platform::Remove(writing));
  Result finished = bench_.MakeEngine(nullptr, nullptr, nullptr, theirs)
                        ->Pull(base::Context::Background(), {bench_.Root(), "", false, std::nullopt});
  ASSERT_EQ(finished.status, PullStatus::kPulled) << EncodeResult(finished);
  owners = Pull(false, "");
  EXPECT_EQ(owners.status, PullStatus::kPulled) << EncodeResult(owners);
  bench_.ExpectState(2);
}

// A first pull's folder names no workspace to lock. Two calls meeting its unreadable journal at
// once still do not both act on it: the one that comes second while the first sets the journal
// aside is told the folder is busy, and a call after that finds the folder free.
TEST_F(PullRecovery, SecondCallOnAFirstPullsUnreadableJournalIsBusy) {
  testing::MakeDir(bench_.Root());
  const std::string slug(testing::kSlug);
  ASSERT_EQ(Pull(false, slug, [](std::string_view step) { return StopAtName(step, "after_old_root_move"); }).status,
            PullStatus::kServerUnavailable);
  testing::DamageJournal(ControlOf().path + "/" + std::string(kJournalFileName), testing::JournalDamage::kTruncated);

  std::optional<Result> second;
  Result first = Pull(false, slug, [&](std::string_view step) {
    if (step == "old_root_restored" && !second) second = Pull(false, slug);
    return base::Ok();
  });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, PullStatus::kWorkspaceBusy) << EncodeResult(*second);
  EXPECT_EQ(first.status, PullStatus::kRevisionConflict) << EncodeResult(first);
  EXPECT_FALSE(testing::Exists(ControlOf().path));
  EXPECT_EQ(Pull(false, slug).status, PullStatus::kPulled);
}

// The folder made a link to another folder while the pull had it moved away: nothing is pulled
// through the link, and the answer names the control directory that holds the folder's previous
// tree. Once the link is gone, the pull is finished where the folder was.
TEST_F(PullRecovery, FolderMadeALinkWhileMovedAwayIsRefusedAndTheOperationNamed) {
  SKIP_UNDER_WINE("make a symbolic link");
  bench_.BindAtRevision1();
  testing::Overwrite(bench_.Root() + "/index.html", "<p>mine</p>");
  ASSERT_EQ(Pull(true, "", [](std::string_view step) { return StopAtName(step, "after_old_root_move"); }).status,
            PullStatus::kServerUnavailable);
  const std::string elsewhere = dir_.Join("elsewhere");
  testing::WriteFile(elsewhere + "/other.txt", "another folder");
  // What holds the folder's name while it is away (folder_exchange.h) is the person's to remove.
  ASSERT_OK(RemovePlaceholder(bench_.Root()));
  ASSERT_TRUE(platform::CreateSymlink(elsewhere, bench_.Root()).ok());
  const Control control = ControlOf();

  for (bool force : {false, true}) {
    Result r = Pull(force, std::string(testing::kSlug));
    EXPECT_EQ(r.status, PullStatus::kLocalStateInvalid) << EncodeResult(r);
    EXPECT_EQ(r.backup, "../" + platform::NativePolicy().Base(control.path));
    EXPECT_EQ(testing::ReadFile(bench_.Root() + "/" + r.backup + "/old-root/index.html"), "<p>mine</p>");
    EXPECT_EQ(ReadTree(elsewhere), (Tree{{"other.txt", "another folder"}}));
  }

  ASSERT_TRUE(platform::Remove(bench_.Root()).ok());
  Result finished = Pull(true);
  EXPECT_EQ(finished.status, PullStatus::kPulled) << EncodeResult(finished);
  bench_.ExpectState(2);
  EXPECT_EQ(ReadTree(elsewhere), (Tree{{"other.txt", "another folder"}}));
  bench_.ExpectNoLeftovers();
}

// Where the folder's parent is open to another account, it may make the folder's control directory
// first, holding a journal that reads as nothing and a tree of its own. A pull or its recovery
// refuses it as a place the folder cannot be synced in (a recovery could never succeed: nobody but
// that account may remove it), names it and why, and moves nothing: the folder is not made from
// the other account's tree, and its journal is not taken into the folder. The control directory's
// completed form is a name no step needs: one that account made first holds nothing up.
TEST_F(PullRecovery, AControlDirectoryAnotherAccountMayChangeIsRefusedAndNothingMoved) {
  struct Row {
    const char* name;
    bool bound;        // a bound folder, else none yet
    bool completed;    // the completed form, else the control directory itself
  } rows[] = {{"beside a folder not yet made", false, false},
              {"beside a bound folder", true, false},
              {"completed, beside a bound folder", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    if (row.bound) bench.BindAtRevision1();
    const std::string planted = ResolveControl(bench.Root())->path + (row.completed ? ".completed" : "");
    testing::WriteFile(planted + "/pending-operation.json", "{}", 0666);
    testing::WriteFile(planted + "/old-root/planted.html", "planted", 0666);
    ASSERT_TRUE(support::LetOthersChange(planted + "/old-root"));
    ASSERT_TRUE(support::LetOthersChange(planted));
    const Tree folder = row.bound ? ReadTree(bench.Root()) : Tree();
    auto engine = bench.MakeEngine();
    // A completed form is no pending operation: a recovery has nothing to do, and leaves it.
    Result recovered = engine->RecoverPending(base::Context::Background(), bench.Root());
    EXPECT_EQ(recovered.status, row.completed ? PullStatus::kNone : PullStatus::kWorkspaceControlUnavailable)
        << EncodeResult(recovered);
    if (row.completed) {
      Result r = engine->Pull(base::Context::Background(), {bench.Root(), std::string(testing::kSlug), false, {}});
      EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
      bench.ExpectState(2);
    }
    for (bool force : {false, true}) {
      if (row.completed) break;
      Result r = engine->Pull(base::Context::Background(), {bench.Root(), std::string(testing::kSlug), force, {}});
      EXPECT_EQ(r.status, PullStatus::kWorkspaceControlUnavailable) << EncodeResult(r);
      EXPECT_EQ(r.next_action, NextAction::kChooseSafeWorkspace);
      EXPECT_EQ(r.backup, "");
      EXPECT_EQ(r.cause, "../" + platform::NativePolicy().Base(planted) + " " +
                             platform::NotUsersOwn(platform::Lstat(planted).value()) +
                             ": others may change this folder's pending-operation directory, so nothing in it is used");
    }
    EXPECT_EQ(ReadTree(planted), (Tree{{"old-root/planted.html", "planted"}, {"pending-operation.json", "{}"}}));
    ASSERT_EQ(testing::Exists(bench.Root()), row.bound);
    if (!row.completed) {
      EXPECT_EQ(row.bound ? ReadTree(bench.Root()) : Tree(), folder);
    }
    EXPECT_EQ(bench.service.pulls().empty(), !row.completed);
  }
}

// While the pull has the folder moved away, another account may make the folder's path, as a parent
// open to it allows (where the system cannot hold the name with a placeholder, folder_exchange.h,
// or in a parent open to all without the sticky bit, where that account may remove one). Nothing
// is installed into that folder and the previous tree is not given to it, whether the journal
// reads or not: the answer names where the previous tree is, and that the folder cannot be synced
// in that place (nobody but that account could clear the path).
TEST_F(PullRecovery, AFolderAnotherAccountMadeWhileMovedAwayIsLeftAloneAndTheTreeNamed) {
  bench_.BindAtRevision1();
  testing::Overwrite(bench_.Root() + "/index.html", "<p>mine</p>");
  ASSERT_EQ(Pull(true, "", [](std::string_view step) { return StopAtName(step, "after_old_root_move"); }).status,
            PullStatus::kServerUnavailable);
  ASSERT_OK(RemovePlaceholder(bench_.Root()));
  testing::WriteFile(bench_.Root() + "/planted.html", "planted");
  if (!support::GiveToAnotherUser(bench_.Root())) GTEST_SKIP() << "no entry of another user can be made here";
  const Control control = ControlOf();
  for (bool damaged : {false, true}) {
    if (damaged) {
      ASSERT_OK(platform::Remove(ControlEntry(control, kJournalFileName)));
      testing::WriteFile(ControlEntry(control, kJournalFileName), "{}");
    }
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(damaged ? "journal damaged" : "journal reads") + (force ? ", forced" : ""));
      Result r = Pull(force, std::string(testing::kSlug));
      EXPECT_EQ(r.status, PullStatus::kWorkspaceControlUnavailable) << EncodeResult(r);
      EXPECT_EQ(r.next_action, NextAction::kChooseSafeWorkspace);
      EXPECT_EQ(r.backup, "../" + platform::NativePolicy().Base(control.path));
      EXPECT_EQ(r.cause, "the folder is owned by user 4242: another user of this computer made it while this pull "
                         "had your folder moved away; your folder is kept in " + r.backup + "/old-root");
      EXPECT_EQ(testing::ReadFile(bench_.Root() + "/" + r.backup + "/old-root/index.html"), "<p>mine</p>");
      EXPECT_EQ(ReadTree(bench_.Root()), (Tree{{"planted.html", "planted"}}));
    }
  }
  auto set_aside = SetAsideUnreadableJournal(control, "20260813T100000.000000000Z-abcdefgh");
  ASSERT_FALSE(set_aside.ok());
  EXPECT_TRUE(set_aside.error().Is(kErrControlUnavailable)) << set_aside.error().message();
  EXPECT_EQ(ReadTree(bench_.Root()), (Tree{{"planted.html", "planted"}}));
}

class ForcedStop : public PullRecovery {
 protected:
  void SetUp() override {
    bench_.BindAtRevision1();
    testing::Overwrite(bench_.Root() + "/index.html", "<p>mine</p>");
    dirty_ = Content(bench_.Root());
    std::erase_if(dirty_, [](const auto& e) { return e.first.starts_with(".git/") || e.first.starts_with("node_modules/"); });
    Result stopped = bench_.MakeEngine([](std::string_view n) { return StopAtName(n, "state_written"); }, secrets_)
                         ->Pull(base::Context::Background(), {bench_.Root(), "", true, {}});
    ASSERT_EQ(stopped.status, PullStatus::kServerUnavailable);
    journal_ = Pending();
    destination_ = bench_.Root() + "/" + journal_.backup_destination;
  }
  Tree dirty_;
  Journal journal_;
  std::string destination_;
};

TEST_F(ForcedStop, BackupAlreadyMovedIntoPlaceIsVerifiedAndAdopted) {
  ASSERT_TRUE(platform::MkdirAll(bench_.Root() + "/.artifact/backup", 0700).ok());
  ASSERT_TRUE(platform::RenameNoReplace(ControlEntry(ControlOf(), kBackupName), destination_).ok());
  Result r = Pull(true);
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_EQ(r.backup, journal_.backup_destination);
  EXPECT_EQ(ReadTree(destination_), dirty_);
  bench_.ExpectNoLeftovers();
}

TEST_F(ForcedStop, BackupThatIsNotTheReplacedContentIsRefused) {
  ASSERT_TRUE(platform::MkdirAll(bench_.Root() + "/.artifact/backup", 0700).ok());
  ASSERT_TRUE(platform::RenameNoReplace(ControlEntry(ControlOf(), kBackupName), destination_).ok());
  testing::Overwrite(destination_ + "/index.html", "<p>tampered</p>");
  ExpectRecoveryRequired(Pull(true));
  EXPECT_EQ(testing::ReadFile(destination_ + "/index.html"), "<p>tampered</p>");
}

TEST_F(ForcedStop, ExistingBackupDestinationIsNeverOverwritten) {
  testing::WriteFile(destination_ + "/index.html", "someone else's");
  ExpectRecoveryRequired(Pull(true));
  EXPECT_EQ(testing::ReadFile(destination_ + "/index.html"), "someone else's");
  EXPECT_TRUE(testing::Exists(ControlEntry(ControlOf(), kBackupName)));
}

// A pull stopped with its journal at staging_ready, and the next call after one fact changed.
TEST(PullRecoveryRefusal, JournalOrSecretNotOfThisOperationIsRefusedAndNothingIsTouched) {
  struct Case {
    const char* name;
    std::function<void(PullHarness&, Journal&, std::optional<PullOperationSecret>&)> change;
    PullStatus status = PullStatus::kRecoveryRequired;
    NextAction action = NextAction::kRecoverWorkspace;
  };
  const Case cases[] = {
      // Another host's or account's pull: only they can go on with it, and meanwhile it is busy.
      {"other device", [](PullHarness&, Journal& j, auto&) { j.device_id = "99999999-9999-4999-8999-999999999999"; },
       PullStatus::kWorkspaceBusy, NextAction::kRetryLater},
      {"other user", [](PullHarness&, Journal& j, auto&) { j.pull_principal_user_id = "99999999-9999-4999-8999-999999999999"; },
       PullStatus::kWorkspaceBusy, NextAction::kRetryLater},
      {"other origin", [](PullHarness&, Journal& j, auto&) { j.server_origin = "https://other.example.com"; }},
      {"token not of the hash", [](PullHarness&, Journal&, auto& s) { s->raw_token = std::string(43, 'A'); }},
      {"expiry one nanosecond off", [](PullHarness&, Journal&, auto& s) { s->expires_at += std::chrono::nanoseconds(1); }},
      {"secret missing", [](PullHarness&, Journal&, auto& s) { s.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    auto secrets = credentialstore::AsOperationSecretStore(bench.store);
    auto ctx = base::Context::Background();
    bench.BindAtRevision1();
    auto stop = [](std::string_view n) { return StopAtName(n, "staging_ready"); };
    ASSERT_EQ(bench.Pull(false, "", stop).status, PullStatus::kServerUnavailable);
    Control control = *ResolveControl(bench.Root());
    Journal journal = *LoadJournal(control);
    std::optional<PullOperationSecret> secret = *secrets->LoadPullOperation(ctx, journal.operation_id);
    c.change(bench, journal, secret);
    ASSERT_TRUE(WriteJournal(control, journal).ok());
    if (secret) {
      ASSERT_TRUE(secrets->SavePullOperation(ctx, *secret).ok());
    } else {
      ASSERT_TRUE(secrets->DeletePullOperation(ctx, journal.operation_id).ok());
    }
    Tree before = ReadTree(bench.Root());
    Tree control_before = ReadTree(control.path);
    std::size_t calls = bench.service.calls().size();
    Result r = bench.Pull(false, "");
    EXPECT_EQ(r.status, c.status) << EncodeResult(r);
    EXPECT_EQ(r.next_action, c.action);
    EXPECT_EQ(ReadTree(bench.Root()), before);
    EXPECT_EQ(ReadTree(control.path), control_before);
    for (std::size_t i = calls; i < bench.service.calls().size(); ++i) {
      EXPECT_EQ(bench.service.calls()[i], "GetManifest");  // reads only
    }
  }
}

// A file written into the workspace while the pull was stopped before its exchange: the pull can no
// longer install what it prepared without losing the file, so it is abandoned (cancelled on the
// service, its control directory and secret removed) with the folder untouched, and a forced pull
// then replaces the change with a backup of it.
TEST_F(PullRecovery, WorkspaceEditedWhileStoppedBeforeTheExchangeAbandonsThePull) {
  bench_.BindAtRevision1();
  auto stop = [](std::string_view n) { return StopAtName(n, "staging_ready"); };
  ASSERT_EQ(Pull(false, "", stop).status, PullStatus::kServerUnavailable);
  testing::WriteFile(bench_.Root() + "/late.txt", "typed");
  Tree before = ReadTree(bench_.Root());
  Result r = Pull();
  EXPECT_EQ(r.status, PullStatus::kForceRequired) << EncodeResult(r);
  EXPECT_EQ(r.next_action, NextAction::kConfirmForcePull);
  EXPECT_EQ(ReadTree(bench_.Root()), before);
  bench_.ExpectNoLeftovers();
  for (const auto& [id, pull] : bench_.service.pulls()) EXPECT_EQ(pull.status, "cancelled") << id;
  r = Pull(true);
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_EQ(testing::ReadFile(bench_.Root() + "/" + r.backup + "/late.txt"), "typed");
}

TEST_F(PullRecovery, LeftOverSecretsAreClearedByRule) {
  testing::MakeDir(bench_.Root());
  const std::string identity = ControlOf().identity;
  const std::string other(64, 'e');
  auto save = [&](std::string id, std::string owner, std::chrono::seconds from_now) {
    PullOperationSecret s{std::move(id), std::string(43, 'T'), std::move(owner),
                          std::chrono::time_point_cast<std::chrono::nanoseconds>(bench_.clock.Now()) + from_now};
    ASSERT_TRUE(secrets_->SavePullOperation(base::Context::Background(), s).ok());
  };
  save("op_AAAAAAAAAAAAAAAAAAAAAA", identity, std::chrono::seconds(-1));    // expired, this workspace
  save("op_BBBBBBBBBBBBBBBBBBBBBB", identity, std::chrono::seconds(600));   // running elsewhere
  save("op_CCCCCCCCCCCCCCCCCCCCCC", other, std::chrono::seconds(-1));       // another workspace
  // A damaged record of the store's own namespace must not block every pull.
  ASSERT_TRUE(bench_.backend->Write("Morvane/pull-operation/op_DDDDDDDDDDDDDDDDDDDDDD", "not json").ok());
  EXPECT_EQ(Pull(false, std::string(testing::kSlug)).status, PullStatus::kPulled);
  std::vector<std::string> left;
  for (const auto& s : bench_.Secrets()) left.push_back(s.operation_id);
  EXPECT_EQ(left, (std::vector<std::string>{"op_BBBBBBBBBBBBBBBBBBBBBB", "op_CCCCCCCCCCCCCCCCCCCCCC"}));
}

// A crash around the first journal writes leaves a control directory without a journal, or a
// journal with the temporary file of its next write; the next pull clears what the write left and
// goes on. While another call holds the workspace (writing that journal, as far as anyone can
// tell) the folder is busy, and the pull after it goes on.
TEST_F(PullRecovery, ControlDirectoryOfAnInterruptedFirstJournalWriteIsCleared) {
  bench_.BindAtRevision1();
  const Control control = ControlOf();
  const std::string temporary = ControlEntry(control, ".pending-operation.json.4711.tmp");
  testing::MakeDir(control.path);
  EXPECT_EQ(Pull().status, PullStatus::kPulled);
  bench_.ExpectNoLeftovers();

  testing::MakeDir(control.path);
  testing::WriteFile(temporary, "{\"schema_version\":");
  auto lock = NewLockManager(bench_.directory() + "/locks")
                  ->Acquire(testing::kOrigin, LoadBaseline(bench_.Root())->state.workspace_id);
  ASSERT_TRUE(lock.ok());
  Result busy = Pull();
  EXPECT_EQ(busy.status, PullStatus::kWorkspaceBusy) << EncodeResult(busy);
  EXPECT_TRUE(testing::Exists(temporary));
  ASSERT_TRUE((*lock)->Close().ok());
  EXPECT_EQ(Pull().status, PullStatus::kPulled);
  bench_.ExpectNoLeftovers();
}

TEST_F(PullRecovery, NewWorkspaceStoppedInsideItsSecondJournalWriteIsFinished) {
  testing::MakeDir(bench_.Root());
  int writes = 0;
  Result stopped = Pull(false, std::string(testing::kSlug), [&](std::string_view step) {
    bool stop = step == "write pending-operation.json: rename" && ++writes == 2;
    return stop ? base::Status(base::Error::New("stopped")) : base::Ok();
  });
  ExpectRecoveryRequired(stopped);
  Result r = Pull();
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_EQ(bench_.service.workspace_count(), 1u);
  bench_.ExpectNoLeftovers();
}

// A rollback (the service refused to complete) stopped past its first rename is finished by the
// next pull, which never asks the service to complete: the folder is the previous revision again
// and so is its state, even when the service would now complete.
TEST_F(PullRecovery, RollbackStoppedAfterItsSwapIsFinishedNeverCompleted) {
  for (std::string_view at : {"root_rolled_back", "preserved_restored", "old_root_restored"}) {
    SCOPED_TRACE(at);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    bench.BindAtRevision1();
    const Tree before = ReadTree(bench.Root());
    auto stop_at = [](std::string_view name, std::string_view at) {
      return name == at ? base::Status(base::Error::New("stopped")) : base::Ok();
    };
    ASSERT_EQ(bench.Pull(false, "", [&](std::string_view n) { return stop_at(n, "complete_requested"); }).status,
              PullStatus::kServerUnavailable);
    bench.service.FailNext("CompletePull", testing::APIRefusal(404, "not_found"));
    ExpectRecoveryRequired(bench.Pull(false, "", [&](std::string_view n) { return stop_at(n, at); }));
    Result r = bench.Pull(false, "");
    EXPECT_EQ(r.status, PullStatus::kRevisionConflict) << EncodeResult(r);
    EXPECT_EQ(ReadTree(bench.Root()), before);
    EXPECT_EQ(LoadBaseline(bench.Root())->state.baseline_revision, 1);
    bench.ExpectNoLeftovers();
    EXPECT_EQ(bench.Pull(false, "").status, PullStatus::kPulled);
  }
}

// The new tree cannot take the folder's place: on Windows the second of the exchange's two
// renames, which a program holding a file in the tree refuses; here something stands at the
// folder's name again at that moment (the person saving into it once more, after the exchange kept
// what they saved first). Where the name is free again by the time the folder goes back, the
// folder is back whole, with its protected entries, and the journal waits for the exchange to be
// made again; where it is not, the answer names where the folder is. Either way the next pull
// finishes and names what was kept.
TEST(PullRecoveryExchange, ANewTreeThatCannotTakeTheFoldersPlacePutsTheFolderBackOrNamesIt) {
  for (bool name_freed : {true, false}) {
    SCOPED_TRACE(name_freed ? "the name free again" : "the name still taken");
    testing::TempDir dir;
    PullHarness bench(dir.path());
    bench.BindAtRevision1();
    testing::WriteFile(bench.Root() + "/.env", "secret");
    const Tree before = ReadTree(bench.Root());
    const Control control = *ResolveControl(bench.Root());
    enum class Stage { kMoved, kSaved, kSavedAgain, kFreed } stage = Stage::kMoved;
    auto in_the_way = [&](std::string_view step) {
      if (stage == Stage::kMoved && step == "before_root_install") {
        EXPECT_OK(RemovePlaceholder(bench.Root()));
        testing::WriteFile(bench.Root(), "saved");
        stage = Stage::kSaved;
      } else if (stage == Stage::kSaved && step == "folder_kept") {
        testing::WriteFile(bench.Root(), "saved again");
        stage = Stage::kSavedAgain;
      } else if (stage == Stage::kSavedAgain && name_freed && step.starts_with("write pending-operation.json")) {
        EXPECT_OK(platform::Remove(bench.Root()));
        stage = Stage::kFreed;
      }
      return base::Ok();
    };
    Result r = bench.Pull(false, "", in_the_way);
    const std::string old_root = "../" + platform::NativePolicy().Base(control.path) + "/old-root";
    if (name_freed) {
      EXPECT_EQ(r.status, PullStatus::kRecoveryRequired) << EncodeResult(r);
      EXPECT_EQ(ReadTree(bench.Root()), before);
      EXPECT_EQ(LoadJournal(control)->phase, JournalPhase::kStagingReady);
    } else {
      EXPECT_EQ(r.backup, old_root) << EncodeResult(r);
      EXPECT_NE(r.cause.find("your folder is kept in " + old_root), std::string::npos) << r.cause;
      EXPECT_EQ(ReadTree(control.path + "/old-root"), before);
      EXPECT_EQ(testing::ReadFile(bench.Root()), "saved again");
    }
    bench.clock.Advance(std::chrono::seconds(5));
    r = bench.Pull(false, "");
    ASSERT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
    bench.ExpectState(2);
    EXPECT_EQ(r.backups.size(), name_freed ? 0u : 2u) << EncodeResult(r);
    EXPECT_TRUE(r.backup.starts_with("../ws.kept-")) << r.backup;
    EXPECT_EQ(testing::ReadFile(bench.Root() + "/.env"), "secret");
  }
}

// A pull stopped with the folder moved away, after which `artifact pull` made the missing folder
// again, empty, as it makes one it does not find: the next pull finishes, and names no backup for
// a folder that held nothing.
TEST(PullRecoveryExchange, AnEmptyFolderMadeWhileTheFolderWasAwayIsNoBackup) {
  testing::TempDir dir;
  PullHarness bench(dir.path());
  bench.BindAtRevision1();
  auto stop = [](std::string_view step) { return StopAtName(step, "after_old_root_move"); };
  ASSERT_EQ(bench.Pull(false, "", stop).status, PullStatus::kServerUnavailable);
  ASSERT_OK(RemovePlaceholder(bench.Root()));
  testing::MakeDir(bench.Root());
  Result r = bench.Pull(false, "");
  ASSERT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_EQ(r.backup, "");
  EXPECT_TRUE(r.backups.empty());
  EXPECT_FALSE(testing::Exists(bench.Root() + "/.artifact/backup"));
  bench.ExpectState(2);
  bench.ExpectNoLeftovers();
}

// A folder the person made read-only ends up in `old-root`, whose removal then needs write access
// restored. Once the control directory has its completed name the pull has finished, and a
// completed residue that an earlier removal left is cleared by the next operation.
void ReadOnlyFolderInTheOldTree() {
  testing::TempDir dir;
  PullHarness bench(dir.path());
  bench.BindAtRevision1();
  ASSERT_TRUE(platform::Chmod(bench.Root() + "/css", 0555).ok());
  Result r = bench.Pull(false, "");
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  bench.ExpectState(2);
  bench.ExpectNoLeftovers();

  const Control control = *ResolveControl(bench.Root());
  const std::string residue = control.path + std::string(kCompletedSuffix);
  testing::WriteFile(residue + "/old-root/docs/readme.txt", "r");
  testing::WriteFinishedForm(bench.Root(), residue);
  ASSERT_TRUE(platform::Chmod(residue + "/old-root/docs", 0500).ok());
  bench.service.AddRevision(std::string(testing::kSlug), {{"index.html", "<p>three</p>"}});
  r = bench.Pull(false, "");
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_FALSE(testing::Exists(residue));
  bench.ExpectNoLeftovers();
}

// The folder the workspace sits in made read-only while a forced pull had the root moved away and
// the person had made the folder again: nothing can be moved there until they let it be written.
// The answer says the local folder must be seen to, not that the operation needs a recovery it
// cannot make; once the folder is writable again the pull finishes, keeping what was made.
void ReadOnlyParentWhileTheRootIsAway() {
  testing::TempDir dir;
  PullHarness bench(dir.path());
  bench.BindAtRevision1();
  testing::Overwrite(bench.Root() + "/index.html", "<p>mine</p>");
  auto stop = [](std::string_view step) { return StopAtName(step, "after_old_root_move"); };
  ASSERT_EQ(bench.Pull(true, "", stop).status, PullStatus::kServerUnavailable);
  ASSERT_OK(RemovePlaceholder(bench.Root()));
  testing::WriteFile(bench.Root() + "/index.html", "<p>saved meanwhile</p>");
  ASSERT_TRUE(platform::Chmod(dir.path(), 0555).ok());
  Result r = bench.Pull(false, "");
  EXPECT_EQ(r.status, PullStatus::kLocalStateRecoveryRequired) << EncodeResult(r);
  EXPECT_EQ(r.next_action, NextAction::kRecoverLocalState);
  ASSERT_TRUE(platform::Chmod(dir.path(), 0700).ok());
  r = bench.Pull(false, "");
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_FALSE(r.backup.empty());
  bench.ExpectState(2);
  bench.ExpectNoLeftovers();
}

TEST(PullRecoveryChild, ReadOnlyParentWhileTheRootIsAway) {
  if (testing::ChildRole() != "unprivileged") GTEST_SKIP() << "runs only as a child process";
  ReadOnlyParentWhileTheRootIsAway();
}

TEST(PullRecoveryRefusal, ReadOnlyParentWhileTheRootIsAwayAsksForTheFolder) {
  if (platform::NativePolicy().flavor() != platform::PathFlavor::kPosix) {
    GTEST_SKIP() << "a read-only folder here still takes new entries";
  }
  // Root may write into any folder, so the refusal shows only to an ordinary user.
  if (!testing::RunAsUnprivilegedChild("PullRecoveryChild.ReadOnlyParentWhileTheRootIsAway", "unprivileged")) {
    ReadOnlyParentWhileTheRootIsAway();
  }
}

TEST(PullRecoveryChild, ReadOnlyFolderInTheOldTree) {
  if (testing::ChildRole() != "unprivileged") GTEST_SKIP() << "runs only as a child process";
  ReadOnlyFolderInTheOldTree();
}

TEST(PullRecoveryRefusal, ReadOnlyFolderInTheOldTreeDoesNotBlockThePull) {
  // Root may write into any folder, so the fault shows only to an ordinary user.
  if (!testing::RunAsUnprivilegedChild("PullRecoveryChild.ReadOnlyFolderInTheOldTree", "unprivileged")) {
    ReadOnlyFolderInTheOldTree();
  }
}

}  // namespace
}  // namespace localsync
