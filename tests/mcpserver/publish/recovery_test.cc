// Recovery of an interrupted publish by the next prepare: journals it must not touch, what an
// uncertain or definite answer to the replayed change set leaves, a folder changed after the
// request, two servers recovering at once, the phases that need no request, and the
// registration mode a journal asks for.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "fakeservice/faults.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "platform/fs.h"
#include "publish_fixture.h"
#include "support/temp_dir.h"

namespace mcpserver::publish {
namespace {

using fakeservice::Fault;
using localsync::JournalPhase;
using nlohmann::json;
using testing::PublishTest;

// The credential store of the fixture, which lets `during` run at its `at`-th installation read.
class InterleavingStore final : public credentialstore::Store {
 public:
  InterleavingStore(std::shared_ptr<credentialstore::Store> store, int at, std::function<void()> during)
      : store_(std::move(store)), at_(at), during_(std::move(during)) {}
  base::Status DeleteInstallation(const base::Context& ctx) override { return store_->DeleteInstallation(ctx); }
  base::Result<uuid::UUID> DeviceID(const base::Context& ctx) override { return store_->DeviceID(ctx); }
  base::Result<credentialstore::Installation> LoadInstallation(const base::Context& ctx) override {
    if (++reads_ == at_) during_();
    return store_->LoadInstallation(ctx);
  }
  base::Status SaveInstallation(const base::Context& ctx, const credentialstore::Installation& installation) override {
    return store_->SaveInstallation(ctx, installation);
  }

 private:
  std::shared_ptr<credentialstore::Store> store_;
  int at_;
  int reads_ = 0;
  std::function<void()> during_;
};

class RecoveryTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    Write("index.html", "x");
  }

  // Publishes the folder as a new artifact and stops right after the checkpoint `name`.
  localsync::Journal StopAt(const std::string& name) {
    auto coordinator = NewCoordinator([&](PublishOptions& o) {
      o.fault = [name](std::string_view checkpoint) {
        return checkpoint == name ? base::Status(base::Error::New("stopped")) : base::Ok();
      };
    });
    PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "new", "");
    EXPECT_EQ(coordinator->Commit(ctx_, {prepared.manifest_hash, "new", "Site", ""}).next_action, "retry_recovery");
    fake_.ClearRequests();
    return ReadJournal();
  }

  void Rewrite(const localsync::Journal& journal) {
    ASSERT_TRUE(localsync::WriteJournal(localsync::ExistingControl(Root()).value(), journal).ok());
  }

  PreparePublishOutput NextPrepare() { return NewCoordinator()->Prepare(ctx_, Root(), "", ""); }
};

// Every answer the recovery makes itself has the failure form.
void ExpectFailureForm(const PreparePublishOutput& out) {
  EXPECT_EQ(out.paths, std::vector<std::string>());
  EXPECT_EQ(out.ignored, std::vector<std::string>());
  EXPECT_EQ(out.deletions, std::vector<std::string>());
  EXPECT_EQ(out.file_count, 0);
  EXPECT_EQ(out.target.status, "unbound");
  EXPECT_TRUE(out.manifest_hash.empty());
}

