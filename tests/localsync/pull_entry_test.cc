// The entry's checks of what a person confirmed (the prepared expectation), the take-over of a
// parked watch deletion and of an edit lease acquired for the pull (which goes back), the
// removal of an edit intent that is over, another host's operation that ends while it is looked at,
// and the refusal of a call whose context is already over.
#include <gtest/gtest.h>

#include "localsync/control.h"
#include "localsync/control_cleanup.h"
#include "localsync/journal.h"
#include "platform/fs.h"
#include "pull_harness.h"

namespace localsync {
namespace {

using testing::PullHarness;
using testing::ReadTree;
using testing::Tree;

// What the prepare step saw of the bound workspace, with the latest revision as its target.
PullExpectation Expectation(PullHarness& bench) {
    auto local = LoadBaseline(bench.Root());
    auto scan = localpublish::Scanner().Scan(bench.Root());
    PullExpectation e;
    e.workspace_identity = scan->identity;
    e.device_id = std::string(testing::kDevice);
    e.principal_user_id = std::string(testing::kInstallUser);
    e.permission = Permission::kOwner;
    e.has_local = true;
    e.workspace = Workspace{local->state.workspace_id, std::nullopt};
    e.local_revision = 1;
    e.local_manifest_hash = local->manifest.hash();
    e.snapshot_manifest_hash = scan->manifest.hash();
    e.target_revision = 2;
    e.target_manifest_hash = bench.service.ManifestOf(std::string(testing::kSlug), 2).hash();
    return e;
}

Result Pull(PullHarness& bench, const PullExpectation& e, std::function<base::Status(std::string_view)> fault = nullptr) {
  return bench.MakeEngine(std::move(fault))
      ->Pull(base::Context::Background(), {bench.Root(), std::string(testing::kSlug), false, e});
}

class PullEntry : public ::testing::Test {
 protected:
  void SetUp() override { bench_.BindAtRevision1(); }

