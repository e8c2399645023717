#include "mcpserver/onboarding/workspace_authorization.h"

#include <array>
#include <utility>

#include "apiclient/errors.h"
#include "mcpserver/credential_answers.h"
#include "taskbinding/roots.h"

namespace mcpserver {
namespace {

constexpr std::string_view kCacheKind = "workspace";
constexpr std::string_view kElicitationKind = "morvane-workspace-authorization";
constexpr std::string_view kElicitationMessage = "请完成第 2 步：授权当前项目";

constexpr std::string_view kProgressWaiting = "正在等待项目授权确认";
constexpr std::string_view kProgressConfirmed = "项目授权已确认";
constexpr std::string_view kProgressStarting = "正在启动本机组件";

constexpr std::string_view kRetry = "retry_workspace_authorization";

// The service's codes of a finished workspace authorization; anything else is
// "server_unavailable".
constexpr std::array<WordRow, 5> kWorkspaceErrors{{
    {"authorization_denied", "declined"},
    {"authorization_expired", "authorization_expired"},
    {"authorization_replaced", "authorization_replaced"},
    {"invalid_workspace_secret", "authorization_unavailable"},
    {"authorization_unavailable", "authorization_unavailable"},
}};

// How a failed cancel of the old authorization is answered, by the service's code; `drop`
// rows mean the old authorization is gone anyway and the new one may begin.
struct CancelRow {
  std::string_view code;
  bool drop;
  std::string_view status;
  std::string_view next_action;
};
constexpr std::array<CancelRow, 5> kCancelAnswers{{
    {"authorization_expired", true, "", ""},
    {"authorization_replaced", true, "", ""},
    {"authorization_unavailable", true, "", ""},
    {"invalid_device_secret", false, "authentication_required", "begin_login"},
    {"invalid_workspace_secret", false, "authorization_conflict", "continue_in_browser"},
}};

std::string_view WorkspaceTerminalAction(std::string_view status) {
  return status == "declined" ? "stop_for_user_decision" : "begin_workspace_authorization";
}

}  // namespace

WorkspaceAuthorizationCoordinator::WorkspaceAuthorizationCoordinator(std::shared_ptr<credentialstore::Store> store,
                                                                     std::string server_url,
                                                                     std::optional<apiclient::HTTPClient> http,
                                                                     std::shared_ptr<OnboardingDaemon> daemon,
                                                                     OptionalHost host,
                                                                     OnboardingEnvironment environment)
    : store_(std::move(store)),
      server_url_(std::move(server_url)),
      http_(std::move(http)),
      daemon_(std::move(daemon)),
      host_(host),
      environment_(environment) {}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::Authorize(const base::Context& ctx, mcp::ToolCall* call,
                                                                      const AuthorizeWorkspaceInput& input,
                                                                      const RootSelector& select_root) {
  AuthorizeWorkspaceOutput answer;
  if (IsCodex(host_) && input.challenge_id.empty() && select_root && !select_root(input.workspace_root).ok()) {
    answer = Output("invalid_workspace", "choose_valid_workspace");
  } else {
    answer = AuthorizeWithProgress(ctx, AuthorizationProgress(call), input);
  }
  if (answer.owner == PresentationOwner::kUndecided && answer.status == "browser_confirmation_required") {
    if (IsDudoRazed(host_)) {
      answer = ResolveDudoRazedPresentation();
    } else {
      std::string url = IsCodex(host_) ? CodexWorkspaceAuthorizationURL(answer.verification_url) : answer.verification_url;
      UrlPresentation shown = PresentURL(ctx, call, url, kElicitationKind, kElicitationMessage);
      answer = ResolvePresentation(ctx, AuthorizationProgress(call), shown.accepted());
    }
  }
  ApplyCodexFragment(answer);
  return answer;
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::Wait(const base::Context& ctx, mcp::ToolCall* call,
                                                                 const WaitWorkspaceAuthorizationInput& input) {
  AuthorizationProgress progress(call);
  AuthorizeWorkspaceOutput answer;
  {
    std::lock_guard lock(mu_);
    NormalizePendingLocked();
    PresentationOwner owner = pending_ ? pending_->owner : PresentationOwner::kUndecided;
    if (owner == PresentationOwner::kElicitationOwned) {
      answer = input.resume_after_wait_limit ? StaleOutput() : PollLocked(ctx, progress);
    } else if (owner == PresentationOwner::kDudoRazedBrowser) {
      answer = PollDudoRazedLocked(ctx, progress, input.resume_after_wait_limit);
    } else {
      answer = StaleOutput();
    }
  }
  ApplyCodexFragment(answer);
  return answer;
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::AuthorizeWithProgress(
    const base::Context& ctx, const AuthorizationProgress& progress, const AuthorizeWorkspaceInput& input) {
  if (!daemon_) return Output("server_unavailable", kRetry);
  if (!input.challenge_id.empty()) {
    std::lock_guard lock(mu_);
    NormalizePendingLocked();
    return ReplayLocked(ctx, progress, input.challenge_id);
  }
  base::Result<std::string> root = taskbinding::NormalizeRoot(input.workspace_root);
  if (!root.ok()) return Output("invalid_workspace", "choose_valid_workspace");
  std::lock_guard lock(mu_);
  NormalizePendingLocked();
  if (pending_ && pending_->root == *root) {
    switch (pending_->owner) {
      case PresentationOwner::kCardFallback:
        return PendingOutputLocked("browser_confirmation_required", "continue_in_card");
      case PresentationOwner::kDudoRazedBrowser: return PollDudoRazedLocked(ctx, progress, false);
      default: return PollLocked(ctx, progress);
    }
  }
  if (pending_) {
    if (std::optional<AuthorizeWorkspaceOutput> stop = CancelPendingForReplacementLocked(ctx)) return *stop;
  }
  return BeginLocked(ctx, *root);
}

// Only one authorization may be pending: asking for another root cancels the old one on the
// service first. An answer means the old one stays.
std::optional<AuthorizeWorkspaceOutput> WorkspaceAuthorizationCoordinator::CancelPendingForReplacementLocked(
    const base::Context& ctx) {
  base::Status cancelled = pending_->client.CancelWorkspaceAuthorization(ctx, pending_->authorization.public_id,
                                                                        pending_->authorization.workspace_secret);
  if (cancelled.ok()) {
    pending_.reset();
    return std::nullopt;
  }
  const apiclient::APIError* api = cancelled.error().As<apiclient::APIError>();
  if (api == nullptr || api->status_code >= 500) {
    return PendingOutputLocked("authorization_cancel_pending", "retry_workspace_authorization_cancel");
  }
  for (const CancelRow& row : kCancelAnswers) {
    if (row.code != api->code) continue;
    if (!row.drop) return PendingOutputLocked(row.status, row.next_action);
    pending_.reset();
    return std::nullopt;
  }
  return PendingOutputLocked("authorization_cancel_failed", "contact_support");
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::BeginLocked(const base::Context& ctx,
                                                                        const std::string& root) {
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, store_.get());
  if (loaded.failure.failed() || !loaded.installation) {
    return Output(loaded.failure.status, loaded.failure.next_action);
  }
  base::Result<apiclient::Client> client = apiclient::Client::NewAuthenticated(
      server_url_, http_.value_or(apiclient::HTTPClient{}), loaded.installation->credential);
  if (!client.ok()) return Output("server_unavailable", kRetry);
  base::Result<apiclient::WorkspaceAuthorization> begun = client->BeginWorkspaceAuthorization(
      ctx, apiclient::BeginWorkspaceAuthorizationInput{WorkspaceLabel(root), WorkspaceFingerprint(root)});
  if (!begun.ok()) return Output("server_unavailable", kRetry);
  base::Result<std::chrono::system_clock::time_point> expires_at = begun->expires_at.ToSystem();
  if (!expires_at.ok()) return Output("server_unavailable", kRetry);
  pending_ = Pending{root,
                     std::move(client).value(),
                     std::move(begun).value(),
                     *expires_at,
                     NewChallengeID(*environment_.random),
                     PresentationOwner::kUndecided,
                     0};
  return PendingOutputLocked("browser_confirmation_required", "open_verification_url");
}

// The card's check action. The card never drives a challenge that the host or the elicitation
// owns.
AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::ReplayLocked(const base::Context& ctx,
                                                                         const AuthorizationProgress& progress,
                                                                         const std::string& challenge_id) {
  if (!ValidChallengeID(challenge_id)) return StaleOutput();
  if (pending_ && pending_->challenge_id == challenge_id) {
    if (pending_->owner == PresentationOwner::kCardFallback) return PollLocked(ctx, progress);
    return PendingOutputLocked("authorization_pending", PendingActionLocked());
  }
  if (std::optional<AuthorizeWorkspaceOutput> final_answer =
          terminal_.Lookup(kCacheKind, challenge_id, environment_.clock->Now())) {
    return *final_answer;
  }
  return StaleOutput();
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::PollDudoRazedLocked(const base::Context& ctx,
                                                                                const AuthorizationProgress& progress,
                                                                                bool resume) {
  if (!pending_ || pending_->owner != PresentationOwner::kDudoRazedBrowser) return StaleOutput();
  if (resume) {
    if (pending_->dudorazed_polls < kDudoRazedPollBudget) {
      return PendingOutputLocked("authorization_pending", PendingActionLocked());
    }
    pending_->dudorazed_polls = 0;
  }
  if (pending_->dudorazed_polls >= kDudoRazedPollBudget) {
    return PendingOutputLocked("authorization_pending", "await_dudorazed_browser_confirmation");
  }
  ++pending_->dudorazed_polls;
  return PollLocked(ctx, progress);
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::PollLocked(const base::Context& ctx,
                                                                       const AuthorizationProgress& progress) {
  progress.Report(kProgressWaiting, 1);
  base::Status polled = PollWithinWindow(
      *environment_.clock, ctx, pending_->expires_at, pending_->authorization.poll_interval, [&] {
        return pending_->client.PollWorkspaceAuthorization(ctx, pending_->authorization.public_id,
                                                           pending_->authorization.workspace_secret);
      });
  if (!polled.ok() && polled.error().Is(apiclient::kRequestFailed)) {
    return PendingOutputLocked("server_unavailable", kRetry);
  }
  if (ctx.Done() || (!polled.ok() && PollAgain(polled.error()))) {
    return PendingOutputLocked("authorization_pending", PendingActionLocked());
  }
  if (polled.ok()) return ApprovedLocked(ctx, progress);
  std::string_view status = StableAuthorizationError(polled.error(), kWorkspaceErrors);
  if (status == "server_unavailable") return PendingOutputLocked("server_unavailable", kRetry);
  Pending ended = std::move(*pending_);
  pending_.reset();
  return RecordTerminalLocked(ended.challenge_id, ended.expires_at, Output(status, WorkspaceTerminalAction(status)));
}

// An approval arms the root for the next web launch. When the root can no longer be armed (the
// folder was moved, removed or replaced by a link since it was normalised), the approval cannot
// take effect and the answer says so instead of "authorized".
AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::ApprovedLocked(const base::Context& ctx,
                                                                           const AuthorizationProgress& progress) {
  Pending approved = std::move(*pending_);
  pending_.reset();
  OnboardingDaemon::RootArming arming = daemon_->AuthorizeRoot(approved.root);
  if (!arming.armed) {
    return RecordTerminalLocked(approved.challenge_id, approved.expires_at,
                                Output("invalid_workspace", "choose_valid_workspace"));
  }
  progress.Report(kProgressConfirmed, 2);
  DaemonRuntimeStatus daemon = arming.daemon;
  if (arming.start_requested) {
    progress.Report(kProgressStarting, 3);
    daemon = daemon_->WaitUntilSettled(ctx, kAuthorizationDaemonWait);
  }
  AuthorizeWorkspaceOutput answer = Output("authorized", "refresh_bootstrap_status");
  answer.daemon = daemon;
  return RecordTerminalLocked(approved.challenge_id, approved.expires_at, std::move(answer));
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::RecordTerminalLocked(
    const std::string& challenge_id, std::chrono::system_clock::time_point expires_at,
    AuthorizeWorkspaceOutput answer) {
  answer.owner = PresentationOwner::kTerminal;
  answer.challenge_id = challenge_id;
  terminal_.Put(kCacheKind, challenge_id, expires_at + kTerminalChallengeGrace, answer);
  return answer;
}

void WorkspaceAuthorizationCoordinator::NormalizePendingLocked() {
  if (pending_ && !pending_->authorization.expires_at.IsZero() && pending_->expires_at <= environment_.clock->Now()) {
    pending_.reset();
  }
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::Output(std::string_view status,
                                                                   std::string_view next_action) const {
  AuthorizeWorkspaceOutput out;
  out.status = std::string(status);
  out.next_action = std::string(next_action);
  out.daemon = daemon_ ? daemon_->Status() : DaemonRuntimeStatus{};
  return out;
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::PendingOutputLocked(std::string_view status,
                                                                                std::string_view next_action) const {
  AuthorizeWorkspaceOutput out = Output(status, next_action);
  if (pending_) {
    out.verification_url = pending_->authorization.verification_url;
    out.expires_at = pending_->authorization.expires_at.Format();
    out.owner = pending_->owner;
    out.challenge_id = pending_->challenge_id;
  }
  return out;
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::StaleOutput() const {
  AuthorizeWorkspaceOutput out = Output("challenge_stale", "stop_for_fresh_user_intent");
  out.owner = PresentationOwner::kTerminal;
  return out;
}

std::string_view WorkspaceAuthorizationCoordinator::PendingActionLocked() const {
  return pending_ ? PendingNextAction(pending_->owner, pending_->dudorazed_polls)
                  : PendingNextAction(PresentationOwner::kUndecided, 0);
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::ResolveDudoRazedPresentation() {
  std::lock_guard lock(mu_);
  if (!pending_) return StaleOutput();
  if (pending_->owner == PresentationOwner::kUndecided) pending_->owner = PresentationOwner::kDudoRazedBrowser;
  if (pending_->owner == PresentationOwner::kDudoRazedBrowser) {
    return PendingOutputLocked("browser_confirmation_required", "open_workspace_authorization_in_dudorazed");
  }
  return PendingOutputLocked("authorization_pending", PendingActionLocked());
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::ResolvePresentation(const base::Context& ctx,
                                                                                const AuthorizationProgress& progress,
                                                                                bool accepted) {
  std::lock_guard lock(mu_);
  if (!pending_) return StaleOutput();
  if (pending_->owner != PresentationOwner::kUndecided) {
    return PendingOutputLocked("authorization_pending", PendingActionLocked());
  }
  if (!accepted) {
    pending_->owner = PresentationOwner::kCardFallback;
    return PendingOutputLocked("browser_confirmation_required", "continue_in_card");
  }
  pending_->owner = PresentationOwner::kElicitationOwned;
  return PollLocked(ctx, progress);
}

void WorkspaceAuthorizationCoordinator::ApplyCodexFragment(AuthorizeWorkspaceOutput& output) const {
  if (IsCodex(host_) && !output.verification_url.empty()) {
    output.verification_url = CodexWorkspaceAuthorizationURL(output.verification_url);
  }
}

}  // namespace mcpserver