// Journals the publish does not go on with are left as they are; another host's operation keeps
// the folder busy, anything else asks for its own recovery.
TEST_F(RecoveryTest, JournalsItMustNotTouchAreLeftAsTheyAre) {
  localsync::Journal publish = StopAt("publish_prepared");
  localsync::Journal edit;
  edit.operation_id = "op_AAAAAAAAAAAAAAAAAAAAAA";
  edit.kind = localsync::JournalKind::kEdit;
  edit.server_origin = publish.server_origin;
  edit.artifact_slug = publish.artifact_slug;
  edit.workspace_id = publish.workspace_id;
  edit.device_id = publish.device_id;
  edit.idempotency_key = "ck_edit";
  edit.phase = JournalPhase::kEditAcquired;
  edit.principal_user_id = installation_.user_id;
  edit.resume_action = "prepare_pull";
  edit.lease_id = "5b1f6a52-8d3e-4c1b-9e5f-2a7d4c8b6e10";
  edit.lease_epoch = 1;
  edit.lease_handle_hash = std::string(64, 'a');

  struct Case {
    const char* name;
    std::function<void(localsync::Journal&)> change;
    std::string words = "recovery_required recover_workspace";
  } cases[] = {
      {"an edit that resumes into a pull", [&](localsync::Journal& j) { j = edit; }},
      {"another service", [](localsync::Journal& j) { j.server_origin = "https://other.example.com"; }},
      {"another device", [](localsync::Journal& j) { j.device_id = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70"; },
       "workspace_busy retry_later"},
      {"another user's edit",
       [&](localsync::Journal& j) {
         j = edit;
         j.principal_user_id = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
       },
       "workspace_busy retry_later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    localsync::Journal journal = publish;
    c.change(journal);
    Rewrite(journal);
    PreparePublishOutput out = NextPrepare();
    EXPECT_EQ(out.status + " " + out.next_action, c.words);
    ExpectFailureForm(out);
    EXPECT_EQ(ReadJournal(), journal);
    EXPECT_EQ(Steps(), std::vector<std::string>{});
  }
  // A control directory without a journal is nobody's to clear.
  ASSERT_TRUE(platform::Remove(localsync::ExistingControl(Root())->path + "/pending-operation.json").ok());
  EXPECT_EQ(NextPrepare().status, "recovery_required");
}

TEST_F(RecoveryTest, RequestedChangeSetIsReplayedUnderItsKey) {
  localsync::Journal journal = StopAt("publish_requested");
  const std::string route = "/api/artifacts/" + journal.artifact_slug + "/changesets";

  fake_.InjectFault("POST", route, Fault::Status(503, "unavailable"));
  PreparePublishOutput down = NextPrepare();
  EXPECT_EQ(down.status + " " + down.next_action, "server_unavailable retry_recovery");
  ExpectFailureForm(down);
  EXPECT_EQ(ReadJournal(), journal);

  fake_.InjectFault("POST", route, Fault::Status(429, "rate_limited"));
  EXPECT_EQ(NextPrepare().status, "server_unavailable");
  EXPECT_EQ(ReadJournal(), journal);

  PreparePublishOutput done = NextPrepare();
  EXPECT_EQ(done.status + " " + done.next_action, "publish_recovered open_room");
  auto commits = RequestsOf("commit");
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[0].body, commits[2].body);
  EXPECT_EQ(json::parse(commits[2].body)["idempotency_key"], journal.idempotency_key);
  EXPECT_EQ(json::parse(commits[2].body)["lease_id"], journal.lease_id);
  EXPECT_FALSE(HasControl());
  EXPECT_EQ(CurrentRevision(journal.artifact_slug), 1);
}

// A change set sent again and refused for certain: the refusal says nothing of an earlier sending,
// which the artifact's revisions do. One that never reached the service (the program stopped
// before it went out) made nothing, and the journal is abandoned; one whose answer was lost made
// the next revision, which the recovery finishes as published, once. With the artifact not to be
// read either, nothing is abandoned: the journal waits for the next recovery.
TEST_F(RecoveryTest, DefiniteRefusalOfTheReplayIsSettledByTheArtifactsRevisions) {
  {
    SCOPED_TRACE("never sent");
    localsync::Journal journal = StopAt("publish_requested");
    fake_.InjectFault("POST", "/api/artifacts/" + journal.artifact_slug + "/changesets",
                      Fault::Status(409, "revision_conflict"));
    PreparePublishOutput out = NextPrepare();
    EXPECT_EQ(out.status + " " + out.next_action, "revision_conflict choose_new_or_existing");
    EXPECT_FALSE(HasControl());
    EXPECT_EQ(Steps(), (std::vector<std::string>{"commit", "artifact", "release"}));
    // The next prepare starts afresh: the folder has no workspace state yet.
    EXPECT_EQ(NextPrepare().status, "target_choice_required");
  }
  for (const bool readable : {false, true}) {
    SCOPED_TRACE(readable ? "sent, answer lost" : "sent, answer lost, the artifact unreadable");
    root_ = dir_.Join(readable ? "lost-readable" : "lost-unreadable");
    Write("index.html", "x");
    auto coordinator = NewCoordinator();
    PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "new", "");
    fake_.InjectFault("POST", "/api/artifacts/*/changesets", Fault::Of(Fault::Kind::kApplyThenDrop));
    ASSERT_EQ(coordinator->Commit(ctx_, {prepared.manifest_hash, "new", "Site", ""}).next_action, "retry_recovery");
    const localsync::Journal journal = ReadJournal();
    fake_.ClearFaults();
    const std::string artifact = "/api/artifacts/" + journal.artifact_slug;
    fake_.InjectFault("POST", artifact + "/changesets", Fault::Status(403, "forbidden"));
    if (!readable) fake_.InjectFault("GET", artifact, Fault::Status(503, "unavailable"));
    PreparePublishOutput out = NextPrepare();
    if (!readable) {
      EXPECT_EQ(out.next_action, "retry_recovery") << out.status;
      EXPECT_TRUE(HasControl());
      out = NextPrepare();
    }
    EXPECT_EQ(out.status + " " + out.next_action, "publish_recovered open_room");
    EXPECT_EQ(out.target.base_revision, 1);
    EXPECT_EQ(CurrentRevision(journal.artifact_slug), 1);
    EXPECT_FALSE(HasControl());
    fake_.ClearFaults();
  }
}

