// A publish that takes over the edit lease acquired for it: the prepare accepts the folder's
// edit journal at "edit_acquired" for "prepare_publish", and the commit publishes under that
// lease (acquiring none), replaces the journal and gives the lease back at the end.
#include <gtest/gtest.h>

#include "localsync/control_cleanup.h"
#include "localsync/state.h"
#include "mcpserver/edit/coordinator.h"
#include "publish_fixture.h"

namespace mcpserver::publish {
namespace {

using testing::PublishTest;

class EditHandoverTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    Write("index.html", "<h1>one</h1>");
    CommitPublishOutput first = Publish(*NewCoordinator());
    ASSERT_EQ(first.status, "published");
    slug_ = first.artifact_slug;
    edit::EditOptions options;
    options.server_url = fake_.origin();
    options.http = testing::LoopbackHTTP();
    options.credentials = store_;
    options.locks = localsync::NewLockManager(dir_.path() + "/locks").value();
    edit_ = std::make_shared<edit::EditCoordinator>(std::move(options));
  }

  edit::RequestEditOutput Acquire(const std::string& resume, const std::string& key = "ck_edit") {
    return edit_->RequestEdit(ctx_, {Root(), slug_, resume, key});
  }

  std::string slug_;
  std::shared_ptr<edit::EditCoordinator> edit_;
};

TEST_F(EditHandoverTest, ThePublishUsesTheAcquiredLease) {
  edit::RequestEditOutput acquired = Acquire("prepare_publish");
  ASSERT_EQ(acquired.status, "acquired_publish");
  Overwrite("index.html", "<h1>two</h1>");
  auto coordinator = NewCoordinator();
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "", "");
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  EXPECT_EQ(prepared.target.status, "bound");

  const std::string lease_id = ReadJournal().lease_id;
  fake_.ClearRequests();
  CommitPublishOutput published = coordinator->Commit(ctx_, {prepared.manifest_hash, "bound", "", ""});
  ASSERT_EQ(published.status, "published") << published.next_action;
  EXPECT_EQ(published.revision, 2);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"artifact", "negotiate", "upload", "commit", "release"}));
  const std::string commit = RequestsOf("commit").at(0).body;
  EXPECT_NE(commit.find("\"lease_id\":\"" + lease_id + "\""), std::string::npos) << commit;
  EXPECT_FALSE(HasControl());
  auto state = localsync::LoadBaseline(Root());
  auto lease = Service().GetLeaseStatus(ctx_, slug_, uuid::Parse(state->state.workspace_id).value());
  EXPECT_EQ(lease->state, apiclient::LeaseStatusState::kIdle);
  // The handle has nothing left to release.
  EXPECT_EQ(edit_->ReleaseEdit(ctx_, {Root(), acquired.lease_handle, "ck_rel"}).status, "handle_unavailable");
}

TEST_F(EditHandoverTest, OnlyTheMatchingUnchangedLeaseIsTakenOver) {
  ASSERT_EQ(Acquire("prepare_pull").status, "acquired_pull");
  EXPECT_EQ(NewCoordinator()->Prepare(ctx_, Root(), "", "").status, "recovery_required");
  // That lease is given back on the service and its journal removed, as its recovery would.
  localsync::Journal pull = ReadJournal();
  ASSERT_TRUE(Service()
                  .ReleaseLease(ctx_, slug_,
                                {uuid::Parse(pull.workspace_id).value(), uuid::Parse(pull.lease_id).value(),
                                 pull.lease_epoch})
                  .ok());
  auto control = localsync::ExistingControl(Root());
  ASSERT_TRUE(localsync::CleanupPreparedControl(*control).ok());

  ASSERT_EQ(Acquire("prepare_publish", "ck_edit2").status, "acquired_publish");
  // A new artifact is not the artifact the lease is for.
  EXPECT_EQ(NewCoordinator()->Prepare(ctx_, Root(), "new", "").status, "recovery_required");

  // The same key acquired again between prepare and commit: the journal changed under the
  // prepare, so the commit does not guess; it is prepared again.
  Overwrite("index.html", "<h1>three</h1>");
  auto coordinator = NewCoordinator();
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "", "");
  ASSERT_EQ(prepared.status, "prepared");
  ASSERT_EQ(Acquire("prepare_publish", "ck_edit2").status, "acquired_publish");
  CommitPublishOutput refused = coordinator->Commit(ctx_, {prepared.manifest_hash, "bound", "", ""});
  EXPECT_EQ(refused.status + " " + refused.next_action, "confirmation_required prepare_publish");
  EXPECT_EQ(ReadJournal().kind, localsync::JournalKind::kEdit);
}

