/*
 * Turns one tool call into one step of a device login and reports the daemon's state with it.
 * Handle asks flow_ what the call may do: a finished answer goes straight back, a begin ticket
 * leads to Begin, and other tickets lead to Poll and, once approved, to Complete. Tickets are
 * moved along this path and handed back to flow_ through Start, Keep, KeepPending or Finish, which
 * decides what later calls find. A completed login marks its answer with start_daemon, and
 * WaitForDaemon acts on that mark before the answer is turned into JSON and a card.
 */
#include "mcpserver/onboarding/login.h"

#include <array>
#include <utility>

#include "apiclient/errors.h"
#include "jsonio/object_reader.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/record_fields.h"
#include "mcpserver/tool_catalog.h"

namespace mcpserver {
namespace {

constexpr std::string_view kCacheKind = "login";
constexpr std::string_view kElicitationKind = "morvane-login";
constexpr std::string_view kElicitationMessage = "请完成第 1 步：设备登录";
constexpr std::string_view kCardTitle = "第 1 步：设备登录";

constexpr std::string_view kProgressWaiting = "正在等待网页登录确认";
constexpr std::string_view kProgressConfirmed = "网页登录已确认";
constexpr std::string_view kProgressChecking = "正在检查项目授权";

// The service's codes of a finished device authorization; anything else is "server_unavailable".
constexpr std::array<WordRow, 5> kLoginErrors{{
    {"authorization_denied", "authorization_denied"},
    {"authorization_expired", "authorization_expired"},
    {"authorization_replaced", "authorization_replaced"},
    {"authorization_unavailable", "authorization_unavailable"},
    {"invalid_device_secret", "authorization_unavailable"},
}};

// Statuses without a row here get kCardSummaryOther, so "authorization_expired" and
// "server_unavailable" both read as a login not yet completed.
constexpr std::array<WordRow, 3> kCardSummaries{{
    {"authenticated", "第 1 步：设备登录已完成。下一步还有一次不同的授权：第 2 步：授权当前项目。"},
    {"challenge_stale", "这张登录卡片已过期。需要时请重新开始第 1 步：设备登录。"},
    {"authorization_denied", "你已拒绝第 1 步：设备登录。"},
}};
constexpr std::string_view kCardSummaryOther = "第 1 步：设备登录尚未完成。";

// Chooses the next action for an authorization that has ended. A denial is the user's choice and
// stops the agent; "authorization_expired", for instance, leads to "begin_login". Poll deals with
// "server_unavailable" before it calls this.
std::string_view LoginTerminalAction(std::string_view status) {
  return status == "authorization_denied" ? "stop_for_user_decision" : "begin_login";
}

std::string AgentType(std::optional<credentialstore::Host> host) {
  if (!host) return "generic";
  return std::string(credentialstore::ToString(*host));
}

// Leaves `authenticated` and `start_daemon` false. The constructor also hands this function to
// flow_ as its way of building answers, so the signature has to suit both uses.
BeginLoginOutput Answer(std::string_view status, std::string_view next_action) {
  BeginLoginOutput out;
  out.status = std::string(status);
  out.next_action = std::string(next_action);
  return out;
}

// The answer of a store that failed with `error`: the store's failure with its cause named, and a
// retry unless no retry mends it.
BeginLoginOutput StoreUnavailable(const base::Error& error) {
  CredentialFailure failure = StoreFailure(error, "retry_login");
  BeginLoginOutput out = Answer(failure.status, failure.next_action);
  out.failure_code = std::string(failure.store_failure_code());
  return out;
}

// Used both for a credential that was already stored and for a login just completed; only Complete
// sets start_daemon on top of it.
BeginLoginOutput AuthenticatedLoginResult() {
  BeginLoginOutput out = Answer("authenticated", "refresh_bootstrap_status");
  out.authenticated = true;
  return out;
}

}  // namespace

mcp::Schema LoginToolInput::Schema() {
  return mcp::Schema::Object()
      .OptionalProperty("challenge_id",
                        mcp::Schema::String().Description(
                            "Optional opaque local challenge ID in the ch_ format. The model always omits it. Only the "
                            "Morvane card replays the exact value it received in _meta.morvane.challenge_id."))
      .OptionalProperty(
          "resume_after_wait_limit",
          mcp::Schema::Boolean().Description(
              "DudoRazed only. True only after the same active browser challenge exhausted its bounded automatic wait "
              "budget and the user explicitly asked to check again. A non-DudoRazed profile returns challenge_stale."));
}

// Undeclared keys are refused. An absent key leaves the member's default, an empty ID or false,
// which BeginOrPoll takes as not given.
base::Result<LoginToolInput> LoginToolInput::FromJson(const mcp::Json& json) {
  LoginToolInput input;
  jsonio::ObjectReader reader(json, jsonio::UndeclaredKeys::kRefuse);
  reader.String("challenge_id", input.challenge_id).Bool("resume_after_wait_limit", input.resume_after_wait_limit);
  RETURN_IF_ERROR(reader.Finish());
  return input;
}

mcp::Schema BeginLoginOutput::Schema() {
  auto text = [](std::string_view description) { return mcp::Schema::String().Description(description); };
  return mcp::Schema::Object()
      .Property("schema_version", text("Morvane login result schema."))
      .Property("status", text("Stable login status."))
      .OptionalProperty("failure_code", text(kFailureCodeDescription))
      .Property("authenticated",
                mcp::Schema::Boolean().Description("True only after Credential Manager persistence succeeds."))
      .OptionalProperty("verification_url",
                        text("Same-origin public browser URL. It never contains the device secret."))
      .OptionalProperty("expires_at", text("Authorization expiration time."))
      .Property("next_action", text("The single next onboarding action."))
      .Property("daemon", DaemonRuntimeStatus::Schema().Description(
                              "Local loopback daemon lifecycle status after this login step."));
}

mcp::Json BeginLoginOutput::ToJson() const {
  mcp::Json out = mcp::MakeObject({{"schema_version", mcp::Str(kLoginSchemaVersion)}, {"status", mcp::Str(status)}});
  SetText(out, "failure_code", failure_code, true);
  out.Set("authenticated", mcp::Json::Bool(authenticated));
  if (!verification_url.empty()) out.Set("verification_url", mcp::Str(verification_url));
  if (!expires_at.empty()) out.Set("expires_at", mcp::Str(expires_at));
  out.Set("next_action", mcp::Str(next_action));
  out.Set("daemon", daemon.ToJson());
  return out;
}

// Reads `owner` and `challenge_id`, which ToJson leaves out, so the card needs the output object
// itself and cannot be built from its JSON.
mcp::ToolResult LoginCardResult(const BeginLoginOutput& output) {
  return ChallengeCallToolResult(ChallengeCard{std::string(kBeginLoginToolName), output.verification_url,
                                               std::string(kCardTitle),
                                               std::string(LookupWord(kCardSummaries, output.status, kCardSummaryOther)),
                                               output.owner, output.challenge_id});
}

// One ID is remembered: refusing B after A makes WasRefused(A) false again.
void InstallationRefusals::Refused(const uuid::UUID& installation_id) {
  std::lock_guard lock(mu_);
  refused_ = installation_id;
}

// Before the first refusal the optional is empty and equals no ID, so the result is false.
bool InstallationRefusals::WasRefused(const uuid::UUID& installation_id) const {
  std::lock_guard lock(mu_);
  return refused_ == installation_id;
}

// A null result is a normal outcome: AddLoginTools then registers nothing and still reports
// success.
std::shared_ptr<LoginCoordinator> LoginCoordinator::New(const Config& config, std::shared_ptr<OnboardingDaemon> daemon,
                                                        OnboardingEnvironment environment,
                                                        std::shared_ptr<const InstallationRefusals> refusals) {
  if (!config.credential_store) return nullptr;
  base::Result<apiclient::Client> client =
      apiclient::Client::New(config.server_url, config.http_client.value_or(apiclient::HTTPClient{}));
  if (!client.ok()) return nullptr;
  return std::make_shared<LoginCoordinator>(std::move(client).value(), config.credential_store,
                                            apiclient::DeviceNameOrDefault(config.device_name), config.host,
                                            std::move(daemon), environment, std::move(refusals));
}

// The clock and the random source are dereferenced here, so neither may be null. Without a host,
// the agent type is "generic" and dudorazed_ is false, because an empty optional equals no host.
LoginCoordinator::LoginCoordinator(apiclient::Client client, std::shared_ptr<credentialstore::Store> store,
                                   std::string device_name, std::optional<credentialstore::Host> host,
                                   std::shared_ptr<OnboardingDaemon> daemon, OnboardingEnvironment environment,
                                   std::shared_ptr<const InstallationRefusals> refusals)
    : client_(std::move(client)),
      store_(std::move(store)),
      device_name_(std::move(device_name)),
      agent_type_(AgentType(host)),
      dudorazed_(host == credentialstore::Host::kDudorazed),
      daemon_(std::move(daemon)),
      environment_(environment),
      refusals_(std::move(refusals)),
      flow_(std::string(kCacheKind), /*drop_expired=*/false, *environment.clock, *environment.random, Answer) {}

BeginLoginOutput LoginCoordinator::Handle(const base::Context& ctx, mcp::ToolCall* call, const LoginToolInput& input) {
  AuthorizationProgress progress(call);
  // Zero means this call began no challenge, so the presentation step below relies on real
  // generations being nonzero.
  std::uint64_t begun = 0;
  BeginLoginOutput answer = BeginOrPoll(ctx, progress, input, begun);
  WaitForDaemon(ctx, answer);
  if (begun != 0) {
    // Under DudoRazed no elicitation is sent from here; flow_ supplies the answer that tells the
    // agent to open the login there.
    if (dudorazed_) {
      answer = flow_.PresentToDudoRazed(begun, "open_login_in_dudorazed");
    } else {
      UrlPresentation shown = PresentURL(ctx, call, answer.verification_url, kElicitationKind, kElicitationMessage);
      // The user's reaction to the elicitation decides the next step, which may poll and complete
      // the login within this same call. That is why the daemon is waited for a second time: the
      // first wait ran before this login could finish.
      answer = Act(ctx, progress, flow_.Presented(begun, shown.accepted()));
      WaitForDaemon(ctx, answer);
    }
  }
  // Read afresh on every path, because WaitForDaemon leaves unauthenticated answers alone. It also
  // replaces the status written there, so what lasts from WaitForDaemon is the start and the wait.
  answer.daemon = CurrentDaemonStatus();
  return answer;
}

BeginLoginOutput LoginCoordinator::BeginOrPoll(const base::Context& ctx, const AuthorizationProgress& progress,
                                               const LoginToolInput& input, std::uint64_t& begun) {
  if (input.resume_after_wait_limit) {
    // Resuming is a request of its own: combined with a challenge ID, or made outside DudoRazed,
    // it is answered as stale without polling.
    if (!input.challenge_id.empty() || !dudorazed_) return flow_.Stale();
    return Act(ctx, progress, flow_.Wait(/*resume=*/true));
  }
  if (!input.challenge_id.empty()) return Act(ctx, progress, flow_.Replay(input.challenge_id));
  // There is one device login at a time, whichever call began it.
  Flow::Step step = flow_.Continue([](const apiclient::DeviceAuthorization&) { return true; });
  // A begin ticket has no authorization to poll yet, so it must not reach Poll, which reads the
  // ticket's grant.
  if (step.ticket && step.ticket->kind() == Flow::Ticket::Kind::kBegin) return Begin(ctx, std::move(*step.ticket), begun);
  return Act(ctx, progress, std::move(step));
}

BeginLoginOutput LoginCoordinator::Act(const base::Context& ctx, const AuthorizationProgress& progress, Flow::Step step) {
  // A step carries either an answer or a ticket. Without an answer the ticket is dereferenced
  // unchecked.
  if (step.answer) return std::move(*step.answer);
  return Poll(ctx, progress, std::move(*step.ticket));
}

BeginLoginOutput LoginCoordinator::Begin(const base::Context& ctx, Flow::Ticket ticket, std::uint64_t& begun) {
  base::Result<credentialstore::Installation> stored = credentialstore::LoadInstallationForCurrentDevice(ctx, *store_);
  // An installation the service has refused is no better than an invalid record: it is replaced.
  bool refused = stored.ok() && refusals_ != nullptr && refusals_->WasRefused(stored->installation_id);
  // A stored installation that was not refused ends the call here, without asking the service or
  // beginning a challenge.
  if (stored.ok() && !refused) return AuthenticatedLoginResult();
  // `refused` has to be tested first: when it is true, `stored` holds a value and there is no
  // error to ask for. A missing installation passes both branches and goes on; other load failures
  // end the call.
  if (refused || stored.error().Is(credentialstore::kErrInvalid)) {
    base::Status deleted = store_->DeleteInstallation(ctx);
    // An installation that is already gone counts as deleted.
    if (!deleted.ok() && !deleted.error().Is(credentialstore::kErrNotFound)) return StoreUnavailable(deleted.error());
  } else if (!stored.error().Is(credentialstore::kErrNotFound)) {
    return StoreUnavailable(stored.error());
  }
  base::Result<uuid::UUID> device = store_->DeviceID(ctx);
  if (!device.ok()) return StoreUnavailable(device.error());
  base::Result<apiclient::DeviceAuthorization> authorization =
      client_.BeginDeviceAuthorization(ctx, apiclient::BeginDeviceInput{*device, device_name_, agent_type_});
  if (!authorization.ok()) return Answer("server_unavailable", "retry_login");
  base::Result<std::chrono::system_clock::time_point> expires_at = authorization->expires_at.ToSystem();
  if (!expires_at.ok()) return Answer("server_unavailable", "retry_login");
  // Set only after the service has issued a usable authorization, so a failed begin leaves it 0
  // and Handle presents no URL. It must be read before the ticket is moved into Start.
  begun = ticket.generation();
  // The texts are taken out first because the authorization itself is moved into Issued below.
  std::string url = authorization->verification_url;
  std::string expires = authorization->expires_at.Format();
  return flow_.Start(std::move(ticket), Flow::Issued{std::move(authorization).value(), std::move(url), std::move(expires), *expires_at},
                     "");
}

BeginLoginOutput LoginCoordinator::Poll(const base::Context& ctx, const AuthorizationProgress& progress,
                                        Flow::Ticket ticket) {
  progress.Report(kProgressWaiting, 1);
  // This reference points into the ticket, so the ticket may be moved only after polling has
  // ended.
  const apiclient::DeviceAuthorization& grant = ticket.grant();
  base::Result<apiclient::Installation> polled = PollWithinWindow(
      *environment_.clock, ctx, ticket.expires_at(), grant.poll_interval, [&](const base::Context& poll_ctx) {
        return client_.PollDeviceAuthorization(poll_ctx, grant.public_id, grant.device_secret);
      });
  if (polled.ok()) return Complete(ctx, progress, std::move(ticket), *polled);
  const base::Error& error = polled.error();
  // A cancelled or timed-out call says nothing about the authorization, so ctx is checked before
  // the error is classified and the challenge stays pending for the next call.
  if (PollAgain(error) || ctx.Done()) return flow_.KeepPending(std::move(ticket));
  std::string_view status = StableAuthorizationError(error, kLoginErrors);
  // An unrecognised failure keeps the authorization for a retry, while the listed codes end it.
  // For example, "invalid_device_secret" becomes "authorization_unavailable", finishes the flow
  // and advises "begin_login".
  if (status == "server_unavailable") return flow_.Keep(std::move(ticket), "server_unavailable", "retry_login");
  return flow_.Finish(std::move(ticket), Answer(status, LoginTerminalAction(status)));
}

// The installation is stored before the flow ends, so until then another call finds the
// authorization still pending rather than ended.
BeginLoginOutput LoginCoordinator::Complete(const base::Context& ctx, const AuthorizationProgress& progress,
                                            Flow::Ticket ticket, const apiclient::Installation& installation) {
  // The approval stays for the next call, which may find the store usable again.
  auto keep_for_store = [&](const base::Error& error) {
    BeginLoginOutput unavailable = StoreUnavailable(error);
    BeginLoginOutput kept = flow_.Keep(std::move(ticket), unavailable.status, unavailable.next_action);
    kept.failure_code = unavailable.failure_code;
    return kept;
  };
  base::Result<uuid::UUID> device = store_->DeviceID(ctx);
  if (!device.ok()) return keep_for_store(device.error());
  // The device ID comes from the local store; the installation, user and credential come from the
  // service's approval.
  base::Status saved = store_->SaveInstallation(
      ctx, credentialstore::Installation{*device, installation.installation_id, installation.user_id,
                                         installation.credential});
  if (!saved.ok()) return keep_for_store(saved.error());
  progress.Report(kProgressConfirmed, 2);
  // The final answer a replay gives does not start the daemon again; this call's does.
  BeginLoginOutput answer = flow_.Finish(std::move(ticket), AuthenticatedLoginResult());
  answer.start_daemon = true;
  progress.Report(kProgressChecking, 3);
  return answer;
}

// Acts only on authenticated answers. A credential that was stored earlier just reads the daemon's
// status; a login completed by this call announces the credential, which may start the daemon.
void LoginCoordinator::WaitForDaemon(const base::Context& ctx, BeginLoginOutput& answer) {
  if (!answer.authenticated) return;
  if (!daemon_) {
    answer.daemon = DaemonRuntimeStatus{};
    return;
  }
  if (!answer.start_daemon) {
    answer.daemon = daemon_->Status();
    return;
  }
  DaemonRuntimeStatus status = daemon_->CredentialAvailable();
  // Only a starting daemon is waited for, within kAuthorizationDaemonWait; other states are
  // reported at once. A daemon that does not come up leaves the login authenticated.
  if (status.status == DaemonStatus::kStarting) status = daemon_->WaitUntilSettled(ctx, kAuthorizationDaemonWait);
  answer.daemon = status;
}

DaemonRuntimeStatus LoginCoordinator::CurrentDaemonStatus() const {
  return daemon_ ? daemon_->Status() : DaemonRuntimeStatus{};
}

base::Status AddLoginTools(mcp::Server& server, std::shared_ptr<LoginCoordinator> coordinator, OptionalHost host) {
  const ToolRow* row = FindToolRow(kBeginLoginToolName);
  std::optional<ToolDefinition> definition = row != nullptr ? ToolDefinitionFor(*row, host) : std::nullopt;
  // No coordinator, no catalog row or no definition for this host means the tool is left out,
  // which is not an error.
  if (!coordinator || !definition) return base::Ok();
  return AddHostTool<LoginToolInput, BeginLoginOutput>(
      server, *definition, host,
      [coordinator](const base::Context& ctx, mcp::ToolCall& call,
                    const LoginToolInput& input) -> base::Result<HostToolReply<BeginLoginOutput>> {
        BeginLoginOutput output = coordinator->Handle(ctx, &call, input);
        // The card is built before `output` is moved from: initializers in braces are evaluated
        // left to right. Swapping the two members would leave the card reading moved-from strings.
        return HostToolReply<BeginLoginOutput>{LoginCardResult(output), std::move(output)};
      });
}

}  // namespace mcpserver