// The change set requested for the confirmed files is replayed with their manifest kept beside
// the journal, whatever the person did to the folder since; their change stays in the folder and
// the next prepare offers it. A control directory of an earlier build kept a copy of the files
// there instead, which serves as well. What no longer names exactly the journal's files cannot be
// replayed, and nothing is sent.
TEST_F(RecoveryTest, FilesEditedAfterTheRequestWaitForTheNextPrepare) {
  auto earlier_copy = [](const std::string& content) {
    return [content](const std::string& kept) {
      ASSERT_TRUE(platform::RemoveAll(kept).ok());
      support::WriteFile(kept + "/index.html", content);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& kept)> change;
    bool replayed;
  } cases[] = {
      {"manifest kept", nullptr, true},
      {"copy of the files kept by an earlier build", earlier_copy("x"), true},
      {"manifest changed",
       [](const std::string& kept) {
         std::string text = support::ReadFile(kept + "/confirmed-manifest.json");
         std::string::size_type at = text.find(crypto::Sha256Hex("x"));
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 64, crypto::Sha256Hex("changed"));
         ASSERT_TRUE(platform::Remove(kept + "/confirmed-manifest.json").ok());
         support::WriteFile(kept + "/confirmed-manifest.json", text);
       },
       false},
      {"copy of an earlier build changed", earlier_copy("changed"), false},
      {"removed", [](const std::string& kept) { ASSERT_TRUE(platform::RemoveAll(kept).ok()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = dir_.Join(std::string("edited-") + c.name);
    Write("index.html", "x");
    localsync::Journal journal = StopAt("publish_requested");
    Overwrite("index.html", "edited");
    Write("more.html", "more");
    if (c.change) c.change(localsync::ExistingControl(Root())->path + "/staging-root");
    if (!c.replayed) {
      PreparePublishOutput out = NextPrepare();
      EXPECT_EQ(out.status + " " + out.next_action, "recovery_required recover_workspace");
      EXPECT_EQ(Steps(), std::vector<std::string>{});
      EXPECT_EQ(ReadJournal(), journal);
      continue;
    }
    PreparePublishOutput out = NextPrepare();
    EXPECT_EQ(out.status + " " + out.next_action, "publish_recovered open_room");
    EXPECT_EQ(out.manifest_hash, journal.manifest_hash);
    EXPECT_EQ(out.paths, std::vector<std::string>{"index.html"});
    auto commits = RequestsOf("commit");
    ASSERT_EQ(commits.size(), 1u);
    json sent = json::parse(commits[0].body);
    EXPECT_EQ(sent["idempotency_key"], journal.idempotency_key);
    ASSERT_EQ(sent["changes"].size(), 1u);
    EXPECT_EQ(sent["changes"][0]["sha256"], crypto::Sha256Hex("x"));
    EXPECT_FALSE(HasControl());
    EXPECT_EQ(support::ReadFile(Root() + "/index.html"), "edited");
    auto local = localsync::LoadBaseline(Root());
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->state.manifest_hash, journal.manifest_hash);

    PreparePublishOutput next = NextPrepare();
    ASSERT_EQ(next.status, "prepared") << next.next_action;
    EXPECT_EQ(next.target.base_revision, 1);
    EXPECT_EQ(next.paths, (std::vector<std::string>{"index.html", "more.html"}));
  }
}

// A journal that appears between a prepare and its commit is finished first; the files that
// commit was confirmed for are not what it published, so they are to be prepared again.
TEST_F(RecoveryTest, CommitFinishingAnotherPublishAsksForANewPrepare) {
  Overwrite("index.html", "confirmed");
  auto agent = NewCoordinator();
  PreparePublishOutput prepared = agent->Prepare(ctx_, Root(), "new", "");
  ASSERT_EQ(prepared.status, "prepared");
  Overwrite("index.html", "x");
  localsync::Journal journal = StopAt("publish_requested");
  Overwrite("index.html", "confirmed");
  CommitPublishOutput out = agent->Commit(ctx_, {prepared.manifest_hash, "new", "Site", ""});
  EXPECT_EQ(out.status + " " + out.next_action, "confirmation_required prepare_publish");
  EXPECT_FALSE(HasControl());
  EXPECT_EQ(CurrentRevision(journal.artifact_slug), 1);
  auto local = localsync::LoadBaseline(Root());
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->state.manifest_hash, journal.manifest_hash);
}

