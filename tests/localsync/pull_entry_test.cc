// The entry's checks of what a person confirmed (the prepared expectation), the take-over of a
// parked watch deletion, and the refusal of a call whose context is already over.
#include <gtest/gtest.h>

#include "localsync/control.h"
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
  PullExpectation e = Expectation(bench_);
  auto control = CreateControl(bench_.Root());
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(WriteJournal(*control, edit).ok());

  Journal other = edit;
  other.resume_action = "prepare_publish";
  e.edit_journal = other;
  EXPECT_EQ(Pull(bench_, e).status, PullStatus::kRecoveryRequired);
  EXPECT_EQ(*LoadJournal(*control), edit);

  e.edit_journal = edit;
  Result r = Pull(bench_, e);
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  bench_.ExpectState(2);
  bench_.ExpectNoLeftovers();
}

TEST_F(PullEntry, OtherPendingOperationsAreLeftForTheirOwners) {
  auto control = CreateControl(bench_.Root());
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(WriteJournal(*control, testing::SampleJournal(JournalKind::kPublish, JournalPhase::kPublishRequested)).ok());
  Tree before = ReadTree(control->path);
  Result r = bench_.Pull(true, "");
  EXPECT_EQ(r.status, PullStatus::kRecoveryRequired);
  EXPECT_EQ(ReadTree(control->path), before);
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