  testing::TempDir dir_;
  PullHarness bench_{dir_.path()};
};

TEST_F(PullEntry, ConfirmedPullIsInstalled) {
  Result r = Pull(bench_, Expectation(bench_));
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  bench_.ExpectState(2);
  bench_.ExpectNoLeftovers();
}

TEST_F(PullEntry, AnythingThatDiffersFromTheConfirmationIsRefusedBeforeWriting) {
  struct Case {
    const char* name;
    std::function<void(PullHarness&, PullExpectation&)> change;
    PullStatus status;
  };
  const Case cases[] = {
      {"editor became commenter",
       [](PullHarness& b, PullExpectation& e) {
         e.permission = Permission::kEditor;
         b.service.SetPermission(std::string(testing::kSlug), Permission::kCommenter);
       },
       PullStatus::kManifestChanged},
      {"viewer", [](PullHarness& b, PullExpectation&) { b.service.SetPermission(std::string(testing::kSlug), Permission::kViewer); },
       PullStatus::kAccessLost},
      {"target no longer current",
       [](PullHarness& b, PullExpectation&) { b.service.AddRevision(std::string(testing::kSlug), {{"a.txt", "a"}}); },
       PullStatus::kManifestChanged},
      {"other user", [](PullHarness&, PullExpectation& e) { e.principal_user_id = std::string(testing::kUser) + "x"; },
       PullStatus::kManifestChanged},
      {"folder changed since", [](PullHarness&, PullExpectation& e) { e.snapshot_manifest_hash = testing::Hash('1'); },
       PullStatus::kManifestChanged},
      {"workspace gone",
       [](PullHarness&, PullExpectation& e) { e.workspace.workspace_id = "bbbbbbbb-0000-4000-8000-000000000001"; },
       PullStatus::kManifestChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    bench.BindAtRevision1();
    PullExpectation e = Expectation(bench);
    c.change(bench, e);
    Tree before = ReadTree(bench.Root());
    Result r = Pull(bench, e);
    EXPECT_EQ(r.status, c.status) << EncodeResult(r);
    EXPECT_EQ(ReadTree(bench.Root()), before);
    bench.ExpectNoLeftovers();
  }
}

// A commenter cannot read the workspace registration; the artifact's lease status stands for it.
// An editor's watch renews its lease every half minute, which moves only the expiry: a person who
// takes longer than that to confirm still gets the pull. Another lease, or none, is a change.
TEST_F(PullEntry, ACommentersPullOutlastsTheEditorsLeaseRenewals) {
  struct Case {
    const char* name;
    std::function<void(PullHarness&, const apiclient::LeaseCondition&)> meanwhile;
    PullStatus status;
  };
  const Case cases[] = {
      {"renewed",
       [](PullHarness& b, const apiclient::LeaseCondition& held) {
         b.clock.Advance(std::chrono::seconds(30));
         ASSERT_TRUE(b.service.HeartbeatLease(base::Context::Background(), testing::kSlug, held).ok());
       },
       PullStatus::kPulled},
      {"given back and taken again",
       [](PullHarness& b, const apiclient::LeaseCondition& held) {
         ASSERT_TRUE(b.service.ReleaseLease(base::Context::Background(), testing::kSlug, held).ok());
         b.service.GrantLease(held.workspace_id.String());
       },
       PullStatus::kManifestChanged},
      {"given back",
       [](PullHarness& b, const apiclient::LeaseCondition& held) {
         ASSERT_TRUE(b.service.ReleaseLease(base::Context::Background(), testing::kSlug, held).ok());
       },
       PullStatus::kManifestChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    bench.BindAtRevision1();
    const std::string editors = "eeeeeeee-0000-4000-8000-000000000001";
    bench.service.AddWorkspace(editors, std::string(testing::kSlug), 1);
    apiclient::LeaseCondition held = bench.service.GrantLease(editors);
    bench.service.SetPermission(std::string(testing::kSlug), Permission::kCommenter);
    PullExpectation e = Expectation(bench);
    e.permission = Permission::kCommenter;
    e.workspace_via_lease = true;
    auto lease = bench.service.GetLeaseStatus(base::Context::Background(), testing::kSlug, e.workspace.workspace_id);
    ASSERT_TRUE(lease.ok());
    ASSERT_EQ(lease->state, "held_elsewhere");
    e.lease_status = *lease;
    c.meanwhile(bench, held);
    Result r = Pull(bench, e);
    EXPECT_EQ(r.status, c.status) << EncodeResult(r);
    if (c.status == PullStatus::kPulled) bench.ExpectState(2);
    bench.ExpectNoLeftovers();
  }
}

TEST_F(PullEntry, ArtifactThatMovesOnAfterConfirmationIsCancelled) {
  auto publish_meanwhile = [&](std::string_view name) {
    if (name == "pull_beginning") bench_.service.AddRevision(std::string(testing::kSlug), {{"a.txt", "a"}});
    return base::Ok();
  };
  Tree before = ReadTree(bench_.Root());
  Result r = Pull(bench_, Expectation(bench_), publish_meanwhile);
  EXPECT_EQ(r.status, PullStatus::kManifestChanged);
  EXPECT_EQ(r.next_action, NextAction::kPreparePull);
  EXPECT_EQ(ReadTree(bench_.Root()), before);
  bench_.ExpectNoLeftovers();
  for (const auto& [id, pull] : bench_.service.pulls()) EXPECT_EQ(pull.status, "cancelled") << id;
}

TEST_F(PullEntry, ParkedWatchDeletionIsDiscardedOnlyByAForcedPull) {
  ASSERT_TRUE(platform::Remove(bench_.Root() + "/old.txt").ok());
  auto local = LoadBaseline(bench_.Root());
  Journal parked = testing::SampleJournal(JournalKind::kWatch, JournalPhase::kWatchDeletionPending);
  parked.workspace_id = local->state.workspace_id;
  parked.base_revision = 1;
  auto control = CreateControl(bench_.Root());
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(WriteJournal(*control, parked).ok());

  Result refused = bench_.Pull(false, "");
  EXPECT_EQ(refused.status, PullStatus::kForceRequired);
  EXPECT_TRUE(LoadJournal(*control).ok());

  Result r = bench_.Pull(true, "");
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_FALSE(r.backup.empty());
  bench_.ExpectState(2);
  bench_.ExpectNoLeftovers();
}

TEST_F(PullEntry, EditAuthorityHeldForAPullIsTakenOver) {
  Journal edit = testing::SampleJournal(JournalKind::kEdit, JournalPhase::kEditAcquired);
  edit.resume_action = "prepare_pull";
  edit.workspace_id = LoadBaseline(bench_.Root())->state.workspace_id;
  apiclient::LeaseCondition lease = bench_.service.GrantLease(edit.workspace_id);
  edit.lease_id = lease.lease_id.String();
  edit.lease_epoch = lease.lease_epoch;
  PullExpectation e = Expectation(bench_);
  auto control = CreateControl(bench_.Root());
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(WriteJournal(*control, edit).ok());

  Journal other = edit;
  other.resume_action = "prepare_publish";
  e.edit_journal = other;
  EXPECT_EQ(Pull(bench_, e).status, PullStatus::kRecoveryRequired);
  EXPECT_EQ(*LoadJournal(*control), edit);

  // The lease cannot be given back this once: the pull does not begin, and the edit journal
  // still names the lease for the next one.
  e.edit_journal = edit;
  bench_.service.FailNext("ReleaseLease", testing::APIRefusal(503, "unavailable"));
  EXPECT_EQ(Pull(bench_, e).status, PullStatus::kServerUnavailable);
  auto kept = LoadJournal(*control);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, edit);
  EXPECT_TRUE(bench_.service.LeaseHeld(edit.workspace_id));

  // The pull needs no lease: it goes back before the pull's own journal replaces the edit journal.
  Result r = Pull(bench_, e, [&](std::string_view step) {
    if (step == "pull_beginning") {
      EXPECT_FALSE(bench_.service.LeaseHeld(edit.workspace_id));
    }
    return base::Ok();
  });
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_EQ(bench_.service.release_count(), 1);
  bench_.ExpectState(2);
  bench_.ExpectNoLeftovers();
}

TEST_F(PullEntry, AnEditIntentThatIsOverIsRemoved) {
  const std::string workspace = LoadBaseline(bench_.Root())->state.workspace_id;
  struct Case {
    const char* name;
    JournalPhase phase;
    std::function<void(Journal&)> change;
    PullStatus status;
  } cases[] = {
      {"released", JournalPhase::kEditReleaseTerminal, nullptr, PullStatus::kPulled},
      {"declined", JournalPhase::kEditRequestTerminal, nullptr, PullStatus::kPulled},
      {"registration refused", JournalPhase::kEditWorkspaceInvalid, nullptr, PullStatus::kPulled},
      // The other host's profile, or another login of the folder: an ended intent holds nothing.
      {"another user's", JournalPhase::kEditReleaseTerminal,
       [](Journal& j) { j.principal_user_id = "55555555-5555-4555-8555-555555555555"; }, PullStatus::kPulled},
      {"another device's", JournalPhase::kEditRequestTerminal,
       [](Journal& j) { j.device_id = "55555555-5555-4555-8555-555555555555"; }, PullStatus::kPulled},
      // Another server's is that server's to remove: the folder is one of that server's, as its
      // state would make it.
      {"another server's", JournalPhase::kEditReleaseTerminal,
       [](Journal& j) { j.server_origin = "https://elsewhere.example"; }, PullStatus::kTargetUnavailable},
      {"still acquired", JournalPhase::kEditAcquired, nullptr, PullStatus::kRecoveryRequired},
  };
  std::int64_t revision = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal edit = testing::SampleJournal(JournalKind::kEdit, c.phase);
    if (!NoWorkspaceID(edit.workspace_id)) edit.workspace_id = workspace;
    if (c.change) c.change(edit);
    auto control = CreateControl(bench_.Root());
    ASSERT_TRUE(control.ok());
    ASSERT_TRUE(WriteJournal(*control, edit).ok());
    Result r = bench_.Pull(false, "");
    EXPECT_EQ(r.status, c.status) << EncodeResult(r);
    if (c.status == PullStatus::kPulled) {
      bench_.ExpectState(++revision);
      bench_.ExpectNoLeftovers();
      bench_.service.AddRevision(std::string(testing::kSlug), {{"index.html", "<p>" + std::to_string(revision) + "</p>"}});
    } else {
      auto kept = LoadJournal(*control);
      ASSERT_TRUE(kept.ok());
      EXPECT_EQ(*kept, edit);
      ASSERT_TRUE(RemoveJournal(*control).ok());
    }
  }
}

// A publish this device stopped asks for its recovery (which the publish tools make); one the
// other host's profile or the command line has under way keeps the folder busy until it is
// finished there.
TEST_F(PullEntry, OtherPendingOperationsAreLeftForTheirOwners) {
  struct Case {
    const char* name;
    const char* device;
    PullStatus status;
  } cases[] = {
      {"this device's", testing::kDevice.data(), PullStatus::kRecoveryRequired},
      {"another host's", "55555555-5555-4555-8555-555555555555", PullStatus::kWorkspaceBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = CreateControl(bench_.Root());
    ASSERT_TRUE(control.ok());
    Journal publish = testing::SampleJournal(JournalKind::kPublish, JournalPhase::kPublishRequested);
    publish.device_id = c.device;
    ASSERT_TRUE(WriteJournal(*control, publish).ok());
    Tree before = ReadTree(control->path);
    Result r = bench_.Pull(true, "");
    EXPECT_EQ(r.status, c.status) << EncodeResult(r);
    EXPECT_EQ(ReadTree(control->path), before);
    ASSERT_TRUE(RemoveJournal(*control).ok());
  }
}

// Another host's publish that ends (its control directory removed) between the pull's first look
// at its journal and the second: the folder was busy while that publish ran, and the next pull
// finds it free.
TEST_F(PullEntry, AnotherHostsOperationEndingWhileLookedAtKeepsTheFolderBusyForAMoment) {
  auto control = CreateControl(bench_.Root());
  ASSERT_TRUE(control.ok());
  Journal publish = testing::SampleJournal(JournalKind::kPublish, JournalPhase::kPublishRequested);
  publish.device_id = "55555555-5555-4555-8555-555555555555";
  ASSERT_TRUE(WriteJournal(*control, publish).ok());
  bool ended = false;
  Result r = bench_.Pull(false, "", [&](std::string_view step) {
    if (step == "journal_peeked" && !ended) ended = CleanupCompletedControl(*control).ok();
    return base::Ok();
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(EncodeResult(r), EncodeResult(Failure(PullStatus::kWorkspaceBusy, NextAction::kRetryLater)));
  EXPECT_EQ(bench_.Pull(false, "").status, PullStatus::kPulled);
  bench_.ExpectState(2);
  bench_.ExpectNoLeftovers();
}

TEST_F(PullEntry, CancelledContextWritesNothing) {
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  Result r = bench_.MakeEngine()->Pull(ctx, {bench_.Root(), "", false, std::nullopt});
  EXPECT_EQ(r.status, PullStatus::kServerUnavailable);
  EXPECT_EQ(r.next_action, NextAction::kRetryPull);
  bench_.ExpectNoLeftovers();
}

}  // namespace
}  // namespace localsync
