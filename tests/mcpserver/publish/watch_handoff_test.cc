// A deletion the watch engine parked is taken over by the next prepare only while the service
// still holds exactly the folder's baseline; otherwise the journal stays for later or is dropped
// with a pull.
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "fakeservice/faults.h"
#include "localsync/control.h"
#include "localsync/state.h"
#include "localsync/watch_engine.h"
#include "publish_fixture.h"
#include "serverurl/serverurl.h"
#include "support/stepping_clock.h"

namespace mcpserver::publish {
namespace {

using fakeservice::Fault;
using testing::PublishTest;

// Starts from a published folder that has lost a file and holds the matching watch journal,
// written by hand so that its fields are known exactly.
class WatchHandoffTest : public PublishTest {
 protected:
  // gone.txt has to be there for the publish and gone before Park, so that the baseline still
  // lists it while the folder does not. Clearing the requests comes last, leaving an empty log for
  // the test.
  void SetUp() override {
    PublishTest::SetUp();
    Write("index.html", "x");
    Write("gone.txt", "gone");
    coordinator_ = NewCoordinator();
    published_ = Publish(*coordinator_);
    ASSERT_EQ(published_.status, "published");
    Remove("gone.txt");
    Park();
    fake_.ClearRequests();
  }

  // What the watch engine leaves when it sees the deletion.
  void Park() {
    localsync::LocalBaseline local = localsync::LoadBaseline(Root()).value();
    journal_.operation_id = "op_BBBBBBBBBBBBBBBBBBBBBB";
    journal_.kind = localsync::JournalKind::kWatch;
    journal_.server_origin = local.state.server_origin;
    journal_.artifact_slug = local.state.artifact_slug;
    journal_.workspace_id = local.state.workspace_id;
    journal_.device_id = local.state.device_id;
    journal_.idempotency_key = "ck_watch";
    // Revision and manifest hash are copied from the stored baseline. The takeover depends on the
    // service still holding just these.
    journal_.base_revision = local.state.baseline_revision;
    journal_.manifest_hash = local.state.manifest_hash;
    journal_.phase = localsync::JournalPhase::kWatchDeletionPending;
    journal_.preserve_paths = {"gone.txt"};
    // Hash of the JSON array text of the deleted paths; it must agree with preserve_paths above.
    // The prepare is later expected to return the same value.
    journal_.deletion_hash = crypto::Sha256Hex(R"(["gone.txt"])");
    auto control = localsync::CreateControl(Root());
    ASSERT_TRUE(control.ok());
    ASSERT_TRUE(localsync::WriteJournal(*control, journal_).ok());
  }

