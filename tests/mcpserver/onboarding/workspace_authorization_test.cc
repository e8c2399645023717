// Workspace authorization over the wire against the fake service: what the service is told, who
// presents the page, arming the approved root, the DudoRazed budget, replacing a pending
// authorization, and what the answers never carry.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/hash.h"
#include "fakeservice/faults.h"
#include "support/temp_dir.h"
#include "mcpserver/daemon/lifecycle.h"
#include "support/stepping_clock.h"
#include "mcpserver/live_server.h"
#include "mcpserver/onboarding/workspace_authorization.h"
#include "onboarding_fixture.h"
#include "platform/path_policy.h"
#include "taskbinding/roots.h"

namespace mcpserver {
namespace {

using credentialstore::Host;
using testing::CardMeta;
using testing::ClientOptions;
using testing::Member;
using testing::Output;
using testing::TestClient;
using testing::Text;

// Runs the authorization tools through an MCP server and client, with a fake HTTP service behind
// them and a recording daemon. Start builds a coordinator and connects; a tool call then begins an
// authorization at the service, offers its page to the person, polls for a decision and arms the
// approved root on the daemon. Tests compare the answer with the requests the service logged and
// the roots the daemon recorded. A call blocks until its answer arrives, so approvals and faults
// must be set up before the call they are meant to affect.
constexpr const char* kBegin = "/api/workspace-authorizations";
// The begin path is a prefix of this one and of the cancel path, so the request counts below rely
// on RequestsTo matching whole paths.
constexpr const char* kAuthorizationPoll = "/api/workspace-authorizations/token";
constexpr const char* kCancel = "/api/workspace-authorizations/cancel";
constexpr const char* kAuthorize = "artifact_authorize_workspace";
constexpr const char* kWait = "artifact_wait_workspace_authorization";

// Each test starts with a stored installation the service knows and with no root armed, so only
// the workspace step is left to do.
class WorkspaceAuthorizationTest : public testing::OnboardingTest {
 protected:
  void SetUp() override {
    // Must run first: the lines below use the store, service and daemon of the base fixture.
    testing::OnboardingTest::SetUp();
    auto device = store_->DeviceID(ctx_).value();
    auto installation = fake_.AddInstallation();
    // The device id comes from the local store, the other ids and the credential from the fake
    // service, so that requests sent with this record are recognised.
    ASSERT_TRUE(store_
                    ->SaveInstallation(ctx_, {device, uuid::Parse(installation.installation_id).value(),
                                              uuid::Parse(installation.user_id).value(), installation.credential})
                    .ok());
    credential_ = installation.credential;
    // Arming a root moves the recording daemon to starting only from this state, and only a
    // starting daemon settles to ready.
    daemon_->status.status = DaemonStatus::kBindingRequired;
    support::MakeDir(dir_.Join("proj"));
    support::MakeDir(dir_.Join("other"));
    // Kept in normalised form because the armed root and the fingerprint are both compared with
    // it.
    root_ = taskbinding::NormalizeRoot(dir_.Join("proj")).value();
  }

  // Every call builds a new coordinator, which forgets a pending authorization, while the store,
  // the service and the daemon's records carry over. Without an environment argument the fixture's
  // own clock and random source are used.
  TestClient& Start(Host host, ClientOptions options = {}, RootSelector select_root = {},
                    std::optional<OnboardingEnvironment> environment = {}) {
    coordinator_ = std::make_shared<WorkspaceAuthorizationCoordinator>(store_, fake_.origin(), Http(), daemon_, host,
                                                                       environment.value_or(Environment()));
    return Connect(
        [&](mcp::Server& server) {
          ASSERT_TRUE(AddWorkspaceAuthorizationTools(server, coordinator_, host, select_root).ok());
        },
        options);
  }

  void ApproveOnWait(int n) {
    // The qualified name is needed: this method hides the base one, so a plain call with three
    // arguments would not compile.
    testing::OnboardingTest::ApproveOnWait(n, [this](const std::string& id) { fake_.ApproveWorkspace(id); }, kAuthorizationPoll);
  }

  // The path goes through JsonString so that backslashes or quotes in it still give valid JSON.
  std::string RootArgs(const std::string& root) { return R"({"workspace_root":)" + testing::JsonString(root) + "}"; }

