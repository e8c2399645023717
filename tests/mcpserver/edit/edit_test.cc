// The edit tools' coordinator against the fake service: direct acquisition by an editor, the
// lease request of a commenter through every end the fake's lifecycle gives it, cancelling,
// starting over, and the checks of keys, intents and handles; then what the other tool families
// make of an intent: one that is over keeps none of them away, and a pull that takes an acquired
// lease over gives it back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "edit_fixture.h"
#include "live_server.h"
#include "localsync/control.h"
#include "localsync/control_cleanup.h"
#include "localsync/lock.h"
#include "localsync/state.h"
#include "platform/fs.h"
#include "support/others_access.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace mcpserver::edit {
namespace {

using localsync::JournalPhase;
using testing::EditTest;

std::string Words(const RequestEditOutput& out) { return out.status + " " + out.next_action; }
std::string Words(const ReleaseEditOutput& out) { return out.status + " " + out.next_action; }
template <typename Output>
std::string WordsOf(const Output& out) {
  return out.status + " " + out.next_action;
}

// The service requests whose path ends in `tail` since the last clear.
std::size_t Sent(const fakeservice::FakeService& fake, const std::string& tail) {
  std::size_t n = 0;
  for (const fakeservice::LoggedRequest& r : fake.Requests()) n += r.path.ends_with(tail) ? 1 : 0;
  return n;
}

TEST_F(EditTest, AnEditorTakesAnIdleLeaseAtOnceAndGivesItBack) {
  auto edit = NewEdit();
  RequestEditOutput acquired = Request(*edit, site_, slug_, "prepare_publish", "ck_edit1");
  ASSERT_EQ(Words(acquired), "acquired_publish prepare_publish");
  EXPECT_TRUE(ValidLeaseHandle(acquired.lease_handle)) << acquired.lease_handle;
  EXPECT_EQ(acquired.request_id, "");
  EXPECT_EQ(acquired.observed_epoch, 0);
  EXPECT_FALSE(acquired.new_idempotency_key_required);
  localsync::Journal journal = JournalOf(site_);
  EXPECT_EQ(journal.phase, JournalPhase::kEditAcquired);
  EXPECT_EQ(journal.lease_handle_hash, crypto::Sha256Hex(acquired.lease_handle));
  EXPECT_EQ(journal.workspace_id, workspace_id_);
  EXPECT_FALSE(LeaseIdle(slug_));
  // The handle itself is nowhere on disk.
  auto control = localsync::ResolveControl(site_);
  EXPECT_EQ(support::ReadFile(control->path + "/pending-operation.json").find(acquired.lease_handle),
            std::string::npos);

  fake_.ClearRequests();
  ReleaseEditOutput released = Release(*edit, site_, acquired.lease_handle, "ck_release1");
  ASSERT_EQ(Words(released), "released done");
  EXPECT_EQ(Sent(fake_, "/lease/release"), 1u);
  EXPECT_TRUE(LeaseIdle(slug_));
  EXPECT_EQ(JournalOf(site_).phase, JournalPhase::kEditReleaseTerminal);
  EXPECT_EQ(JournalOf(site_).release_idempotency_key, "ck_release1");

  // Repeats answer from the journal without asking the service.
  fake_.ClearRequests();
  EXPECT_EQ(Words(Release(*edit, site_, acquired.lease_handle, "ck_release1")), "released done");
  EXPECT_EQ(Words(Release(*edit, site_, acquired.lease_handle, "ck_release2")), "idempotency_mismatch release_edit");
  EXPECT_EQ(Sent(fake_, "/lease/release"), 0u);
  // The intent is over: its key is refused, and a new key begins a new one as the first began,
  // taking the idle lease at once without asking anyone.
  EXPECT_EQ(Words(Request(*edit, site_, slug_, "prepare_publish", "ck_edit1")), "edit_intent_mismatch recover_workspace");
  fake_.ClearRequests();
  RequestEditOutput again = Request(*edit, site_, slug_, "prepare_publish", "ck_edit2");
  ASSERT_EQ(Words(again), "acquired_publish prepare_publish");
  EXPECT_EQ(again.request_id, "");
  EXPECT_EQ(Sent(fake_, "/lease/requests"), 0u);
  EXPECT_FALSE(LeaseIdle(slug_));
  EXPECT_EQ(JournalOf(site_).idempotency_key, "ck_edit2");
  ASSERT_EQ(Words(Release(*edit, site_, again.lease_handle, "ck_release2")), "released done");

  // Once another workspace holds the lease, the next new intent asks its holder.
  auto other = Service().RegisterWorkspaceDurable(ctx_, slug_, "elsewhere", "ck_elsewhere",
                                                  apiclient::WorkspaceRegistrationMode::kCreateOrReplay);
  ASSERT_OK(other);
  ASSERT_OK(Service().AcquireLease(ctx_, slug_, other->id));
  RequestEditOutput asked = Request(*edit, site_, slug_, "prepare_publish", "ck_edit3");
  EXPECT_EQ(Words(asked), "pending wait_for_edit");
  EXPECT_EQ(asked.request_id.substr(0, 3), "lr_");
  EXPECT_EQ(JournalOf(site_).phase, JournalPhase::kEditRequested);
}

TEST_F(EditTest, AnEmptyFolderIsRegisteredAndAcquiredInOneCall) {
  auto edit = NewEdit();
  EXPECT_EQ(Words(Request(*edit, empty_, slug_, "prepare_publish", "ck_new")), "local_state_invalid repair_local_state");
  EXPECT_EQ(Words(Request(*edit, empty_, slug_, "prepare_restore", "ck_new")), "local_state_invalid repair_local_state");
  EXPECT_FALSE(HasControl(empty_));
  support::WriteFile(empty_ + "/.hidden", "x");
  EXPECT_EQ(Words(Request(*edit, empty_, slug_, "prepare_pull", "ck_new")), "local_state_invalid repair_local_state");
  ASSERT_TRUE(platform::Remove(empty_ + "/.hidden").ok());

  fake_.ClearRequests();
  RequestEditOutput acquired = Request(*edit, empty_, slug_, "prepare_pull", "ck_new");
  ASSERT_EQ(Words(acquired), "acquired_pull prepare_pull");
  EXPECT_EQ(Sent(fake_, "/workspaces"), 1u);
  localsync::Journal journal = JournalOf(empty_);
  EXPECT_EQ(journal.phase, JournalPhase::kEditAcquired);
  EXPECT_TRUE(journal.durable_registration);
  EXPECT_NE(journal.workspace_id, localsync::kNilUUID);
  const auto& registered = fake_.Requests();
  EXPECT_NE(std::find_if(registered.begin(), registered.end(),
                         [](const fakeservice::LoggedRequest& r) {
                           return r.path.ends_with("/workspaces") && r.body.find("\"ck_new\"") != std::string::npos &&
                                  r.body.find("Test Desktop") != std::string::npos;
                         }),
            registered.end());

  // The same key again acquires again: a new handle, and the old one releases nothing.
  RequestEditOutput renewed = Request(*edit, empty_, slug_, "prepare_pull", "ck_new");
  ASSERT_EQ(Words(renewed), "acquired_pull prepare_pull");
  EXPECT_NE(renewed.lease_handle, acquired.lease_handle);
  EXPECT_EQ(Words(Release(*edit, empty_, acquired.lease_handle, "ck_rel")), "handle_unavailable recover_workspace");
  EXPECT_EQ(Words(Release(*edit, empty_, renewed.lease_handle, "ck_rel")), "released done");
}

TEST_F(EditTest, ARefusedRegistrationOfTheDirectPathLeavesNothingBehind) {
  auto edit = NewEdit();
  fake_.InjectFault("POST", "/api/artifacts/" + slug_ + "/workspaces", fakeservice::Fault::Status(409, "workspace_invalid"));
  RequestEditOutput refused = Request(*edit, empty_, slug_, "prepare_pull", "ck_new");
  EXPECT_EQ(Words(refused), "registration_revoked request_edit");
  EXPECT_TRUE(refused.new_idempotency_key_required);
  EXPECT_FALSE(HasControl(empty_));
  // A new intent is free to start.
  EXPECT_EQ(Words(Request(*edit, empty_, slug_, "prepare_pull", "ck_newer")), "acquired_pull prepare_pull");
}

TEST_F(EditTest, ACommenterAsksAndTakesTheLeaseOnceAccepted) {
  Grant("commenter");
  auto edit = NewEdit();
  RequestEditOutput pending = Request(*edit, empty_, theirs_, "prepare_pull", "ck_ask");
  ASSERT_EQ(Words(pending), "pending wait_for_edit");
  EXPECT_EQ(pending.request_id.size(), 25u);
  EXPECT_EQ(pending.observed_epoch, 1);
  localsync::Journal journal = JournalOf(empty_);
  EXPECT_EQ(journal.phase, JournalPhase::kEditRequested);
  EXPECT_EQ(journal.workspace_id, localsync::kNilUUID);
  EXPECT_EQ(journal.expires_at, pending.expires_at);

  // Asking again re-reads the same request.
  fake_.ClearRequests();
  RequestEditOutput still = Request(*edit, empty_, theirs_, "prepare_pull", "ck_ask");
  EXPECT_EQ(Words(still), "pending wait_for_edit");
  EXPECT_EQ(still.request_id, pending.request_id);
  EXPECT_EQ(still.expires_at, pending.expires_at);
  EXPECT_EQ(Sent(fake_, "/lease/requests"), 0u);
  EXPECT_EQ(Words(Request(*edit, empty_, theirs_, "prepare_pull", "ck_other")), "edit_intent_mismatch recover_workspace");
  EXPECT_EQ(Words(Request(*edit, empty_, theirs_, "prepare_restore", "ck_ask")), "edit_intent_mismatch recover_workspace");

  Decide("accept_lease_request", empty_, theirs_);
  RequestEditOutput acquired = Request(*edit, empty_, theirs_, "prepare_pull", "ck_ask");
  ASSERT_EQ(Words(acquired), "acquired_pull prepare_pull");
  EXPECT_EQ(acquired.request_id, pending.request_id);
  EXPECT_EQ(acquired.expires_at, pending.expires_at);
  EXPECT_FALSE(LeaseIdle(theirs_));
  EXPECT_EQ(JournalOf(empty_).phase, JournalPhase::kEditAcquired);
  EXPECT_EQ(Words(Release(*edit, empty_, acquired.lease_handle, "ck_rel")), "released done");
  EXPECT_TRUE(LeaseIdle(theirs_));
}

TEST_F(EditTest, EveryEndOfARequestIsAnsweredAndKept) {
  Grant("commenter");
  fake_.SetTime(std::chrono::sys_days{std::chrono::year{2026} / 8 / 13});
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> decide;
    std::string status;
  } cases[] = {
      {"declined", [&](const std::string& root) { Decide("decline_lease_request", root, theirs_); }, "declined"},
      {"expired", [&](const std::string& root) { Decide("expire_lease_request", root, theirs_); }, "expired"},
      {"timed out", [&](const std::string&) { fake_.Advance(std::chrono::minutes(11)); }, "expired"},
      {"reservation expired",
       [&](const std::string& root) {
         Decide("accept_lease_request", root, theirs_);
         Decide("expire_reservation", root, theirs_);
       },
       "reservation_expired"},
      {"epoch changed",
       [&](const std::string& root) {
         Decide("accept_lease_request", root, theirs_);
         Decide("cancel_reservation", root, theirs_, {{"reason", "epoch_changed"}});
       },
       "epoch_changed"},
      {"reservation cancelled",
       [&](const std::string& root) {
         Decide("accept_lease_request", root, theirs_);
         Decide("cancel_reservation", root, theirs_, {{"reason", "takeover_replaced"}});
       },
       "reservation_cancelled"},
  };
  auto edit = NewEdit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_.Join(std::string("ask-") + c.name);
    support::MakeDir(root);
    // Each case asks under its own key: the service replays a request made under a key it saw.
    const std::string ask = "ck_ask_" + std::to_string(&c - cases);
    const std::string again = "ck_again_" + std::to_string(&c - cases);
    RequestEditOutput pending = Request(*edit, root, theirs_, "prepare_pull", ask);
    ASSERT_EQ(Words(pending), "pending wait_for_edit");
    EXPECT_FALSE(pending.expires_at.empty());
    c.decide(root);
    RequestEditOutput ended = Request(*edit, root, theirs_, "prepare_pull", ask);
    EXPECT_EQ(Words(ended), c.status + " request_edit");
    EXPECT_TRUE(ended.new_idempotency_key_required);
    EXPECT_EQ(ended.request_id, pending.request_id);
    EXPECT_EQ(JournalOf(root).phase, JournalPhase::kEditRequestTerminal);
    EXPECT_EQ(JournalOf(root).edit_terminal_status, c.status);
    // The same key answers the end again without asking; a new key starts over.
    fake_.ClearRequests();
    EXPECT_EQ(Words(Request(*edit, root, theirs_, "prepare_pull", ask)), c.status + " request_edit");
    EXPECT_TRUE(fake_.Requests().empty());
    EXPECT_EQ(Words(Request(*edit, root, theirs_, "prepare_pull", ask, true)), c.status + " request_edit");
    EXPECT_EQ(Words(Request(*edit, root, theirs_, "prepare_pull", again, true)),
              "edit_intent_mismatch recover_workspace");
    RequestEditOutput fresh = Request(*edit, root, theirs_, "prepare_pull", again);
    EXPECT_EQ(Words(fresh), "pending wait_for_edit");
    EXPECT_NE(fresh.request_id, pending.request_id);
    EXPECT_TRUE(LeaseIdle(theirs_));
  }
}

