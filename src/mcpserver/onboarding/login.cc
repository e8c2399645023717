#include "mcpserver/onboarding/login.h"

#include <array>
#include <utility>

#include "apiclient/errors.h"
#include "jsonio/object_reader.h"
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

constexpr std::array<WordRow, 3> kCardSummaries{{
    {"authenticated", "第 1 步：设备登录已完成。下一步还有一次不同的授权：第 2 步：授权当前项目。"},
    {"challenge_stale", "这张登录卡片已过期。需要时请重新开始第 1 步：设备登录。"},
    {"authorization_denied", "你已拒绝第 1 步：设备登录。"},
}};
constexpr std::string_view kCardSummaryOther = "第 1 步：设备登录尚未完成。";

std::string_view LoginTerminalAction(std::string_view status) {
  return status == "authorization_denied" ? "stop_for_user_decision" : "begin_login";
}

std::string AgentType(std::optional<credentialstore::Host> host) {
  if (!host) return "generic";
  return std::string(credentialstore::ToString(*host));
}

std::string DeviceName(std::string_view configured) {
  std::size_t begin = configured.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return std::string(kDefaultDeviceName);
  std::size_t end = configured.find_last_not_of(" \t\r\n");
  return std::string(configured.substr(begin, end - begin + 1));
}

BeginLoginOutput Answer(std::string_view status, std::string_view next_action) {
  BeginLoginOutput out;
  out.status = std::string(status);
  out.next_action = std::string(next_action);
  return out;
}

BeginLoginOutput StaleLoginResult() {
  BeginLoginOutput out = Answer("challenge_stale", "stop_for_fresh_user_intent");
  out.owner = PresentationOwner::kTerminal;
  return out;
}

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
  mcp::Json out = mcp::MakeObject({{"schema_version", mcp::Str(kLoginSchemaVersion)},
                                   {"status", mcp::Str(status)},
                                   {"authenticated", mcp::Json::Bool(authenticated)}});
  if (!verification_url.empty()) out.Set("verification_url", mcp::Str(verification_url));
  if (!expires_at.empty()) out.Set("expires_at", mcp::Str(expires_at));
  out.Set("next_action", mcp::Str(next_action));
  out.Set("daemon", daemon.ToJson());
  return out;
}

mcp::ToolResult LoginCardResult(const BeginLoginOutput& output) {
  return ChallengeCallToolResult(ChallengeCard{std::string(kBeginLoginToolName), output.verification_url,
                                               std::string(kCardTitle),
                                               std::string(LookupWord(kCardSummaries, output.status, kCardSummaryOther)),
                                               output.owner, output.challenge_id});
}

std::shared_ptr<LoginCoordinator> LoginCoordinator::New(const Config& config, std::shared_ptr<OnboardingDaemon> daemon,
                                                        OnboardingEnvironment environment) {
  if (!config.credential_store) return nullptr;
  base::Result<apiclient::Client> client =
      apiclient::Client::New(config.server_url, config.http_client.value_or(apiclient::HTTPClient{}));
  if (!client.ok()) return nullptr;
  return std::make_shared<LoginCoordinator>(std::move(client).value(), config.credential_store,
                                            DeviceName(config.device_name), config.host, std::move(daemon),
                                            environment);
}

LoginCoordinator::LoginCoordinator(apiclient::Client client, std::shared_ptr<credentialstore::Store> store,
                                   std::string device_name, std::optional<credentialstore::Host> host,
                                   std::shared_ptr<OnboardingDaemon> daemon, OnboardingEnvironment environment)
    : client_(std::move(client)),
      store_(std::move(store)),
      device_name_(std::move(device_name)),
      agent_type_(AgentType(host)),
      dudorazed_(host == credentialstore::Host::kDudorazed),
      daemon_(std::move(daemon)),
      environment_(environment) {}

BeginLoginOutput LoginCoordinator::Handle(const base::Context& ctx, mcp::ToolCall* call, const LoginToolInput& input) {
  AuthorizationProgress progress(call);
  BeginLoginOutput answer;
  {
    std::lock_guard lock(mu_);
    answer = BeginOrPollLocked(ctx, progress, input);
  }
  WaitForDaemon(ctx, answer);
  if (answer.status == "browser_confirmation_required" && answer.owner == PresentationOwner::kUndecided) {
    if (dudorazed_) {
      answer = ResolveDudoRazedPresentation();
    } else {
      UrlPresentation shown = PresentURL(ctx, call, answer.verification_url, kElicitationKind, kElicitationMessage);
      answer = ResolvePresentation(ctx, AuthorizationProgress(call), shown.accepted());
    }
  }
  answer.daemon = CurrentDaemonStatus();
  return answer;
}