  support::TempDir dir_;
  std::string root_;
  // Kept to check the bearer header and to prove that the answer does not contain it.
  std::string credential_;
  std::shared_ptr<WorkspaceAuthorizationCoordinator> coordinator_;
};

TEST_F(WorkspaceAuthorizationTest, ApprovalArmsTheRootAndStartsTheDaemon) {
  TestClient& client = Start(Host::kCodex);
  // Set before the call, which returns only after the approval has come during its first wait.
  ApproveOnWait(1);
  // Spelled with "/" as an agent may write it on any system; what is armed and fingerprinted is the
  // normalised root.
  jsonio::Value result = client.Call(kAuthorize, RootArgs(dir_.path() + "/proj"));
  jsonio::Value out = Output(result);

  EXPECT_EQ(Member(out, "status"), "authorized");
  EXPECT_EQ(Member(out, "next_action"), "refresh_bootstrap_status");
  EXPECT_EQ(Member(out, "schema_version"), "morvane.workspace-authorization/v3");
  // Ready is reached only through the settle wait, whose limit is checked below; the recording
  // daemon returns from it at once.
  EXPECT_EQ(Member(out, "daemon"), R"({"status":"ready","ready":true})");
  EXPECT_EQ(Member(out, "verification_url"), "<absent>");
  EXPECT_EQ(daemon_->armed_roots, std::vector<std::string>{root_});
  EXPECT_EQ(daemon_->last_settle_timeout, std::chrono::seconds(8));
  EXPECT_EQ(Member(CardMeta(result), "presentation_owner"), "terminal");

  auto begun = RequestsTo(kBegin);
  ASSERT_EQ(begun.size(), 1u);
  // The service gets the last path component as a label and a hash of the normalised root, not the
  // path itself.
  EXPECT_EQ(begun[0].body, R"({"workspace_label":"proj","workspace_fingerprint":")" + crypto::Sha256Hex(root_) + R"("})");
  EXPECT_EQ(WorkspaceFingerprint(root_), crypto::Sha256Hex(root_));
  EXPECT_EQ(begun[0].Header("Authorization"), "Bearer " + credential_);

  EXPECT_EQ(client.LastProgress(),
            (std::vector<std::string>{"1/3 正在等待项目授权确认", "2/3 项目授权已确认", "3/3 正在启动本机组件"}));

  auto elicitations = client.Elicitations();
  ASSERT_EQ(elicitations.size(), 1u);
  std::string url = Member(elicitations[0], "url");
  // The page shown and the authorization polled must be the same one, so the id is taken from the
  // poll request. The fragment is added for this host.
  EXPECT_EQ(url, fake_.origin() + "/authorize-workspace/" + LastPolledID(kAuthorizationPoll) + "#codex");
  EXPECT_EQ(Member(elicitations[0], "message"), "请完成第 2 步：授权当前项目");
  // The id is derived from a fixed prefix and the page address, so the test can compute it again.
  EXPECT_EQ(Member(elicitations[0], "elicitationId"), ElicitationID("morvane-workspace-authorization", url));

  // Read from the body of a real poll, so that the search below looks for the value that was in
  // use.
  std::string secret = nlohmann::json::parse(RequestsTo(kAuthorizationPoll).back().body)["workspace_secret"];
  std::string answer = Text(result);
  EXPECT_EQ(answer.find(secret), std::string::npos);
  // The temporary directory's own name stands for its path, however the answer escapes that.
  EXPECT_EQ(answer.find(platform::NativePolicy().Base(dir_.path())), std::string::npos);
  EXPECT_EQ(answer.find(credential_), std::string::npos);
}

TEST_F(WorkspaceAuthorizationTest, DeclinedElicitationLeavesTheChallengeToTheCard) {
  // The client declares URL elicitation but declines, so the page is offered and then left to the
  // card.
  TestClient& client = Start(Host::kCodex, {true, "decline"});
  jsonio::Value first = client.Call(kAuthorize, RootArgs(root_));
  jsonio::Value out = Output(first);
  EXPECT_EQ(Member(out, "status"), "browser_confirmation_required");
  EXPECT_EQ(Member(out, "next_action"), "continue_in_card");
  EXPECT_TRUE(Member(out, "verification_url").ends_with("#codex"));
  std::string challenge = Member(CardMeta(first), "challenge_id");
  ASSERT_TRUE(ValidChallengeID(challenge));
  std::string replay = R"({"challenge_id":")" + challenge + R"("})";

  // Asking again for the same root returns the pending challenge: the counts below show one begin
  // and no poll.
  EXPECT_EQ(Member(Output(client.Call(kAuthorize, RootArgs(root_))), "next_action"), "continue_in_card");
  // On this host the wait tool does not take over a challenge left to the card, so it answers
  // stale and polls nothing.
  EXPECT_EQ(Member(Output(client.Call(kWait, "{}")), "status"), "challenge_stale");
  EXPECT_TRUE(RequestsTo(kAuthorizationPoll).empty());
  EXPECT_EQ(RequestsTo(kBegin).size(), 1u);

  // Sending the challenge id back is what starts polling, for one full window when no decision
  // comes.
  jsonio::Value pending = Output(client.Call(kAuthorize, replay));
  EXPECT_EQ(Member(pending, "status"), "authorization_pending");
  EXPECT_EQ(Member(pending, "next_action"), "continue_in_card");
  EXPECT_EQ(RequestsTo(kAuthorizationPoll).size(), testing::kPollsPerWindow);

  ApproveOnWait(1);
  EXPECT_EQ(Member(Output(client.Call(kAuthorize, replay)), "status"), "authorized");
  // The finished challenge answers again from what was kept, with the same id and without arming
  // the root a second time.
  jsonio::Value replayed = client.Call(kAuthorize, replay);
  EXPECT_EQ(Member(Output(replayed), "status"), "authorized");
  EXPECT_EQ(Member(CardMeta(replayed), "challenge_id"), challenge);
  EXPECT_EQ(daemon_->armed_roots.size(), 1u) << "a replay arms nothing";

  // A finished answer is not kept for good: after these minutes the same id is stale.
  clock_.Advance(std::chrono::minutes(21));
  EXPECT_EQ(Member(Output(client.Call(kAuthorize, replay)), "status"), "challenge_stale");
}

// An approval that cannot arm the folder must not claim it is armed.
TEST_F(WorkspaceAuthorizationTest, ApprovalWhoseRootCannotBeArmedIsNotAuthorized) {
  daemon_->arm_succeeds = false;
  TestClient& client = Start(Host::kCodex);
  ApproveOnWait(1);
  jsonio::Value result = client.Call(kAuthorize, RootArgs(root_));
  EXPECT_EQ(Member(Output(result), "status"), "invalid_workspace");
  EXPECT_EQ(Member(Output(result), "next_action"), "choose_valid_workspace");
  EXPECT_EQ(Member(CardMeta(result), "presentation_owner"), "terminal");
  // Nothing was started, so there is nothing to wait for.
  EXPECT_EQ(daemon_->settle_waits, 0);
  // The message that confirms the approval is held back until arming succeeds, so the progress
  // stops at the first step.
  EXPECT_EQ(client.LastProgress(), std::vector<std::string>{"1/3 正在等待项目授权确认"});
}

TEST_F(WorkspaceAuthorizationTest, DudoRazedWaitsThreeWindowsThenAsksThePerson) {
  TestClient& client = Start(Host::kDudorazed);
  jsonio::Value first = client.Call(kAuthorize, RootArgs(root_));
  // This host gets no card, and no elicitation either although the client declares support for it;
  // the action in the output tells it to open the page.
  EXPECT_EQ(first.Find("_meta"), nullptr);
  EXPECT_EQ(Member(Output(first), "action"), "open_workspace_authorization_in_dudorazed");
  EXPECT_TRUE(client.Elicitations().empty());

  EXPECT_EQ(Member(Output(client.Call(kWait, R"({"resume_after_wait_limit":true})")), "action"),
            "wait_for_browser_confirmation");
  EXPECT_TRUE(RequestsTo(kAuthorizationPoll).empty()) << "resuming before the budget is used polls nothing";

  const char* expected[] = {"wait_for_browser_confirmation", "wait_for_browser_confirmation",
                            "await_dudorazed_browser_confirmation"};
  // The poll total grows by one window per call: with P polls in a window it is P, 2P, then 3P.
  // The third call already changes the action, so no fourth call is needed to learn that the
  // budget is used up.
  for (int call = 0; call < 3; ++call) {
    jsonio::Value out = Output(client.Call(kWait, "{}"));
    EXPECT_EQ(Member(out, "status"), "authorization_pending");
    EXPECT_EQ(Member(out, "action"), expected[call]) << call;
    EXPECT_EQ(RequestsTo(kAuthorizationPoll).size(), testing::kPollsPerWindow * (call + 1));
  }
  // Asking for the same root does not renew the budget: the action stays the same and the poll
  // count does not move.
  EXPECT_EQ(Member(Output(client.Call(kAuthorize, RootArgs(root_))), "action"), "await_dudorazed_browser_confirmation");
  EXPECT_EQ(RequestsTo(kAuthorizationPoll).size(), 3 * testing::kPollsPerWindow);

  ApproveOnWait(1);
  // Once the budget is used, the resume flag allows polling again, and here the approval arrives
  // in it.
  EXPECT_EQ(Member(Output(client.Call(kWait, R"({"resume_after_wait_limit":true})")), "status"), "authorized");
  // After success no pending authorization is left for the wait tool, so it answers stale.
  EXPECT_EQ(Member(Output(client.Call(kWait, "{}")), "status"), "challenge_stale");
}

TEST_F(WorkspaceAuthorizationTest, AnotherRootCancelsThePendingOneFirst) {
  TestClient& client = Start(Host::kCodex, {true, "decline"});
  std::string first_url = Member(Output(client.Call(kAuthorize, RootArgs(root_))), "verification_url");

  // The fault serves one request, which is why the second attempt below succeeds without clearing
  // it.
  fake_.InjectFault("POST", kCancel, fakeservice::Fault::Status(503, "unavailable"));
  jsonio::Value refused = Output(client.Call(kAuthorize, RootArgs(dir_.Join("other"))));
  EXPECT_EQ(Member(refused, "status"), "authorization_cancel_pending");
  EXPECT_EQ(Member(refused, "next_action"), "retry_workspace_authorization_cancel");
  // A failed cancel keeps the first authorization and its address, and no second one is begun, so
  // two are not left open at once.
  EXPECT_EQ(Member(refused, "verification_url"), first_url);
  EXPECT_EQ(RequestsTo(kBegin).size(), 1u);

  // Repeating the same request retries the cancel and then begins. That makes two cancels, one
  // failed and one accepted, and two begins.
  jsonio::Value second = Output(client.Call(kAuthorize, RootArgs(dir_.Join("other"))));
  EXPECT_EQ(Member(second, "status"), "browser_confirmation_required");
  EXPECT_NE(Member(second, "verification_url"), first_url);
  EXPECT_EQ(RequestsTo(kCancel).size(), 2u);
  auto begun = RequestsTo(kBegin);
  ASSERT_EQ(begun.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(begun[1].body)["workspace_label"], "other");
}

// Asking for another root while a call waits inside its poll window of the first does not wait
// behind that window: the first authorization is cancelled and the second begins at once.
TEST_F(WorkspaceAuthorizationTest, AnotherRootIsNotHeldBehindAPollWindow) {
  // This clock holds its sleepers until Advance, so the first call stays inside its window for as
  // long as the test needs.
  support::HeldClock clock;
  TestClient& client = Start(Host::kDudorazed, {}, {}, OnboardingEnvironment{&clock, &crypto::SystemRandom()});
  std::string first_url = Member(Output(client.Call(kAuthorize, RootArgs(root_))), "verification_url");
  jsonio::Value waited;
  // Runs on its own thread because the call blocks. The result is declared before the thread, so
  // it outlives it.
  std::jthread waiting([&] { waited = Output(client.Call(kWait, "{}")); });
  // Without this wait the second request could arrive before the first call had entered its
  // window, and the test would not show what it is for.
  ASSERT_TRUE(clock.WaitForSleepers()) << "the wait call is between two polls";

  // The clock has not moved yet, so this call can return only if it does not wait for the window
  // to end.
  jsonio::Value second = Output(client.Call(kAuthorize, RootArgs(dir_.Join("other"))));
  EXPECT_EQ(Member(second, "status"), "browser_confirmation_required");
  EXPECT_EQ(Member(second, "action"), "open_workspace_authorization_in_dudorazed");
  EXPECT_NE(Member(second, "verification_url"), first_url);
  EXPECT_EQ(RequestsTo(kCancel).size(), 1u);
  EXPECT_EQ(RequestsTo(kBegin).size(), 2u);

  // The first call's next poll finds its authorization cancelled; the second one stays pending.
  clock.Advance(std::chrono::seconds(5));
  // The result may be read only after the thread has ended.
  waiting.join();
  // The waiting call still answers for its own authorization, not for the one that replaced it.
  EXPECT_EQ(Member(waited, "verification_url"), first_url);
  EXPECT_NE(Member(waited, "status"), "authorized");
  EXPECT_TRUE(daemon_->armed_roots.empty());
}

TEST_F(WorkspaceAuthorizationTest, AnswersWithoutAnApproval) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string arguments;
    const char* status;
    const char* next_action;
  };
  // A denial ends the matter, a refused secret asks for a new authorization, and a 500 from either
  // the poll or the begin path asks for a retry. The row that deletes the installation leaves the
  // store empty for the rows after it, so the bad folder, absent root and malformed challenge are
  // answered without a login; the order of the rows matters.
  const Case cases[] = {
      {"declined", [this] { fake_.InjectFault("POST", kAuthorizationPoll, fakeservice::Fault::Status(403, "authorization_denied")); },
       RootArgs(root_), "declined", "stop_for_user_decision"},
      {"secret refused", [this] { fake_.InjectFault("POST", kAuthorizationPoll, fakeservice::Fault::Status(401, "invalid_workspace_secret")); },
       RootArgs(root_), "authorization_unavailable", "begin_workspace_authorization"},
      {"service error", [this] { fake_.InjectFault("POST", kAuthorizationPoll, fakeservice::Fault::Status(500, "internal")); },
       RootArgs(root_), "server_unavailable", "retry_workspace_authorization"},
      {"begin refused", [this] { fake_.InjectFault("POST", kBegin, fakeservice::Fault::Status(500, "internal")); },
       RootArgs(root_), "server_unavailable", "retry_workspace_authorization"},
      {"not logged in", [this] { ASSERT_TRUE(store_->DeleteInstallation(ctx_).ok()); }, RootArgs(root_),
       "authentication_required", "begin_login"},
      {"missing folder", [] {}, RootArgs(dir_.Join("missing")), "invalid_workspace", "choose_valid_workspace"},
      {"no root", [] {}, "{}", "invalid_workspace", "choose_valid_workspace"},
      {"malformed challenge", [] {}, R"({"challenge_id":"ch_x"})", "challenge_stale", "stop_for_fresh_user_intent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new coordinator for each row, so that an authorization left pending by one row cannot be
    // picked up by the next.
    TestClient& client = Start(Host::kCodex);
    c.arrange();
    jsonio::Value out = Output(client.Call(kAuthorize, c.arguments));
    EXPECT_EQ(Member(out, "status"), c.status);
    EXPECT_EQ(Member(out, "next_action"), c.next_action);
    EXPECT_TRUE(daemon_->armed_roots.empty());
    // Drops a fault that the row did not use up, before the next row runs.
    fake_.ClearFaults();
  }
}

TEST_F(WorkspaceAuthorizationTest, CodexSelectsTheRootFirst) {
  std::vector<std::string> selected;
  // The selector is asked even when the arguments name no root, and then gets an empty string. Its
  // error stops the call before anything is sent to the service.
  RootSelector select = [&](std::string_view root) -> base::Status {
    selected.emplace_back(root);
    return root.empty() ? base::Status(base::Error::New("no root")) : base::Ok();
  };
  TestClient& client = Start(Host::kCodex, {true, "decline"}, select);
  EXPECT_EQ(Member(Output(client.Call(kAuthorize, "{}")), "status"), "invalid_workspace");
  EXPECT_TRUE(RequestsTo(kBegin).empty());
  EXPECT_EQ(Member(Output(client.Call(kAuthorize, RootArgs(root_))), "status"), "browser_confirmation_required");
  // One selection per call, in order, with the root as it was passed.
  EXPECT_EQ(selected, (std::vector<std::string>{"", root_}));
}

TEST(CodexWorkspaceAuthorizationURLTest, FragmentOnlyOnAbsoluteWebURLs) {
  // An existing fragment is replaced and the query is kept. An address with user information,
  // without a host, or with a space or control character comes back unchanged rather than as an
  // error.
  const std::pair<const char*, const char*> cases[] = {
      {"https://svc.test/authorize-workspace/wa_1", "https://svc.test/authorize-workspace/wa_1#codex"},
      {"https://svc.test/a?x=1#old", "https://svc.test/a?x=1#codex"},
      {"https://user@svc.test/a", "https://user@svc.test/a"},
      {"/authorize-workspace/wa_1", "/authorize-workspace/wa_1"},
      {"https://svc.test/a b\x01", "https://svc.test/a b\x01"},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(CodexWorkspaceAuthorizationURL(url), expected) << url;
}

TEST(LifecycleOnboardingDaemonTest, ArmsOnlyANormalisedRoot) {
  support::TempDir dir;
  // Built from null parts, the lifecycle has nothing it could start, so arming succeeds while the
  // daemon reports that it is not configured.
  auto lifecycle = std::make_shared<DaemonLifecycle>(nullptr, nullptr);
  std::shared_ptr<OnboardingDaemon> daemon = LifecycleOnboardingDaemon(lifecycle);
  std::string root = taskbinding::NormalizeRoot(dir.path()).value();
  OnboardingDaemon::RootArming armed = daemon->AuthorizeRoot(root);
  EXPECT_TRUE(armed.armed);
  EXPECT_EQ(armed.daemon.status, DaemonStatus::kNotConfigured);
  // A relative path is refused instead of being resolved against the current directory.
  EXPECT_FALSE(daemon->AuthorizeRoot("relative/path").armed);
  // A null lifecycle gives a null daemon, not an object that fails later.
  EXPECT_EQ(LifecycleOnboardingDaemon(nullptr), nullptr);
}

}  // namespace
}  // namespace mcpserver