TEST_F(EditTest, ACancelledRequestAndOneThatWasAcceptedMeanwhile) {
  Grant("commenter");
  auto edit = NewEdit();
  // Nothing to cancel yet.
  EXPECT_EQ(Words(Request(*edit, empty_, theirs_, "prepare_pull", "ck_ask", true)), "edit_intent_mismatch recover_workspace");
  ASSERT_EQ(Words(Request(*edit, empty_, theirs_, "prepare_pull", "ck_ask")), "pending wait_for_edit");
  RequestEditOutput cancelled = Request(*edit, empty_, theirs_, "prepare_pull", "ck_ask", true);
  EXPECT_EQ(Words(cancelled), "cancelled request_edit");
  EXPECT_TRUE(cancelled.new_idempotency_key_required);

  // The person accepted before the cancel arrived: the cancel is refused and the request read.
  const std::string root = dir_.Join("raced");
  support::MakeDir(root);
  ASSERT_EQ(Words(Request(*edit, root, theirs_, "prepare_pull", "ck_raced")), "pending wait_for_edit");
  Decide("accept_lease_request", root, theirs_);
  EXPECT_EQ(Words(Request(*edit, root, theirs_, "prepare_pull", "ck_raced", true)), "accepted retry_later");
  EXPECT_EQ(JournalOf(root).phase, JournalPhase::kEditCancelPending);
  Decide("expire_reservation", root, theirs_);
  EXPECT_EQ(Words(Request(*edit, root, theirs_, "prepare_pull", "ck_raced")), "reservation_expired request_edit");
}