// Two servers prepare a publish of one folder at once while its change set waits for a replay:
// whichever holds the workspace lock first finishes it; the other is told the workspace is busy,
// never that it needs recovering, and sends nothing. One that finds the operation finished by
// the other once it saw the control directory goes on as with nothing pending.
TEST_F(RecoveryTest, TwoServersRecoveringOnePublishAnswerBusy) {
  const std::string busy = "workspace_busy retry_later";
  const std::string recovered = "publish_recovered open_room";
  // Builds a coordinator that runs `during` at `checkpoint`.
  auto pausing_at = [&](std::string checkpoint) {
    return [&, checkpoint](std::function<void()> during) {
      return NewCoordinator([during = std::move(during), checkpoint](PublishOptions& o) {
        o.fault = [during, checkpoint](std::string_view name) {
          if (name == checkpoint) during();
          return base::Ok();
        };
      });
    };
  };
  struct Case {
    const char* name;
    // Builds the coordinator that pauses, given what to run during its pause.
    std::function<std::shared_ptr<PublishCoordinator>(std::function<void()>)> pausing;
    std::string paused_words;
    std::string other_words;
  } cases[] = {
      {"the other arrives once the first looked at the journal",
       [&](std::function<void()> during) {
         // Its second credential read is its recovery's, the prepare's own being the first.
         auto store = std::make_shared<InterleavingStore>(store_, 2, std::move(during));
         return NewCoordinator([&](PublishOptions& o) { o.credentials = store; });
       },
       recovered, busy},
      {"the other arrives once the first recorded the revision", pausing_at("remote_committed"), recovered, busy},
      {"the other arrives while the first writes its journal again",
       [&](std::function<void()> during) {
         return pausing_at("remote_committed")([&, during] {
           // The first's next journal write has begun: its temporary file lies beside the journal.
           support::WriteFile(localsync::ResolveControl(Root())->path + "/.pending-operation.json.4242.tmp", "{");
           during();
         });
       },
       recovered, busy},
      {"the other finishes it once the first saw the control directory", pausing_at("watch_handoff_control_seen"),
       "prepared confirm_publish", recovered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = dir_.Join(std::string("two-") + c.name);
    Write("index.html", "x");
    localsync::Journal journal = StopAt("publish_requested");
    auto other = NewCoordinator();
    PreparePublishOutput second;
    auto first = c.pausing([&] {
      std::thread at_once([&] { second = other->Prepare(ctx_, Root(), "", ""); });
      at_once.join();
    });
    PreparePublishOutput paused = first->Prepare(ctx_, Root(), "", "");
    EXPECT_EQ(paused.status + " " + paused.next_action, c.paused_words);
    EXPECT_EQ(second.status + " " + second.next_action, c.other_words);
    EXPECT_EQ(RequestsOf("commit").size(), 1u);
    EXPECT_EQ(CurrentRevision(journal.artifact_slug), 1);
    EXPECT_FALSE(HasControl());
  }
}

TEST_F(RecoveryTest, CommittedRevisionIsRecordedWithoutARequest) {
  localsync::Journal journal = StopAt("remote_committed");
  PreparePublishOutput out = NextPrepare();
  EXPECT_EQ(out.status + " " + out.next_action, "publish_recovered open_room");
  EXPECT_EQ(out.target.base_revision, 1);
  EXPECT_EQ(out.target.artifact_slug, journal.artifact_slug);
  EXPECT_EQ(out.deletions, std::vector<std::string>());
  EXPECT_EQ(out.paths, std::vector<std::string>{"index.html"});
  EXPECT_EQ(Steps(), std::vector<std::string>{"release"});
  EXPECT_EQ(localsync::LoadBaseline(Root())->state.baseline_revision, 1);
}

TEST_F(RecoveryTest, RegistrationJournalAsksForTheModeItRecorded) {
  localsync::Journal journal = StopAt("workspace_registered");
  journal.durable_registration = false;
  Rewrite(journal);
  PreparePublishOutput out = NextPrepare();
  EXPECT_EQ(out.status, "publish_recovered");
  EXPECT_EQ(json::parse(RequestsOf("register")[0].body)["registration_mode"], "replay_only");

  // A registration the service cannot prove under replay-only is not made up.
  root_ = dir_.Join("second");
  Write("index.html", "x");
  localsync::Journal second = StopAt("workspace_registering");
  second.durable_registration = false;
  Rewrite(second);
  PreparePublishOutput unprovable = NextPrepare();
  EXPECT_EQ(unprovable.status + " " + unprovable.next_action, "recovery_required recover_workspace");
  EXPECT_TRUE(HasControl());
}

TEST_F(RecoveryTest, PreparedJournalOfAnArtifactThatMovedOnIsAbandoned) {
  localsync::Journal journal = StopAt("lease_recorded");
  // The journal's lease is lost to the workspace that publishes revision 1 meanwhile.
  auto lease = Service().GetLeaseStatus(ctx_, journal.artifact_slug, uuid::Parse(journal.workspace_id).value());
  ASSERT_EQ(lease->state, apiclient::LeaseStatusState::kHeld);
  ASSERT_TRUE(Service()
                  .ReleaseLease(ctx_, journal.artifact_slug,
                                {uuid::Parse(journal.workspace_id).value(), uuid::Parse(journal.lease_id).value(),
                                 journal.lease_epoch})
                  .ok());
  PublishElsewhere(journal.artifact_slug);
  fake_.ClearRequests();

  PreparePublishOutput out = NextPrepare();
  EXPECT_EQ(out.status + " " + out.next_action, "revision_conflict pull_artifact");
  ExpectFailureForm(out);
  EXPECT_FALSE(HasControl());
  EXPECT_EQ(RequestsOf("release").size(), 1u);
  EXPECT_EQ(RequestsOf("commit").size(), 0u);
}

}  // namespace
}  // namespace mcpserver::publish