BeginLoginOutput LoginCoordinator::BeginOrPollLocked(const base::Context& ctx, const AuthorizationProgress& progress,
                                                     const LoginToolInput& input) {
  if (input.resume_after_wait_limit) {
    bool applies = input.challenge_id.empty() && dudorazed_ && active_ &&
                   active_->owner == PresentationOwner::kDudoRazedBrowser;
    if (!applies) return StaleLoginResult();
    if (active_->dudorazed_polls < kDudoRazedPollBudget) return PendingLocked();
    active_->dudorazed_polls = 0;
    return PollDudoRazedLocked(ctx, progress);
  }
  if (!input.challenge_id.empty()) return ReplayLocked(ctx, progress, input.challenge_id);
  if (!active_) return BeginLocked(ctx);
  switch (active_->owner) {
    case PresentationOwner::kCardFallback: return ResultLocked("browser_confirmation_required", "continue_in_card");
    case PresentationOwner::kDudoRazedBrowser: return PollDudoRazedLocked(ctx, progress);
    default: return PollLocked(ctx, progress);
  }
}

BeginLoginOutput LoginCoordinator::BeginLocked(const base::Context& ctx) {
  const BeginLoginOutput store_unavailable = Answer("credential_store_unavailable", "retry_login");
  base::Result<credentialstore::Installation> stored = credentialstore::LoadInstallationForCurrentDevice(ctx, *store_);
  if (stored.ok()) return AuthenticatedLoginResult();
  if (stored.error().Is(credentialstore::kErrInvalid)) {
    base::Status deleted = store_->DeleteInstallation(ctx);
    if (!deleted.ok() && !deleted.error().Is(credentialstore::kErrNotFound)) return store_unavailable;
  } else if (!stored.error().Is(credentialstore::kErrNotFound)) {
    return store_unavailable;
  }
  base::Result<uuid::UUID> device = store_->DeviceID(ctx);
  if (!device.ok()) return store_unavailable;
  base::Result<apiclient::DeviceAuthorization> begun =
      client_.BeginDeviceAuthorization(ctx, apiclient::BeginDeviceInput{*device, device_name_, agent_type_});
  if (!begun.ok()) return Answer("server_unavailable", "retry_login");
  base::Result<std::chrono::system_clock::time_point> expires_at = begun->expires_at.ToSystem();
  if (!expires_at.ok()) return Answer("server_unavailable", "retry_login");
  active_ = Active{std::move(begun).value(), *expires_at, NewChallengeID(*environment_.random),
                   PresentationOwner::kUndecided, 0};
  return ResultLocked("browser_confirmation_required", "");
}

BeginLoginOutput LoginCoordinator::ReplayLocked(const base::Context& ctx, const AuthorizationProgress& progress,
                                                const std::string& challenge_id) {
  if (!ValidChallengeID(challenge_id)) return StaleLoginResult();
  if (active_ && challenge_id == active_->challenge_id) {
    if (active_->owner == PresentationOwner::kCardFallback) return PollLocked(ctx, progress);
    return PendingLocked();
  }
  if (std::optional<BeginLoginOutput> final_answer =
          terminal_.Lookup(kCacheKind, challenge_id, environment_.clock->Now())) {
    return *final_answer;
  }
  return StaleLoginResult();
}

BeginLoginOutput LoginCoordinator::PollDudoRazedLocked(const base::Context& ctx,
                                                       const AuthorizationProgress& progress) {
  if (active_->dudorazed_polls >= kDudoRazedPollBudget) {
    return ResultLocked("authorization_pending", "await_dudorazed_browser_confirmation");
  }
  ++active_->dudorazed_polls;
  return PollLocked(ctx, progress);
}

BeginLoginOutput LoginCoordinator::PollLocked(const base::Context& ctx, const AuthorizationProgress& progress) {
  progress.Report(kProgressWaiting, 1);
  base::Result<apiclient::Installation> polled = PollWithinWindow(
      *environment_.clock, ctx, active_->expires_at, active_->authorization.poll_interval, [&] {
        return client_.PollDeviceAuthorization(ctx, active_->authorization.public_id,
                                               active_->authorization.device_secret);
      });
  if (polled.ok()) return CompleteLocked(ctx, progress, *polled);
  const base::Error& error = polled.error();
  if (PollAgain(error) || ctx.Done()) return PendingLocked();
  std::string_view status = StableAuthorizationError(error, kLoginErrors);
  if (status == "server_unavailable") return ResultLocked("server_unavailable", "retry_login");
  return TerminalLocked(Answer(status, LoginTerminalAction(status)));
}