TEST_F(EditTest, AnEditorFacingAHeldLeaseAsksItsHolder) {
  auto edit = NewEdit();
  // Another workspace of this user holds the lease.
  auto other = Service().RegisterWorkspaceDurable(ctx_, slug_, "elsewhere", "ck_elsewhere",
                                                  apiclient::WorkspaceRegistrationMode::kCreateOrReplay);
  ASSERT_OK(other);
  auto held = Service().AcquireLease(ctx_, slug_, other->id);
  ASSERT_OK(held);
  RequestEditOutput pending = Request(*edit, site_, slug_, "prepare_publish", "ck_edit");
  ASSERT_EQ(Words(pending), "pending wait_for_edit");
  Decide("accept_lease_request", site_, slug_);
  // Accepted, but the holder has not let go yet.
  EXPECT_EQ(Words(Request(*edit, site_, slug_, "prepare_publish", "ck_edit")), "accepted retry_later");
  ASSERT_OK(Service().ReleaseLease(ctx_, slug_, {other->id, held->id, held->epoch}));
  EXPECT_EQ(Words(Request(*edit, site_, slug_, "prepare_publish", "ck_edit")), "acquired_publish prepare_publish");
}

TEST_F(EditTest, ADirectAcquisitionThatLosesTheRaceBecomesARequest) {
  auto edit = NewEdit();
  // The lease is idle when the call looks, and taken by the time it acquires.
  auto other = Service().RegisterWorkspaceDurable(ctx_, slug_, "elsewhere", "ck_elsewhere",
                                                  apiclient::WorkspaceRegistrationMode::kCreateOrReplay);
  ASSERT_OK(other);
  fake_.InjectFault("POST", "/api/artifacts/" + slug_ + "/lease/acquire", fakeservice::Fault::Status(409, "lease_unavailable"));
  RequestEditOutput pending = Request(*edit, site_, slug_, "prepare_pull", "ck_edit");
  EXPECT_EQ(Words(pending), "pending wait_for_edit");
  EXPECT_EQ(JournalOf(site_).phase, JournalPhase::kEditRequested);
  EXPECT_EQ(JournalOf(site_).request_public_id, pending.request_id);
}