  std::shared_ptr<PublishCoordinator> coordinator_;
  CommitPublishOutput published_;
  // Kept in full so that a test can compare the journal on disk with it and notice any changed
  // field.
  localsync::Journal journal_;
};

TEST_F(WatchHandoffTest, MatchingBaselineIsTakenOverAndTheDeletionConfirmedByThePublish) {
  PreparePublishOutput out = coordinator_->Prepare(ctx_, Root(), "", "");
  ASSERT_EQ(out.status, "prepared") << out.next_action;
  // The deletion reaches the person through the ordinary publish summary, with the same hash the
  // watch journal carried.
  EXPECT_EQ(out.deletions, std::vector<std::string>{"gone.txt"});
  EXPECT_EQ(out.deletion_hash, journal_.deletion_hash);
  // The prepare itself has already removed the journal; this is checked before the commit.
  EXPECT_FALSE(HasControl());
  // The handoff's lock ends with the call.
  EXPECT_TRUE(localsync::NewLockManager(dir_.path() + "/locks")->Acquire(fake_.origin(), journal_.workspace_id).ok());
  CommitPublishOutput done = coordinator_->Commit(ctx_, {out.manifest_hash, "bound", "", ""});
  EXPECT_EQ(done.status, "published");
  // One above the revision 1 of the publish in SetUp.
  EXPECT_EQ(done.revision, 2);
}

// A prepare that cannot finish the handoff must leave the journal as it was, whether the caller
// chose another target, the service did not answer or the lock is taken. That is also why the rows
// need no new Park between them.
TEST_F(WatchHandoffTest, TheJournalStaysWhileItCannotBeSettled) {
  const std::string artifact = "/api/artifacts/" + published_.artifact_slug;
  struct Case {
    const char* name;
    std::string target;
    std::string slug;
    std::function<void()> arrange;
    std::string answer;
  } cases[] = {
      {"a new artifact", "new", "", [] {}, "target_unavailable choose_new_or_existing"},
      {"another artifact", "existing", "a_AAAAAAAAAAAAAAAA", [] {}, "target_unavailable choose_new_or_existing"},
      {"service down", "", "", [&] { fake_.InjectFault("GET", artifact, Fault::Status(503, "down")); },
       "server_unavailable retry_publish"},
      {"manifest unreadable for now", "", "",
       [&] { fake_.InjectFault("GET", artifact + "/manifest", Fault::Status(502, "down")); },
       "server_unavailable retry_publish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    PreparePublishOutput out = coordinator_->Prepare(ctx_, Root(), c.target, c.slug);
    EXPECT_EQ(out.status + " " + out.next_action, c.answer);
    // Compares the whole journal, not just its presence, so a rewrite with altered fields would
    // fail too.
    EXPECT_EQ(ReadJournal(), journal_);
  }
  // Taken after the loop, because a held lock would turn the rows above into workspace_busy. It
  // lives to the end of the test.
  auto held = localsync::NewLockManager(dir_.path() + "/locks")->Acquire(fake_.origin(), journal_.workspace_id);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(coordinator_->Prepare(ctx_, Root(), "", "").status, "workspace_busy");
  EXPECT_EQ(ReadJournal(), journal_);
}

TEST_F(WatchHandoffTest, ABaselineTheServiceNoLongerHoldsIsDroppedForAPull) {
  // Moves the service to a revision past the folder's baseline. The parked deletion was judged
  // against the old one, so it is dropped and the folder has to pull first.
  PublishElsewhere(published_.artifact_slug);
  PreparePublishOutput out = coordinator_->Prepare(ctx_, Root(), "", "");
  EXPECT_EQ(out.status + " " + out.next_action, "pull_required pull_latest");
  EXPECT_FALSE(HasControl());
}

// The watch engine itself parks the deletion; the next prepare takes its journal over, the person
// confirms the deletion on the publish, and a watch started afterwards holds the new revision.
class WatchEngineHandoffTest : public PublishTest {};

// Covers the seam that the hand-written journal above takes for granted: the engine's own journal
// must be one that prepare accepts.
TEST_F(WatchEngineHandoffTest, ADeletionTheEngineParkedIsPublishedThroughThePrepare) {
  Write("index.html", "x");
  Write("gone.txt", "gone");
  std::shared_ptr<PublishCoordinator> coordinator = NewCoordinator();
  CommitPublishOutput first = Publish(*coordinator);
  ASSERT_EQ(first.status, "published");
  Remove("gone.txt");

  // Declared before the lambda because the engines keep a pointer to it.
  support::HeldClock clock;
  // Builds a new engine for each call, with the same store and lock folder as the publish side. If
  // the engine cannot be made, the default result is returned and the checks after the call fail.
  auto watch = [&](const base::Context& ctx, const localsync::WatchEmitter& emit) {
    localsync::WatchEngineOptions options;
    options.server_origin = serverurl::Parse(fake_.origin()).value();
    options.api = localsync::NewClientWatchAPI(Service());
    options.credentials = store_;
    options.locks = localsync::NewLockManager(dir_.path() + "/locks").value();
    options.clock = &clock;
    auto engine = localsync::NewWatchEngine(std::move(options));
    EXPECT_TRUE(engine.ok());
    return engine.ok() ? (*engine)->Watch(ctx, {Root()}, emit) : localsync::WatchResult();
  };
  // Returns by itself, since the missing file ends the watch with a parked deletion; no emitter is
  // needed.
  localsync::WatchResult parked = watch(ctx_, nullptr);
  ASSERT_EQ(parked.status, "deletion_confirmation_required");
  ASSERT_EQ(ReadJournal().phase, localsync::JournalPhase::kWatchDeletionPending);

  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "", "");
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  // Paths and hash must pass from the watch result to the prepare unchanged, as the person
  // confirms what the watch found.
  EXPECT_EQ(prepared.deletions, parked.deletion_paths);
  EXPECT_EQ(prepared.deletion_hash, parked.deletion_hash);
  CommitPublishOutput confirmed = coordinator->Commit(ctx_, {prepared.manifest_hash, "bound", "", ""});
  ASSERT_EQ(confirmed.status, "published");
  EXPECT_EQ(confirmed.revision, 2);
  EXPECT_FALSE(HasControl());

  // Stopped as soon as it holds: it starts from the revision the publish made.
  const base::Context ctx = ctx_.WithCancel();
  localsync::WatchResult holding;
  // A watch in step with the service goes on until its context is cancelled, so the callback
  // copies the first "watching" report and then cancels. Other reports are passed over.
  watch(ctx, [&](const localsync::WatchResult& r) {
    if (r.status != "watching") return;
    holding = r;
    ctx.Cancel();
  });
  EXPECT_EQ(holding.revision, 2);
  // Just index.html is left, as the deletion of gone.txt has been published.
  EXPECT_EQ(holding.file_count, 1);
}

}  // namespace
}  // namespace mcpserver::publish