// A publish prepared before the edit request took the lease: what the person confirmed was
// prepared without that lease, so the commit asks for a prepare, which takes the lease over, and
// that publish goes through under it.
TEST_F(EditHandoverTest, APublishPreparedBeforeTheLeaseWasTakenIsPreparedAgain) {
  Overwrite("index.html", "<h1>two</h1>");
  auto coordinator = NewCoordinator();
  PreparePublishOutput stale = coordinator->Prepare(ctx_, Root(), "", "");
  ASSERT_EQ(stale.status, "prepared") << stale.next_action;
  ASSERT_EQ(Acquire("prepare_publish").status, "acquired_publish");
  const localsync::Journal edit = ReadJournal();
  fake_.ClearRequests();
  CommitPublishOutput refused = coordinator->Commit(ctx_, {stale.manifest_hash, "bound", "", ""});
  EXPECT_EQ(refused.status + " " + refused.next_action, "confirmation_required prepare_publish");
  EXPECT_EQ(ReadJournal(), edit);
  EXPECT_TRUE(Steps().empty()) << ::testing::PrintToString(Steps());

  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "", "");
  ASSERT_EQ(prepared.status + " " + prepared.next_action, "prepared confirm_publish");
  CommitPublishOutput published = coordinator->Commit(ctx_, {prepared.manifest_hash, "bound", "", ""});
  ASSERT_EQ(published.status, "published") << published.next_action;
  const std::string commit = RequestsOf("commit").at(0).body;
  EXPECT_NE(commit.find("\"lease_id\":\"" + edit.lease_id + "\""), std::string::npos) << commit;
  EXPECT_FALSE(HasControl());
}

// A file another program holds when the commit reads the folder under the lock: the edit journal
// the publish journal had replaced comes back, lease and all, and the same commit goes through
// with that lease once the file is let go.
TEST_F(EditHandoverTest, AFileHeldAtTheCommitGivesTheLeaseBackToItsJournal) {
  ASSERT_EQ(Acquire("prepare_publish").status, "acquired_publish");
  const localsync::Journal edit = ReadJournal();
  Overwrite("index.html", "<h1>two</h1>");
  auto holding = std::make_shared<testing::HoldingScanner>();
  auto coordinator = NewCoordinator([&](PublishOptions& o) { o.scanner = holding; });
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "", "");
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  holding->held = [] { return true; };
  fake_.ClearRequests();
  CommitPublishOutput busy = coordinator->Commit(ctx_, {prepared.manifest_hash, "bound", "", ""});
  holding->held = nullptr;
  EXPECT_EQ(busy.status + " " + busy.next_action, "workspace_busy retry_later");
  EXPECT_EQ(ReadJournal(), edit);
  // The files are read as they are sent, once the service said what it lacks: nothing was sent.
  EXPECT_EQ(Steps(), (std::vector<std::string>{"artifact", "negotiate"}));

  CommitPublishOutput published = coordinator->Commit(ctx_, {prepared.manifest_hash, "bound", "", ""});
  ASSERT_EQ(published.status, "published") << published.next_action;
  const std::string commit = RequestsOf("commit").at(0).body;
  EXPECT_NE(commit.find("\"lease_id\":\"" + edit.lease_id + "\""), std::string::npos) << commit;
  EXPECT_FALSE(HasControl());
}

}  // namespace
}  // namespace mcpserver::publish