TEST_F(EditTest, InputChecks) {
  auto edit = NewEdit();
  struct Case {
    const char* name;
    RequestEditInput input;
  } cases[] = {
      {"key of 3 bytes", {site_, slug_, "prepare_pull", "ck_"}},
      {"key of 129 bytes", {site_, slug_, "prepare_pull", "ck_" + std::string(126, 'a')}},
      {"key with a dot", {site_, slug_, "prepare_pull", "ck_a.b"}},
      {"relative root", {"site", slug_, "prepare_pull", "ck_edit"}},
      {"empty root", {"", slug_, "prepare_pull", "ck_edit"}},
      {"slug", {site_, "t_AAAAAAAAAAAAAAAA", "prepare_pull", "ck_edit"}},
      {"resume action", {site_, slug_, "prepare_open", "ck_edit"}},
  };
  for (const Case& c : cases) {
    RequestEditOutput out = edit->RequestEdit(ctx_, c.input);
    EXPECT_EQ(Words(out), "edit_intent_mismatch recover_workspace") << c.name;
    EXPECT_EQ(mcpserver::testing::Text(out.ToJson()),
              R"({"schema_version":"morvane.edit-request/v1","request_id":"","status":"edit_intent_mismatch",)"
              R"("observed_epoch":0,"expires_at":"","new_idempotency_key_required":false,)"
              R"("next_action":"recover_workspace"})")
        << c.name;
  }
  EXPECT_EQ(Words(edit->RequestEdit(ctx_, {site_, slug_, "prepare_pull", "ck_" + std::string(125, 'a')})),
            "acquired_pull prepare_pull");
  EXPECT_FALSE(HasControl(empty_));

  // A viewer may not even ask.
  Grant("viewer");
  EXPECT_EQ(Words(Request(*edit, empty_, theirs_, "prepare_pull", "ck_view")), "access_lost choose_artifact");
  EXPECT_FALSE(HasControl(empty_));
}

// A control directory another account made beside the folder, which may change what it holds, is
// no intent of this user's: the request answers that the folder cannot keep one there, and
// leaves the directory as it is.
TEST_F(EditTest, NoIntentIsKeptWhereAnotherAccountHoldsTheControlDirectory) {
  auto edit = NewEdit();
  for (const std::string& root : {site_, empty_}) {
    const std::string planted = localsync::ResolveControl(root)->path;
    support::WriteFile(planted + "/pending-operation.json", "{}");
    ASSERT_TRUE(support::LetOthersChange(planted));
    EXPECT_EQ(Words(Request(*edit, root, slug_, "prepare_pull", "ck_squat")),
              "workspace_control_unavailable choose_safe_workspace")
        << root;
    EXPECT_EQ(support::List(planted), std::vector<std::string>{"pending-operation.json"}) << root;
    EXPECT_EQ(support::ReadFile(planted + "/pending-operation.json"), "{}") << root;
  }
}

