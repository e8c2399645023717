// The device login over the wire against the fake service: who presents the URL, which calls
// poll, the final answers and their replay, and what the answers never carry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apiclient/transport.h"
#include "credentialstore/errors.h"
#include "credentialstore/failing_store.h"
#include "fakeservice/faults.h"
#include "support/stepping_clock.h"
#include "mcpserver/live_server.h"
#include "mcpserver/onboarding/challenge.h"
#include "mcpserver/onboarding/login.h"
#include "mcpserver/server.h"
#include "onboarding_fixture.h"

namespace mcpserver {
namespace {

using credentialstore::Host;
using testing::CardMeta;
using testing::ClientOptions;
using testing::Member;
using testing::Output;
using testing::TestClient;
using testing::Text;

// Compared for equality with paths in the fake's request log, and matched as a URL suffix by
// StallingPolls, so it has to stay the bare path without origin or query.
constexpr const char* kPoll = "/api/device/token";

// Adds the login coordinator to the onboarding fixture. The fake, daemon, store and stepping clock
// live for the whole test, while Start replaces the coordinator, server and client. A test that
// calls Start in a loop therefore sees request logs and daemon counters add up across rows unless
// it clears them or compares against an earlier count.
class LoginTest : public testing::OnboardingTest {
 protected:
  // Builds a coordinator from the fixture's current store_ and daemon_, then a server offering the
  // login tools, and connects a client to it. Replace store_ before calling this, since the config
  // takes it here. The returned reference dies with the next Start, because Connect resets client_
  // first.
  TestClient& Start(Host host, ClientOptions options = {}, std::optional<OnboardingEnvironment> environment = {},
                    std::shared_ptr<const apiclient::Transport> transport = nullptr) {
    Config config;
    config.host = host;
    config.server_url = fake_.origin();
    config.http_client = Http();
    // Swaps the transport alone, so the client's time-out from Http() still applies to a
    // substituted transport.
    if (transport != nullptr) config.http_client->transport = std::move(transport);
    config.credential_store = store_;
    config.device_name = "Codex Desktop on Windows";
    coordinator_ = LoginCoordinator::New(config, daemon_, environment.value_or(Environment()));
    return Connect(
        [&](mcp::Server& server) {
          // ASSERT leaves the enclosing function with a plain return, so it compiles here because
          // the lambda returns void. A failure is recorded, but Connect still goes on to create
          // the client.
          ASSERT_TRUE(AddOnboardingAppResource(server).ok());
          ASSERT_TRUE(AddLoginTools(server, coordinator_, host).ok());
        },
        options);
  }

  // This overload hides the base class's three-argument one, hence the qualified call. It supplies
  // the device approval and the device poll route, from whose last logged request the base reads
  // the public id to approve.
  void ApproveOnWait(int n) {
    testing::OnboardingTest::ApproveOnWait(n, [this](const std::string& id) { fake_.ApproveDevice(id); }, kPoll);
  }