BeginLoginOutput LoginCoordinator::CompleteLocked(const base::Context& ctx, const AuthorizationProgress& progress,
                                                  const apiclient::Installation& installation) {
  base::Result<uuid::UUID> device = store_->DeviceID(ctx);
  if (!device.ok()) return ResultLocked("credential_store_unavailable", "retry_login");
  base::Status saved = store_->SaveInstallation(
      ctx, credentialstore::Installation{*device, installation.installation_id, installation.user_id,
                                         installation.credential});
  if (!saved.ok()) return ResultLocked("credential_store_unavailable", "retry_login");
  progress.Report(kProgressConfirmed, 2);
  BeginLoginOutput answer = AuthenticatedLoginResult();
  answer.start_daemon = true;
  answer = TerminalLocked(std::move(answer));
  progress.Report(kProgressChecking, 3);
  return answer;
}

// Final answers leave out the URL of the authorization they end: there is nothing left to open.
BeginLoginOutput LoginCoordinator::TerminalLocked(BeginLoginOutput answer) {
  answer.owner = PresentationOwner::kTerminal;
  if (active_) {
    answer.challenge_id = active_->challenge_id;
    BeginLoginOutput replay = answer;
    replay.start_daemon = false;
    terminal_.Put(kCacheKind, active_->challenge_id, active_->expires_at + kTerminalChallengeGrace, std::move(replay));
  }
  active_.reset();
  return answer;
}

BeginLoginOutput LoginCoordinator::ResultLocked(std::string_view status, std::string_view next_action) const {
  BeginLoginOutput out = Answer(status, next_action);
  if (active_) {
    out.verification_url = active_->authorization.verification_url;
    out.expires_at = active_->authorization.expires_at.Format();
    out.owner = active_->owner;
    out.challenge_id = active_->challenge_id;
  }
  return out;
}

BeginLoginOutput LoginCoordinator::PendingLocked() const {
  return ResultLocked("authorization_pending", PendingActionLocked());
}

std::string_view LoginCoordinator::PendingActionLocked() const {
  return active_ ? PendingNextAction(active_->owner, active_->dudorazed_polls)
                 : PendingNextAction(PresentationOwner::kUndecided, 0);
}

BeginLoginOutput LoginCoordinator::ResolveDudoRazedPresentation() {
  std::lock_guard lock(mu_);
  if (!active_) return StaleLoginResult();
  if (active_->owner == PresentationOwner::kUndecided) active_->owner = PresentationOwner::kDudoRazedBrowser;
  if (active_->owner == PresentationOwner::kDudoRazedBrowser) {
    return ResultLocked("browser_confirmation_required", "open_login_in_dudorazed");
  }
  return PendingLocked();
}

BeginLoginOutput LoginCoordinator::ResolvePresentation(const base::Context& ctx, const AuthorizationProgress& progress,
                                                       bool accepted) {
  BeginLoginOutput answer;
  {
    std::lock_guard lock(mu_);
    if (!active_) return StaleLoginResult();
    if (active_->owner != PresentationOwner::kUndecided) return PendingLocked();
    if (!accepted) {
      active_->owner = PresentationOwner::kCardFallback;
      return ResultLocked("browser_confirmation_required", "continue_in_card");
    }
    active_->owner = PresentationOwner::kElicitationOwned;
    answer = PollLocked(ctx, progress);
  }
  WaitForDaemon(ctx, answer);
  return answer;
}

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
  if (status.status == DaemonStatus::kStarting) status = daemon_->WaitUntilSettled(ctx, kAuthorizationDaemonWait);
  answer.daemon = status;
}

DaemonRuntimeStatus LoginCoordinator::CurrentDaemonStatus() const {
  return daemon_ ? daemon_->Status() : DaemonRuntimeStatus{};
}

base::Status AddLoginTools(mcp::Server& server, std::shared_ptr<LoginCoordinator> coordinator, OptionalHost host) {
  const ToolRow* row = FindToolRow(kBeginLoginToolName);
  std::optional<ToolDefinition> definition = row != nullptr ? ToolDefinitionFor(*row, host) : std::nullopt;
  if (!coordinator || !definition) return base::Ok();
  return AddHostTool<LoginToolInput, BeginLoginOutput>(
      server, *definition, host,
      [coordinator](const base::Context& ctx, mcp::ToolCall& call,
                    const LoginToolInput& input) -> base::Result<HostToolReply<BeginLoginOutput>> {
        BeginLoginOutput output = coordinator->Handle(ctx, &call, input);
        return HostToolReply<BeginLoginOutput>{LoginCardResult(output), std::move(output)};
      });
}

}  // namespace mcpserver