TEST_F(EditTest, ReleaseChecks) {
  auto edit = NewEdit();
  RequestEditOutput acquired = Request(*edit, site_, slug_, "prepare_pull", "ck_edit");
  ASSERT_EQ(Words(acquired), "acquired_pull prepare_pull");
  std::string handle = acquired.lease_handle;
  struct Case {
    const char* name;
    std::string root;
    std::string handle;
    std::string key;
    std::string words;
  } cases[] = {
      {"malformed handle and root", "", "lh_short", "ck_rel", "handle_unavailable recover_workspace"},
      {"handle of 23", site_, handle + "A", "ck_rel", "handle_unavailable recover_workspace"},
      {"handle outside the alphabet", site_, handle.substr(0, 24) + ".", "ck_rel", "handle_unavailable recover_workspace"},
      {"relative root", "site", handle, "ck_rel", "recovery_required recover_workspace"},
      {"another folder", empty_, handle, "ck_rel", "handle_unavailable recover_workspace"},
      {"someone else's handle", site_, "lh_AAAAAAAAAAAAAAAAAAAAAA", "ck_rel", "handle_unavailable recover_workspace"},
      {"key ck_", site_, handle, "ck_", "idempotency_mismatch release_edit"},
  };
  for (const Case& c : cases) EXPECT_EQ(Words(Release(*edit, c.root, c.handle, c.key)), c.words) << c.name;

  // Held by another process of this device: nothing is written, the call is retried.
  {
    auto lock = localsync::NewLockManager(dir_.path() + "/locks")->Acquire(fake_.origin(), workspace_id_);
    ASSERT_OK(lock);
    EXPECT_EQ(Words(Release(*edit, site_, handle, "ck_rel")), "retryable release_edit");
    EXPECT_EQ(JournalOf(site_).phase, JournalPhase::kEditAcquired);
  }
  // The service does not know the artifact this once: the intent stays recorded and is retried.
  fake_.InjectFault("POST", "/api/artifacts/" + slug_ + "/lease/release", fakeservice::Fault::Status(404, "not_found"));
  EXPECT_EQ(Words(Release(*edit, site_, handle, "ck_rel")), "access_lost choose_artifact");
  EXPECT_EQ(JournalOf(site_).phase, JournalPhase::kEditReleaseRequested);
  EXPECT_EQ(Words(Request(*edit, site_, slug_, "prepare_pull", "ck_edit")), "release_pending release_edit");
  EXPECT_EQ(Words(Release(*edit, site_, handle, "ck_other")), "idempotency_mismatch release_edit");
  fake_.ClearRequests();
  EXPECT_EQ(Words(Release(*edit, site_, handle, "ck_rel")), "released done");
  EXPECT_EQ(Sent(fake_, "/lease/release"), 1u);
  EXPECT_TRUE(LeaseIdle(slug_));

  // A handle of an intent that is over releases nothing of the next one.
  RequestEditOutput next = Request(*edit, site_, slug_, "prepare_pull", "ck_edit2");
  ASSERT_EQ(Words(next), "acquired_pull prepare_pull");
  EXPECT_EQ(Words(Release(*edit, site_, handle, "ck_rel9")), "handle_unavailable recover_workspace");
  EXPECT_FALSE(LeaseIdle(slug_));
}

TEST_F(EditTest, ALeaseTheServiceAlreadyEndedIsReleased) {
  auto edit = NewEdit();
  RequestEditOutput acquired = Request(*edit, site_, slug_, "prepare_pull", "ck_edit");
  ASSERT_EQ(Words(acquired), "acquired_pull prepare_pull");
  fake_.Advance(std::chrono::seconds(91));  // never heartbeated, so it lapsed
  EXPECT_EQ(Words(Release(*edit, site_, acquired.lease_handle, "ck_rel")), "released done");
  EXPECT_EQ(JournalOf(site_).phase, JournalPhase::kEditReleaseTerminal);
}

// Each way an intent ends leaves its journal behind; the prepare of a pull, a publish and a
// restore removes it and goes on as if there had been none.
TEST_F(EditTest, AnIntentThatIsOverKeepsNoOperationAway) {
  auto edit = NewEdit();
  const std::string acquire = "/api/artifacts/" + slug_ + "/lease/acquire";
  struct Ending {
    const char* name;
    std::function<void(const std::string& key)> end;
    JournalPhase phase;
  } endings[] = {
      {"released",
       [&](const std::string& key) {
         RequestEditOutput acquired = Request(*edit, site_, slug_, "prepare_publish", key);
         ASSERT_EQ(Words(acquired), "acquired_publish prepare_publish");
         ASSERT_EQ(Words(Release(*edit, site_, acquired.lease_handle, key + "_release")), "released done");
       },
       JournalPhase::kEditReleaseTerminal},
      {"cancelled",
       [&](const std::string& key) {
         fake_.InjectFault("POST", acquire, fakeservice::Fault::Status(409, "lease_unavailable"));
         ASSERT_EQ(Words(Request(*edit, site_, slug_, "prepare_pull", key)), "pending wait_for_edit");
         ASSERT_EQ(Words(Request(*edit, site_, slug_, "prepare_pull", key, true)), "cancelled request_edit");
       },
       JournalPhase::kEditRequestTerminal},
      {"declined",
       [&](const std::string& key) {
         fake_.InjectFault("POST", acquire, fakeservice::Fault::Status(409, "lease_unavailable"));
         ASSERT_EQ(Words(Request(*edit, site_, slug_, "prepare_restore", key)), "pending wait_for_edit");
         Decide("decline_lease_request", site_, slug_);
         ASSERT_EQ(Words(Request(*edit, site_, slug_, "prepare_restore", key)), "declined request_edit");
       },
       JournalPhase::kEditRequestTerminal},
  };
  const std::vector<SitePrepare> operations = SitePrepares();
  int n = 0;
  for (const Ending& ending : endings) {
    for (const SitePrepare& operation : operations) {
      SCOPED_TRACE(std::string(ending.name) + ", then " + operation.name);
      ending.end("ck_end" + std::to_string(++n));
      ASSERT_EQ(JournalOf(site_).phase, ending.phase);
      EXPECT_EQ(operation.prepare(), operation.words);
      EXPECT_FALSE(HasControl(site_));
      EXPECT_TRUE(LeaseIdle(slug_));
    }
  }

  // A commenter's request for an empty folder, declined, or accepted but its workspace refused:
  // the folder can still be pulled.
  Grant("commenter");
  struct Unbound {
    const char* name;
    std::function<void(const std::string& root)> decide;
    std::string words;
    JournalPhase phase;
  } unbound[] = {
      {"declined", [&](const std::string& root) { Decide("decline_lease_request", root, theirs_); },
       "declined request_edit", JournalPhase::kEditRequestTerminal},
      {"registration refused",
       [&](const std::string& root) {
         Decide("accept_lease_request", root, theirs_);
         fake_.InjectFault("POST", "/api/artifacts/" + theirs_ + "/workspaces",
                           fakeservice::Fault::Status(409, "workspace_invalid"));
       },
       "registration_revoked request_edit", JournalPhase::kEditWorkspaceInvalid},
  };
  for (const Unbound& c : unbound) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_.Join(std::string("asked-") + c.name);
    support::MakeDir(root);
    const std::string key = "ck_asked" + std::to_string(++n);
    ASSERT_EQ(Words(Request(*edit, root, theirs_, "prepare_pull", key)), "pending wait_for_edit");
    c.decide(root);
    ASSERT_EQ(Words(Request(*edit, root, theirs_, "prepare_pull", key)), c.words);
    ASSERT_EQ(JournalOf(root).phase, c.phase);
    auto pull = NewPull();
    pull::PreparePullOutput prepared = pull->Prepare(ctx_, {root, theirs_});
    EXPECT_EQ(WordsOf(prepared), "prepared commit_pull");
    EXPECT_FALSE(HasControl(root));
    EXPECT_EQ(WordsOf(pull->Commit(ctx_, {prepared.confirmation_hash})), "pulled done");
  }
}