  std::shared_ptr<LoginCoordinator> coordinator_;
};

TEST_F(LoginTest, AcceptedElicitationPollsUntilApprovedAndStoresTheInstallation) {
  TestClient& client = Start(Host::kCodex);
  // Poll 1 is pending, wait 1 passes, poll 2 is pending, wait 2 approves the grant and poll 3
  // finds it approved: the three polls expected below.
  ApproveOnWait(2);
  jsonio::Value result = client.Call("artifact_begin_login", "{}");
  jsonio::Value out = Output(result);

  EXPECT_EQ(Member(out, "status"), "authenticated");
  EXPECT_EQ(Member(out, "authenticated"), "true");
  EXPECT_EQ(Member(out, "next_action"), "refresh_bootstrap_status");
  EXPECT_EQ(Member(out, "schema_version"), "morvane.login/v2");
  EXPECT_EQ(Member(CardMeta(result), "presentation_owner"), "terminal");
  EXPECT_EQ(RequestsTo(kPoll).size(), 3u);

  auto begin = RequestsTo("/api/device/authorizations");
  ASSERT_EQ(begin.size(), 1u);
  auto sent = nlohmann::json::parse(begin[0].body);
  EXPECT_EQ(sent["agent_type"], "codex");
  EXPECT_EQ(sent["device_name"], "Codex Desktop on Windows");

  auto stored = credentialstore::LoadInstallationForCurrentDevice(ctx_, *store_);
  ASSERT_TRUE(stored.ok());
  // The installation has to be bound to the same device id that was announced when the
  // authorization began.
  EXPECT_EQ(stored->device_id.String(), sent["device_id"]);

  // The daemon was asked to start once and waited for, at most 8 s.
  EXPECT_EQ(daemon_->credential_calls, 1);
  EXPECT_EQ(daemon_->last_settle_timeout, std::chrono::seconds(8));
  // The recording daemon starts out requiring authentication. CredentialAvailable moves it to
  // starting and WaitUntilSettled then moves it to its `settled` value, ready, so this answer
  // requires both calls in that order.
  EXPECT_EQ(Member(out, "daemon"), R"({"status":"ready","ready":true})");

  // The texts say: waiting for the web login to be confirmed, web login confirmed, checking
  // project authorization. The waiting step is reported once although three polls were made.
  // LastProgress keeps just the notifications carrying this call's token.
  EXPECT_EQ(client.LastProgress(),
            (std::vector<std::string>{"1/3 正在等待网页登录确认", "2/3 网页登录已确认", "3/3 正在检查项目授权"}));

  auto elicitations = client.Elicitations();
  ASSERT_EQ(elicitations.size(), 1u);
  const jsonio::Value& asked = elicitations[0];
  std::string url = Member(asked, "url");
  // The last path segment of the activation URL is the public id that the polls send, so the page
  // the person opens and the grant being polled are the same one.
  EXPECT_EQ(url, fake_.origin() + "/activate/" + LastPolledID(kPoll));
  EXPECT_EQ(Member(asked, "mode"), "url");
  EXPECT_EQ(Member(asked, "message"), "请完成第 1 步：设备登录");
  EXPECT_EQ(Member(asked, "elicitationId"), ElicitationID("morvane-login", url));
  // The id is the given prefix, a hyphen and 16 more characters: 14 + 16 = 30 here.
  EXPECT_EQ(Member(asked, "elicitationId").size(), std::string("morvane-login-").size() + 16);

  // Neither the device secret nor the credential appear anywhere in the answer.
  std::string device_secret = nlohmann::json::parse(RequestsTo(kPoll).back().body)["device_secret"];
  std::string answer = Text(result);
  // Searching for an empty string finds it at position 0, so a secret that came back empty from
  // the logged poll would fail this check instead of passing it unnoticed.
  EXPECT_EQ(answer.find(device_secret), std::string::npos);
  EXPECT_EQ(answer.find(stored->credential), std::string::npos);
}

TEST_F(LoginTest, WithoutAcceptedElicitationTheCardOwnsTheChallenge) {
  // The options are whether URL elicitation is declared and the action answered. In the last row
  // "accept" has no effect, because a client that declares no support is not asked, as the
  // elicitation count below confirms.
  const std::pair<const char*, ClientOptions> clients[] = {
      {"declined", {true, "decline"}}, {"cancelled", {true, "cancel"}}, {"no url elicitation", {false, "accept"}}};
  for (const auto& [name, options] : clients) {
    SCOPED_TRACE(name);
    // The fake outlives the rows, so its log is emptied to judge a row by its own requests.
    fake_.ClearRequests();
    TestClient& client = Start(Host::kCodex, options);
    jsonio::Value result = client.Call("artifact_begin_login", "{}");
    jsonio::Value out = Output(result);
    EXPECT_EQ(Member(out, "status"), "browser_confirmation_required");
    EXPECT_EQ(Member(out, "next_action"), "continue_in_card");
    EXPECT_EQ(Member(out, "authenticated"), "false");
    jsonio::Value card = CardMeta(result);
    EXPECT_EQ(Member(card, "presentation_owner"), "card_fallback");
    // The card has to open the same address the structured output names, since here the card takes
    // the place of the elicitation.
    EXPECT_EQ(Member(card, "url"), Member(out, "verification_url"));
    EXPECT_EQ(Member(card, "origin"), fake_.origin());
    EXPECT_TRUE(ValidChallengeID(Member(card, "challenge_id")));
    EXPECT_TRUE(RequestsTo(kPoll).empty());
    EXPECT_EQ(client.Elicitations().size(), options.declares_url_elicitation ? 1u : 0u);
  }
}

// Follows one challenge through its life: presented, polled by the card, approved, replayed from
// the kept answer, and lapsed. The steps build on each other's state, so their order matters.
TEST_F(LoginTest, OnlyCardReplaysPollAndTheFinalAnswerReplaysUntilItLapses) {
  TestClient& client = Start(Host::kCodex, {true, "decline"});
  jsonio::Value first = client.Call("artifact_begin_login", "{}");
  std::string challenge = Member(CardMeta(first), "challenge_id");
  std::string replay = R"({"challenge_id":")" + challenge + R"("})";

  // A call without the challenge id does not count as the card's check: while the card owns the
  // challenge it repeats the state without contacting the poll route.
  jsonio::Value again = Output(client.Call("artifact_begin_login", "{}"));
  EXPECT_EQ(Member(again, "next_action"), "continue_in_card");
  EXPECT_TRUE(RequestsTo(kPoll).empty());

  // One window, then still pending.
  jsonio::Value pending = Output(client.Call("artifact_begin_login", replay));
  EXPECT_EQ(Member(pending, "status"), "authorization_pending");
  EXPECT_EQ(Member(pending, "next_action"), "continue_in_card");
  EXPECT_EQ(RequestsTo(kPoll).size(), testing::kPollsPerWindow);

  // The window's first poll is still pending; the approval lands in the wait after it, so the
  // second poll completes the login.
  ApproveOnWait(1);
  jsonio::Value done = client.Call("artifact_begin_login", replay);
  EXPECT_EQ(Member(Output(done), "status"), "authenticated");
  EXPECT_EQ(daemon_->credential_calls, 1);

  // Taken after the login completes, so the equality below shows that the replay is answered from
  // the kept result and not by another poll.
  std::size_t polls = RequestsTo(kPoll).size();
  jsonio::Value replayed = client.Call("artifact_begin_login", replay);
  EXPECT_EQ(Member(Output(replayed), "status"), "authenticated");
  EXPECT_EQ(Member(Output(replayed), "authenticated"), "true");
  EXPECT_EQ(Member(CardMeta(replayed), "challenge_id"), challenge);
  EXPECT_EQ(RequestsTo(kPoll).size(), polls);
  EXPECT_EQ(daemon_->credential_calls, 1) << "a replay never starts the daemon again";

  clock_.Advance(std::chrono::minutes(21));  // past the 10 min grant plus 10 min
  // An installation is stored by now, yet a call that names a lapsed challenge is judged by that
  // challenge and does not answer "authenticated".
  EXPECT_EQ(Member(Output(client.Call("artifact_begin_login", replay)), "status"), "challenge_stale");
}

// This host gets plain JSON text with an `action`, without card metadata or structured output, and
// no elicitation. With no card to replay a challenge, repeated calls with empty arguments do the
// polling.
TEST_F(LoginTest, DudoRazedPollsThreeTimesThenWaitsForThePerson) {
  TestClient& client = Start(Host::kDudorazed);
  jsonio::Value first = client.Call("artifact_begin_login", "{}");
  EXPECT_EQ(first.Find("_meta"), nullptr);
  EXPECT_EQ(first.Find("structuredContent"), nullptr);
  EXPECT_EQ(Member(Output(first), "action"), "open_login_in_dudorazed");
  EXPECT_TRUE(client.Elicitations().empty());
  EXPECT_TRUE(RequestsTo(kPoll).empty());

  // The third window without a confirmation changes the action from waiting on to awaiting the
  // person; the status stays pending throughout.
  const char* expected[] = {"wait_for_browser_confirmation", "wait_for_browser_confirmation",
                            "await_dudorazed_browser_confirmation"};
  for (int call = 0; call < 3; ++call) {
    jsonio::Value out = Output(client.Call("artifact_begin_login", "{}"));
    EXPECT_EQ(Member(out, "status"), "authorization_pending");
    EXPECT_EQ(Member(out, "action"), expected[call]) << call;
    // A call runs one full window of 5 polls, so the running totals are 5, 10 and 15.
    EXPECT_EQ(RequestsTo(kPoll).size(), testing::kPollsPerWindow * (call + 1));
  }
  // The first call presented the URL and the next three used up the windows. From here a plain
  // call repeats the last answer, so the total stays at 15.
  jsonio::Value fifth = Output(client.Call("artifact_begin_login", "{}"));
  EXPECT_EQ(Member(fifth, "action"), "await_dudorazed_browser_confirmation");
  EXPECT_EQ(RequestsTo(kPoll).size(), 3 * testing::kPollsPerWindow) << "the fifth call does not contact the service";

  ApproveOnWait(1);
  // The explicit resume flag opens another window after the limit; its first poll is pending and
  // its second sees the approval.
  jsonio::Value resumed = Output(client.Call("artifact_begin_login", R"({"resume_after_wait_limit":true})"));
  EXPECT_EQ(Member(resumed, "status"), "authenticated");
}

TEST_F(LoginTest, StoredInstallationAnswersAtOnceAndAnInvalidOneIsReplaced) {
  TestClient& client = Start(Host::kCodex, {true, "decline"});
  // The record is built with the store's own device id, so that it counts as belonging to this
  // device.
  auto device = store_->DeviceID(ctx_).value();
  auto installation = fake_.AddInstallation();
  credentialstore::Installation stored{device, uuid::Parse(installation.installation_id).value(),
                                       uuid::Parse(installation.user_id).value(), installation.credential};
  ASSERT_TRUE(store_->SaveInstallation(ctx_, stored).ok());
  jsonio::Value out = Output(client.Call("artifact_begin_login", "{}"));
  EXPECT_EQ(Member(out, "status"), "authenticated");
  // AddInstallation works on the fake directly and leaves no logged request, so an empty log shows
  // that the stored login was accepted without asking the service.
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(daemon_->credential_calls, 0);

  // Written through the backend, beneath the store, to leave a record that cannot be read as an
  // installation. The key has to match the Codex profile that SetUp opened the store with.
  ASSERT_TRUE(backend_->Write("Morvane/hosts/codex/installation", "not a record").ok());
  out = Output(client.Call("artifact_begin_login", "{}"));
  EXPECT_EQ(Member(out, "status"), "browser_confirmation_required");
  EXPECT_EQ(RequestsTo("/api/device/authorizations").size(), 1u);
  auto after = store_->LoadInstallation(ctx_);
  ASSERT_FALSE(after.ok());
  // "Not found" rather than an invalid record: the unreadable entry was removed when the new login
  // began, before any approval.
  EXPECT_TRUE(after.error().Is(credentialstore::kErrNotFound));
}

// A store the agent cannot mend by asking again (the Secret Service keeping the login out of this
// process's reach, or its keyring locked) stops the agent instead of offering a retry; any other
// failing store is still retried.
TEST_F(LoginTest, AStoreNoRetryMendsStopsTheAgent) {
  using credentialstore::testing::FailingStore;
  struct Row {
    const char* name;
    base::Error error;
    std::string next_action;
  };
  // All rows share the same status; what differs is the next action. It depends on the cause
  // joined to the general "unavailable" error, so a test of the general error alone could not tell
  // a locked keyring from a passing failure.
  const Row rows[] = {
      {"no bus to the Secret Service",
       base::Error::Join(credentialstore::kErrStoreUnavailable, base::Error(credentialstore::kErrStoreUnreachable)),
       "stop_terminal"},
      {"keyring locked",
       base::Error::Join(credentialstore::kErrStoreUnavailable, base::Error(credentialstore::kErrStoreLocked)),
       "stop_terminal"},
      {"a store that failed once", base::Error::New("dbus timeout"), "retry_login"},
  };
  for (const Row& row : rows) {
    // Set before Start, which hands store_ to the new coordinator.
    store_ = std::make_shared<FailingStore>(row.error);
    TestClient& client = Start(Host::kCodex, {true, "decline"});
    jsonio::Value out = Output(client.Call("artifact_begin_login", "{}"));
    EXPECT_EQ(Member(out, "status"), "credential_store_unavailable") << row.name;
    EXPECT_EQ(Member(out, "next_action"), row.next_action) << row.name;
  }
  // The log is not cleared between rows, so this covers all three: a failing store ends the call
  // before an authorization is requested.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(LoginTest, ServiceAnswersWhilePolling) {
  struct Case {
    int http_status;
    const char* code;
    const char* status;
    const char* next_action;
    // Whether the answer ends the flow. It decides both who owns the presentation and whether the
    // next plain call requests a new authorization.
    bool final_answer;
  };
  // The service's error code decides the outcome, not the HTTP status: both 403 rows carry the
  // same status, but "authorization_denied" is final while "access_denied" leaves the login open
  // for a retry.
  const Case cases[] = {
      {403, "authorization_denied", "authorization_denied", "stop_for_user_decision", true},
      {410, "authorization_expired", "authorization_expired", "begin_login", true},
      {409, "authorization_replaced", "authorization_replaced", "begin_login", true},
      {401, "invalid_device_secret", "authorization_unavailable", "begin_login", true},
      {500, "internal_error", "server_unavailable", "retry_login", false},
      {403, "access_denied", "server_unavailable", "retry_login", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TestClient& client = Start(Host::kCodex, {true, "decline"});
    std::string challenge = Member(CardMeta(client.Call("artifact_begin_login", "{}")), "challenge_id");
    std::string replay = R"({"challenge_id":")" + challenge + R"("})";
    fake_.InjectFault("POST", kPoll, fakeservice::Fault::Status(c.http_status, c.code));
    jsonio::Value result = client.Call("artifact_begin_login", replay);
    jsonio::Value out = Output(result);
    EXPECT_EQ(Member(out, "status"), c.status);
    EXPECT_EQ(Member(out, "next_action"), c.next_action);
    EXPECT_EQ(Member(CardMeta(result), "presentation_owner"), c.final_answer ? "terminal" : "card_fallback");
    // A final answer ends the flow (a call without a challenge begins anew); otherwise the
    // authorization is kept.
    std::size_t begins = RequestsTo("/api/device/authorizations").size();
    (void)client.Call("artifact_begin_login", "{}");
    // Compared with a count taken just before, because the log grows across rows. A final answer
    // adds one authorization request, a retryable one adds none.
    EXPECT_EQ(RequestsTo("/api/device/authorizations").size(), begins + (c.final_answer ? 1 : 0));
  }
}

TEST_F(LoginTest, StaleChallengesAndResumeRequestsThatDoNotApply) {
  TestClient& client = Start(Host::kCodex, {true, "decline"});
  (void)client.Call("artifact_begin_login", "{}");
  // In turn: an id that is too short, one with the wrong prefix, one that was not issued here, and
  // a resume request although no wait limit was reached. A login is pending throughout, so the
  // refusals do not come from having no flow at all.
  for (const char* arguments : {R"({"challenge_id":"ch_short"})", R"({"challenge_id":"xx_AAAAAAAAAAAAAAAAAAAAAA"})",
                                R"({"challenge_id":"ch_AAAAAAAAAAAAAAAAAAAAAA"})", R"({"resume_after_wait_limit":true})"}) {
    jsonio::Value result = client.Call("artifact_begin_login", arguments);
    EXPECT_EQ(Member(Output(result), "status"), "challenge_stale") << arguments;
    EXPECT_EQ(Member(Output(result), "next_action"), "stop_for_fresh_user_intent");
    // Member gives "<absent>" for a missing member: a stale answer hands the card no challenge id
    // it could go on replaying.
    EXPECT_EQ(Member(CardMeta(result), "challenge_id"), "<absent>");
  }
  EXPECT_TRUE(RequestsTo(kPoll).empty());
}

// While one call waits inside its poll window, another call is answered at once and does not poll
// beside it; the first call still finishes the login.
TEST_F(LoginTest, ASecondCallIsNotHeldBehindAPollWindow) {
  // Unlike the fixture's stepping clock, this one keeps a sleeper waiting until Advance, which
  // holds the first call between two polls for as long as the test needs.
  support::HeldClock clock;
  TestClient& client = Start(Host::kCodex, {}, OnboardingEnvironment{&clock, &crypto::SystemRandom()});
  jsonio::Value first;
  std::jthread polling([&] { first = Output(client.Call("artifact_begin_login", "{}")); });
  // Also puts the two calls in order: by now the first has polled once and has taken its request
  // id from the client.
  ASSERT_TRUE(clock.WaitForSleepers()) << "the first call waits between two polls";

  // Time stands still until Advance below, so if this call queued behind the first one it would
  // not return.
  jsonio::Value second = Output(client.Call("artifact_begin_login", "{}"));
  EXPECT_EQ(Member(second, "status"), "authorization_pending");
  EXPECT_EQ(Member(second, "next_action"), "wait_for_browser_confirmation");
  EXPECT_EQ(RequestsTo(kPoll).size(), 1u) << "only the first call polls";

  fake_.ApproveDevice(LastPolledID(kPoll));
  // One poll interval, just enough to release the first call for its next poll. The approval comes
  // before it so that this poll finds the grant approved.
  clock.Advance(std::chrono::seconds(5));
  // `first` is written by the polling thread and may be read once that thread has been joined.
  polling.join();
  EXPECT_EQ(Member(first, "status"), "authenticated");
  EXPECT_EQ(RequestsTo("/api/device/authorizations").size(), 1u);
}

// A transport to the fake on which, once `stalled` is set, a device poll gets no answer: it waits
// until its context ends, as a service that does not answer makes it wait.
class StallingPolls final : public apiclient::Transport {
 public:
  explicit StallingPolls(std::shared_ptr<const apiclient::Transport> inner) : inner_(std::move(inner)) {}
  base::Result<apiclient::TransportResponse> Do(const base::Context& ctx,
                                                const apiclient::TransportRequest& request) const override {
    if (!stalled || !request.url.ends_with(kPoll)) return inner_->Do(ctx, request);
    // A stalled poll is counted here and not passed on, so it does not show up in the fake's
    // request log.
    ++stalled_polls;
    // A bound against hanging, not a timing.
    if (!ctx.WaitFor(std::chrono::seconds(30))) return base::Error::New("the poll was not cut off");
    // WaitFor returned true, so the context has ended and Err holds the reason to return.
    return *ctx.Err();
  }
  base::Result<apiclient::TransportResponse> Stream(const base::Context& ctx, const apiclient::TransportRequest& request,
                                                    apiclient::BodySink& sink) const override {
    return inner_->Stream(ctx, request, sink);
  }

  std::atomic<bool> stalled{false};
  // Mutable because Do is const.
  mutable std::atomic<int> stalled_polls{0};

 private:
  std::shared_ptr<const apiclient::Transport> inner_;
};

// One slow answer of the service cannot hold a card's check past the window, which the card's own
// time-out leaves room for: the poll is cut off at the window's end, which ends the window, and
// the check answers that the login is still pending.
TEST_F(LoginTest, ASlowServiceAnswerEndsWithTheWindow) {
  auto transport = std::make_shared<StallingPolls>(Http().transport);
  TestClient& client = Start(Host::kCodex, {true, "decline"}, {}, transport);
  std::string challenge = Member(CardMeta(client.Call("artifact_begin_login", "{}")), "challenge_id");
  // With the 20 s window, the first wait skips 20 - 5 - 0.2 = 14.8 s on top of its own 5 s. The
  // second poll thus starts at 19.8 s, with 200 ms of the window left, and it is the one that
  // stalls.
  clock_.OnWait([&](int count) {
    if (count != 1) return;
    clock_.Advance(kAuthorizationPollWindow - std::chrono::seconds(5) - std::chrono::milliseconds(200));
    transport->stalled = true;
  });
  jsonio::Value out = Output(client.Call("artifact_begin_login", R"({"challenge_id":")" + challenge + R"("})"));
  EXPECT_EQ(Member(out, "status"), "authorization_pending");
  EXPECT_EQ(Member(out, "next_action"), "continue_in_card");
  // The first poll reached the fake and the second was held in the transport, which is why the two
  // counters stand at one each.
  EXPECT_EQ(RequestsTo(kPoll).size(), 1u);
  EXPECT_EQ(transport->stalled_polls, 1);
}

// The readiness facts found the stored installation refused by the service (bootstrap then asks
// for a login): the login replaces it with a new one instead of answering "authenticated" from
// the refused record.
TEST_F(LoginTest, AnInstallationTheServiceRefusedIsReplaced) {
  // Uses a whole server from New instead of Start, because the refusal reaches the login through
  // the config's resolve_state.
  auto device = store_->DeviceID(ctx_).value();
  auto installation = fake_.AddInstallation();
  const uuid::UUID refused = uuid::Parse(installation.installation_id).value();
  ASSERT_TRUE(store_
                  ->SaveInstallation(ctx_, {device, refused, uuid::Parse(installation.user_id).value(),
                                            installation.credential})
                  .ok());
  Config config;
  config.host = Host::kDudorazed;
  config.server_url = fake_.origin();
  config.app_origin = "https://app.morvane.example.com";
  config.http_client = Http();
  config.credential_store = store_;
  // `defaults` is captured from the config before resolve_state is assigned, so it does not
  // contain this function. The state it returns names the same refused id on each call, even after
  // the login has stored a replacement.
  config.resolve_state = [refused, defaults = NormalizeConfig(config)](const base::Context&) {
    RuntimeState state = DefaultRuntimeState(defaults);
    state.authentication_error = base::Error(credentialstore::kErrInvalid);
    state.refused_installation = refused;
    return state;
  };
  std::unique_ptr<mcp::Server> server = New(config);
  support::LiveServer live(*server);
  live.Initialize();
  EXPECT_EQ(Member(Output(live.Call("artifact_bootstrap_status", "{}")), "action"), "login_required");

  jsonio::Value begun = Output(live.Call("artifact_begin_login", "{}"));
  EXPECT_EQ(Member(begun, "status"), "browser_confirmation_required");
  EXPECT_EQ(Member(begun, "action"), "open_login_in_dudorazed");
  EXPECT_EQ(RequestsTo("/api/device/authorizations").size(), 1u);
  auto after = store_->LoadInstallation(ctx_);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(credentialstore::kErrNotFound)) << "the refused record is gone";

  // The installation the new login stores is not the refused one, so it stands.
  std::string url = Member(begun, "verification_url");
  // Takes what follows the last slash of the activation URL, which is the grant's public id.
  fake_.ApproveDevice(url.substr(url.rfind('/') + 1));
  EXPECT_EQ(Member(Output(live.Call("artifact_begin_login", "{}")), "status"), "authenticated");
  auto replacement = store_->LoadInstallation(ctx_);
  ASSERT_TRUE(replacement.ok());
  EXPECT_NE(replacement->installation_id, refused);
  // resolve_state still reports the old id as refused. The answer shows that the refusal is
  // matched against the stored installation's id; otherwise the new record would be thrown away as
  // well.
  EXPECT_EQ(Member(Output(live.Call("artifact_begin_login", "{}")), "status"), "authenticated");
}

}  // namespace
}  // namespace mcpserver