// Another person signed in on this computer ran `artifact pull` on the folder, which registers a
// workspace of their own device first, and it stopped there (one refusal, or the process ended).
// Its journal touched nothing and only their device could go on with it: each of the owner's
// tools removes it and goes on. While their pull still runs (it holds the folder's lock), each
// is told the folder is busy.
TEST_F(EditTest, AnotherAccountsStoppedRegistrationDoesNotKeepTheOwnerOut) {
  localsync::Journal theirs;
  theirs.operation_id = "op_AAAAAAAAAAAAAAAAAAAAAA";
  theirs.kind = localsync::JournalKind::kPull;
  theirs.server_origin = fake_.origin();
  theirs.artifact_slug = slug_;
  theirs.device_id = "55555555-5555-4555-8555-555555555555";
  theirs.idempotency_key = "ck_5ad0c3a4-55f4-4b2c-9d3e-0f6f3c1d2e4a";
  theirs.base_revision = 1;
  theirs.phase = JournalPhase::kWorkspaceRegistering;
  theirs.staging_name = "staging-root";
  theirs.old_root_name = "old-root";
  theirs.durable_registration = true;
  auto leave = [&] {
    auto made = localsync::CreateControl(site_);
    ASSERT_OK(made);
    ASSERT_OK(localsync::WriteJournal(*made, theirs));
  };

  std::vector<SitePrepare> operations = SitePrepares();
  auto edit = NewEdit();
  operations.push_back({"edit", [&] { return Words(Request(*edit, site_, slug_, "prepare_publish", "ck_theirs")); },
                        "acquired_publish prepare_publish"});
  for (const SitePrepare& operation : operations) {
    SCOPED_TRACE(operation.name);
    leave();
    {
      auto lock = localsync::NewLockManager(dir_.path() + "/locks")->Acquire(fake_.origin(), workspace_id_);
      ASSERT_OK(lock);
      EXPECT_EQ(operation.prepare(), "workspace_busy retry_later");
      EXPECT_EQ(JournalOf(site_), theirs);
    }
    EXPECT_EQ(operation.prepare(), operation.words);
    EXPECT_NE(JournalOf(site_), theirs);
  }
}

// The other host's profile holds the edit lease (or waits for it) for its own publish: the folder
// is busy for this host's pulls, publishes, restores and edit requests, not in need of a recovery
// it cannot make. The intent is left to its host.
TEST_F(EditTest, AnotherHostsIntentKeepsTheFolderBusy) {
  auto edit = NewEdit();
  std::vector<SitePrepare> operations = SitePrepares();
  operations.push_back({"edit", [&] { return Words(Request(*edit, site_, slug_, "prepare_publish", "ck_mine")); },
                        "workspace_busy retry_later"});
  ASSERT_EQ(Words(Request(*edit, site_, slug_, "prepare_publish", "ck_theirs")), "acquired_publish prepare_publish");
  localsync::Journal held = JournalOf(site_);
  localsync::Journal waiting = held;
  waiting.phase = JournalPhase::kEditRequested;
  waiting.lease_id = std::string(localsync::kNilUUID);
  waiting.lease_epoch = 0;
  waiting.lease_handle_hash.clear();
  waiting.request_public_id = "lr_AAAAAAAAAAAAAAAAAAAAAA";
  waiting.expires_at = "2026-05-01T10:00:00Z";
  auto control = localsync::ExistingControl(site_);
  ASSERT_OK(control);
  for (localsync::Journal theirs : {held, waiting}) {
    theirs.device_id = "55555555-5555-4555-8555-555555555555";
    ASSERT_OK(localsync::WriteJournal(*control, theirs));
    for (const SitePrepare& operation : operations) {
      SCOPED_TRACE(std::string(localsync::PhaseText(theirs.phase)) + ", then " + operation.name);
      EXPECT_EQ(operation.prepare(), "workspace_busy retry_later");
      EXPECT_EQ(JournalOf(site_), theirs);
    }
  }
  EXPECT_FALSE(LeaseIdle(slug_));
}

// A new intent asked for while another host's pull prepare removes the intent that is over: the
// request read the ended journal, and by the time it has the folder's lock the journal is gone.
// The folder was busy for a moment, no more: the request says so, and made again it takes the lease.
TEST_F(EditTest, AnIntentRemovedWhileARequestReadItLeavesTheFolderBusyForAMoment) {
  auto edit = NewEdit();
  RequestEditOutput acquired = Request(*edit, site_, slug_, "prepare_publish", "ck_edit");
  ASSERT_EQ(Words(Release(*edit, site_, acquired.lease_handle, "ck_release")), "released done");
  ASSERT_EQ(JournalOf(site_).phase, JournalPhase::kEditReleaseTerminal);
  std::string pulled;
  auto racing = NewEdit([&](EditOptions& o) {
    o.fault = [&](std::string_view checkpoint) {
      if (checkpoint == "edit_journal_read" && pulled.empty()) pulled = WordsOf(NewPull()->Prepare(ctx_, {site_, ""}));
      return base::Ok();
    };
  });
  EXPECT_EQ(Words(Request(*racing, site_, slug_, "prepare_publish", "ck_again")), "workspace_busy retry_later");
  EXPECT_EQ(pulled, "up_to_date done");
  EXPECT_FALSE(HasControl(site_));
  EXPECT_EQ(Words(Request(*racing, site_, slug_, "prepare_publish", "ck_again")), "acquired_publish prepare_publish");
}

// The other moment of that race: the prepare has removed the intent's journal, and not yet its
// directory, when the request reads the folder (as the audits' rounds met it). While the prepare
// holds the folder's lock the request says the folder is busy, and once the prepare is done it
// takes the lease. A directory left without a journal by a call that stopped there is cleared by
// the next request, under that lock, and the one after takes the lease.
TEST_F(EditTest, AControlDirectoryMetWithoutItsJournalIsBusyForAMoment) {
  const localsync::Control control = *localsync::ResolveControl(site_);
  auto edit = NewEdit();
  ASSERT_OK(platform::Mkdir(control.path, 0700));
  {
    auto removing = localsync::NewLockManager(dir_.path() + "/locks")->Acquire(fake_.origin(), workspace_id_);
    ASSERT_OK(removing);
    EXPECT_EQ(Words(Request(*edit, site_, slug_, "prepare_publish", "ck_during")), "workspace_busy retry_later");
    EXPECT_TRUE(HasControl(site_));
    ASSERT_OK(platform::RemoveDir(control.path));
  }
  RequestEditOutput acquired = Request(*edit, site_, slug_, "prepare_publish", "ck_during");
  ASSERT_EQ(Words(acquired), "acquired_publish prepare_publish");
  ASSERT_EQ(Words(Release(*edit, site_, acquired.lease_handle, "ck_during_release")), "released done");
  ASSERT_EQ(WordsOf(NewPull()->Prepare(ctx_, {site_, ""})), "up_to_date done");
  ASSERT_FALSE(HasControl(site_));

  ASSERT_OK(platform::Mkdir(control.path, 0700));
  EXPECT_EQ(Words(Request(*edit, site_, slug_, "prepare_publish", "ck_stopped")), "workspace_busy retry_later");
  EXPECT_FALSE(HasControl(site_));
  EXPECT_EQ(Words(Request(*edit, site_, slug_, "prepare_publish", "ck_stopped")), "acquired_publish prepare_publish");
}

// Whoever ended the intent (the other host's profile and the command line have device ids of their
// own, and another login may have used the folder), it holds nothing: it is removed under the
// workspace's lock, for this server only.
TEST_F(EditTest, AnIntentThatIsOverIsRemovedWhoeverWroteIt) {
  auto edit = NewEdit();
  RequestEditOutput acquired = Request(*edit, site_, slug_, "prepare_publish", "ck_edit");
  ASSERT_EQ(Words(Release(*edit, site_, acquired.lease_handle, "ck_release")), "released done");
  const localsync::Journal ended = JournalOf(site_);
  auto control = localsync::ExistingControl(site_);
  ASSERT_OK(control);
  ASSERT_OK(localsync::RemoveJournal(*control));

  struct Writer {
    const char* name;
    std::function<void(localsync::Journal&)> change;
  } writers[] = {
      {"the other profile", [](localsync::Journal& j) { j.device_id = "55555555-5555-4555-8555-555555555555"; }},
      {"another user",
       [&](localsync::Journal& j) {
         j.device_id = "55555555-5555-4555-8555-555555555555";
         j.principal_user_id = owner_.user_id;
       }},
  };
  const std::vector<SitePrepare> operations = SitePrepares();
  for (const Writer& writer : writers) {
    for (const SitePrepare& operation : operations) {
      SCOPED_TRACE(std::string(writer.name) + ", then " + operation.name);
      localsync::Journal theirs = ended;
      writer.change(theirs);
      auto made = localsync::CreateControl(site_);
      ASSERT_OK(made);
      ASSERT_OK(localsync::WriteJournal(*made, theirs));
      EXPECT_EQ(operation.prepare(), operation.words);
      EXPECT_FALSE(HasControl(site_));
      EXPECT_TRUE(LeaseIdle(slug_));
    }
    // An edit request removes it too, and begins its own intent there.
    SCOPED_TRACE(std::string(writer.name) + ", then an edit request");
    localsync::Journal theirs = ended;
    writer.change(theirs);
    auto made = localsync::CreateControl(site_);
    ASSERT_OK(made);
    ASSERT_OK(localsync::WriteJournal(*made, theirs));
    RequestEditOutput mine = Request(*edit, site_, slug_, "prepare_publish", std::string("ck_mine_") + writer.name[0]);
    EXPECT_EQ(Words(mine), "acquired_publish prepare_publish");
    EXPECT_EQ(JournalOf(site_).device_id, ended.device_id);
    EXPECT_EQ(Words(Release(*edit, site_, mine.lease_handle, std::string("ck_mine_release_") + writer.name[0])),
              "released done");
    ASSERT_OK(localsync::RemoveJournal(*made));
  }

  // Another server's intent is not this server's to judge: it is left alone, and the folder is
  // answered as one of that server's, as its state would make it.
  localsync::Journal elsewhere = ended;
  elsewhere.server_origin = "https://elsewhere.example";
  control = localsync::CreateControl(site_);
  ASSERT_OK(control);
  ASSERT_OK(localsync::WriteJournal(*control, elsewhere));
  EXPECT_EQ(WordsOf(NewPull()->Prepare(ctx_, {site_, ""})), "local_state_invalid repair_local_state");
  EXPECT_EQ(WordsOf(NewCoordinator()->Prepare(ctx_, site_, "", "")), "local_state_invalid repair_local_state");
  EXPECT_EQ(WordsOf(NewRestore()->Prepare(ctx_, {site_, 1})), "local_state_invalid repair_local_state");
  EXPECT_EQ(Words(Request(*edit, site_, slug_, "prepare_publish", "ck_elsewhere")), "local_state_invalid repair_local_state");
  EXPECT_EQ(JournalOf(site_), elsewhere);

  ASSERT_OK(localsync::WriteJournal(*control, ended));
  {
    auto lock = localsync::NewLockManager(dir_.path() + "/locks")->Acquire(fake_.origin(), workspace_id_);
    ASSERT_OK(lock);
    EXPECT_EQ(WordsOf(NewPull()->Prepare(ctx_, {site_, ""})), "workspace_busy retry_later");
    EXPECT_EQ(WordsOf(NewCoordinator()->Prepare(ctx_, site_, "", "")), "workspace_busy retry_later");
    EXPECT_EQ(WordsOf(NewRestore()->Prepare(ctx_, {site_, 1})), "workspace_busy retry_later");
    EXPECT_EQ(JournalOf(site_), ended);
  }
  EXPECT_EQ(WordsOf(NewPull()->Prepare(ctx_, {site_, ""})), "up_to_date done");
  EXPECT_FALSE(HasControl(site_));
}

// The lease acquired for a pull goes back once the pull has it, whatever the pull then does, and
// the handle has nothing left to release.
TEST_F(EditTest, APullUnderAnAcquiredLeaseGivesItBack) {
  auto edit = NewEdit();
  const std::string release = "/api/artifacts/" + slug_ + "/lease/release";
  struct Case {
    const char* name;
    std::string root;
    std::string slug;
    bool release_refused_once;
    std::string prepared;  // words of the prepare
  } cases[] = {
      {"folder up to date", site_, slug_, false, "up_to_date done"},
      {"folder up to date, the release refused once", site_, slug_, true, "up_to_date done"},
      {"empty folder registered for the pull", empty_, slug_, false, "prepared commit_pull"},
      {"empty folder, the release refused once", dir_.Join("second"), slug_, true, "prepared commit_pull"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::MakeDir(c.root);
    RequestEditOutput acquired = Request(*edit, c.root, c.slug, "prepare_pull", "ck_pull" + std::to_string(++n));
    ASSERT_EQ(Words(acquired), "acquired_pull prepare_pull");
    ASSERT_FALSE(LeaseIdle(c.slug));
    auto pull = NewPull();
    if (c.release_refused_once) {
      fake_.InjectFault("POST", release, fakeservice::Fault::Status(503, "unavailable"));
      // Nothing is lost: the journal keeps the lease for the next call to give back.
      pull::PreparePullOutput prepared = pull->Prepare(ctx_, {c.root, ""});
      if (c.prepared == "up_to_date done") {
        EXPECT_EQ(WordsOf(prepared), "retryable retry_later");
      } else {
        ASSERT_EQ(WordsOf(prepared), c.prepared);
        EXPECT_EQ(WordsOf(pull->Commit(ctx_, {prepared.confirmation_hash})), "retryable retry_sync");
      }
      EXPECT_EQ(JournalOf(c.root).phase, JournalPhase::kEditAcquired);
      EXPECT_FALSE(LeaseIdle(c.slug));
    }
    pull::PreparePullOutput prepared = pull->Prepare(ctx_, {c.root, ""});
    ASSERT_EQ(WordsOf(prepared), c.prepared);
    if (!prepared.confirmation_hash.empty()) {
      EXPECT_EQ(WordsOf(pull->Commit(ctx_, {prepared.confirmation_hash})), "pulled done");
    }
    EXPECT_FALSE(HasControl(c.root));
    EXPECT_TRUE(LeaseIdle(c.slug));
    EXPECT_EQ(Words(Release(*edit, c.root, acquired.lease_handle, "ck_rel" + std::to_string(n))),
              "handle_unavailable recover_workspace");
  }
}

}  // namespace
}  // namespace mcpserver::edit
