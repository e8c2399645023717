/*
 * Takes one project folder from an authorization request in the browser to a root armed for the
 * daemon. The flow object holds the pending authorization that the calls share and hands out
 * either a finished answer or a ticket to begin, poll or replace. The coordinator makes the
 * service request a ticket stands for and then gives the ticket back with the result. A new
 * authorization is presented before it is polled, and an approval arms the root before it is
 * recorded as finished.
 */
#include "mcpserver/onboarding/workspace_authorization.h"

#include <array>
#include <utility>

#include "apiclient/errors.h"
#include "mcpserver/credential_answers.h"
#include "taskbinding/roots.h"

namespace mcpserver {
namespace {

constexpr std::string_view kAuthorizationCacheKind = "workspace";
constexpr std::string_view kAuthorizationElicitationKind = "morvane-workspace-authorization";
constexpr std::string_view kAuthorizationElicitationMessage = "请完成第 2 步：授权当前项目";

// Reported with the values 1, 2 and 3 in this order; the last one comes only when an approval also
// asked for a daemon start.
constexpr std::string_view kAuthorizationProgressWaiting = "正在等待项目授权确认";
constexpr std::string_view kAuthorizationProgressConfirmed = "项目授权已确认";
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
  // Read only when `drop` is false, hence empty in the rows that drop.
  std::string_view status;
  std::string_view next_action;
};
// Consulted only for service errors below 500; a code without a row is answered as
// "authorization_cancel_failed".
constexpr std::array<CancelRow, 5> kCancelAnswers{{
    {"authorization_expired", true, "", ""},
    {"authorization_replaced", true, "", ""},
    {"authorization_unavailable", true, "", ""},
    {"invalid_device_secret", false, "authentication_required", "begin_login"},
    {"invalid_workspace_secret", false, "authorization_conflict", "continue_in_browser"},
}};

// Only a refusal by the person stops the agent: "declined" gives "stop_for_user_decision", while
// "authorization_expired", for example, leads to a new authorization.
std::string_view WorkspaceTerminalAction(std::string_view status) {
  return status == "declined" ? "stop_for_user_decision" : "begin_workspace_authorization";
}

}  // namespace

// The clock and the random source are dereferenced here, so neither may be null. The callback
// given to the flow captures `this`, so the coordinator must stay at one address for as long as
// the flow can call it.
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
      environment_(environment),
      flow_(std::string(kAuthorizationCacheKind), /*drop_expired=*/true, *environment.clock, *environment.random,
            [this](std::string_view status, std::string_view next_action) { return Output(status, next_action); }) {}

// Picks the first matching case, then presents the link if this call began an authorization.
// `begun` stays 0 unless Begin got that far, so a replayed challenge or a continued authorization
// does not prompt the person again.
AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::Authorize(const base::Context& ctx, mcp::ToolCall* call,
                                                                      const AuthorizeWorkspaceInput& input,
                                                                      const RootSelector& select_root) {
  AuthorizationProgress progress(call);
  std::uint64_t begun = 0;
  AuthorizeWorkspaceOutput answer;
  // The selector is asked only for Codex and only without a challenge id. It runs before the
  // daemon check, so a refused root is named even when there is no daemon.
  if (IsCodex(host_) && input.challenge_id.empty() && select_root && !select_root(input.workspace_root).ok()) {
    answer = Output("invalid_workspace", "choose_valid_workspace");
  } else if (!daemon_) {
    answer = Output("server_unavailable", kRetry);
  } else if (!input.challenge_id.empty()) {
    // The card's check: the workspace root is not looked at.
    answer = Act(ctx, progress, flow_.Replay(input.challenge_id));
  } else if (base::Result<std::string> root = taskbinding::NormalizeRoot(input.workspace_root); !root.ok()) {
    answer = Output("invalid_workspace", "choose_valid_workspace");
  } else {
    answer = AuthorizeRoot(ctx, progress, *root, begun);
  }
  if (begun != 0) {
    if (IsDudoRazed(host_)) {
      // This host opens the page itself, so the answer returns at once, without elicitation or
      // polling.
      answer = flow_.PresentToDudoRazed(begun, "open_workspace_authorization_in_dudorazed");
    } else {
      // Only the copy shown to the person is converted here. The flow was given the plain URL, and
      // the answer is converted once at the end.
      std::string url = IsCodex(host_) ? CodexWorkspaceAuthorizationURL(answer.verification_url) : answer.verification_url;
      UrlPresentation shown = PresentURL(ctx, call, url, kAuthorizationElicitationKind, kAuthorizationElicitationMessage);
      // The generation names the authorization that was shown. The flow may reply with an answer
      // or with a ticket to poll, and Act handles both.
      answer = Act(ctx, progress, flow_.Presented(begun, shown.accepted()));
    }
  }
  ApplyCodexFragment(answer);
  return answer;
}

AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::Wait(const base::Context& ctx, mcp::ToolCall* call,
                                                                 const WaitWorkspaceAuthorizationInput& input) {
  // Needs no root and begins nothing: it returns the flow's answer or polls the ticket it was
  // given.
  AuthorizeWorkspaceOutput answer = Act(ctx, AuthorizationProgress(call), flow_.Wait(input.resume_after_wait_limit));
  ApplyCodexFragment(answer);
  return answer;
}

// The pending authorization of the same root goes on; one of another root is cancelled on the
// service first, since only one may be pending.
AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::AuthorizeRoot(const base::Context& ctx,
                                                                          const AuthorizationProgress& progress,
                                                                          const std::string& root, std::uint64_t& begun) {
  // The root is already normalised, so comparing the strings is enough.
  auto same_root = [&root](const Grant& grant) { return grant.root == root; };
  // Repeats only after a replacement has dropped the old authorization. With /a pending and /b
  // requested, the first round cancels /a and the next asks the flow again, which can then offer a
  // ticket to begin /b.
  for (;;) {
    Flow::Step step = flow_.Continue(same_root);
    if (step.answer) return std::move(*step.answer);
    // A step without an answer holds a ticket.
    Flow::Ticket ticket = std::move(*step.ticket);
    switch (ticket.kind()) {
      case Flow::Ticket::Kind::kBegin: return Begin(ctx, std::move(ticket), root, begun);
      case Flow::Ticket::Kind::kPoll: return Poll(ctx, progress, std::move(ticket));
      case Flow::Ticket::Kind::kReplace:
        if (std::optional<AuthorizeWorkspaceOutput> stop = CancelForReplacement(ctx, std::move(ticket))) return *stop;
        break;
    }
  }
}

// Treats any ticket as one to poll, so it must not be given a begin or replace ticket;
// AuthorizeRoot handles those.
AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::Act(const base::Context& ctx,
                                                                const AuthorizationProgress& progress, Flow::Step step) {
  if (step.answer) return std::move(*step.answer);
  return Poll(ctx, progress, std::move(*step.ticket));
}

// Returns nothing when the old authorization is dropped and the caller may go on, or the answer to
// stop with while the old one is kept.
std::optional<AuthorizeWorkspaceOutput> WorkspaceAuthorizationCoordinator::CancelForReplacement(const base::Context& ctx,
                                                                                                Flow::Ticket ticket) {
  // Refers into the ticket, so it must not be used once the ticket has been moved.
  const Grant& grant = ticket.grant();
  base::Status cancelled =
      grant.client.CancelWorkspaceAuthorization(ctx, grant.authorization.public_id, grant.authorization.workspace_secret);
  if (cancelled.ok()) {
    flow_.Drop(std::move(ticket));
    return std::nullopt;
  }
  const apiclient::APIError* api = cancelled.error().As<apiclient::APIError>();
  // Without a clear reply from the service the cancel may or may not have happened, so the old
  // authorization is kept for another try. A 503 ends here whatever its code says.
  if (api == nullptr || api->status_code >= 500) {
    return flow_.Keep(std::move(ticket), "authorization_cancel_pending", "retry_workspace_authorization_cancel");
  }
  for (const CancelRow& row : kCancelAnswers) {
    if (row.code != api->code) continue;
    if (!row.drop) return flow_.Keep(std::move(ticket), row.status, row.next_action);
    flow_.Drop(std::move(ticket));
    return std::nullopt;
  }
  // The service refused with a code the table does not know, for example a 404 with an unlisted
  // code.
  return flow_.Keep(std::move(ticket), "authorization_cancel_failed", "contact_support");
}

// Creates the authorization on the service and records it in the flow. Each failure returns before
// `begun` is set, so Authorize presents nothing.
AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::Begin(const base::Context& ctx, Flow::Ticket ticket,
                                                                  const std::string& root, std::uint64_t& begun) {
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, store_.get());
  // A missing installation stops the call even if no failure was reported, because its credential
  // is needed below.
  if (loaded.failure.failed() || !loaded.installation) {
    AuthorizeWorkspaceOutput stopped = Output(loaded.failure.status, loaded.failure.next_action);
    stopped.failure_code = std::string(loaded.failure.store_failure_code());
    return stopped;
  }
  base::Result<apiclient::Client> client = apiclient::Client::NewAuthenticated(
      server_url_, http_.value_or(apiclient::HTTPClient{}), loaded.installation->credential);
  if (!client.ok()) return Output("server_unavailable", kRetry);
  base::Result<apiclient::WorkspaceAuthorization> authorization = client->BeginWorkspaceAuthorization(
      ctx, apiclient::BeginWorkspaceAuthorizationInput{WorkspaceLabel(root), WorkspaceFingerprint(root)});
  if (!authorization.ok()) return Output("server_unavailable", kRetry);
  // Polling needs the deadline as a system time, so an expiry that cannot be converted ends the
  // call before anything is recorded.
  base::Result<std::chrono::system_clock::time_point> expires_at = authorization->expires_at.ToSystem();
  if (!expires_at.ok()) return Output("server_unavailable", kRetry);
  // Read now, because Start takes the ticket away.
  begun = ticket.generation();
  // The grant keeps the client it was begun with, so later polls and a cancel use that same
  // credential, and it keeps the root for arming after approval. The last value is false when the
  // service gave a zero expiry.
  Flow::Issued issued{Grant{root, std::move(client).value(), *authorization}, authorization->verification_url,
                      authorization->expires_at.Format(), *expires_at, !authorization->expires_at.IsZero()};
  return flow_.Start(std::move(ticket), std::move(issued), "open_verification_url");
}

// Polls the service within the ticket's window and sorts the result: not decided yet, approved, or
// ended. Temporary results keep the authorization, so a later call can go on with it.
AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::Poll(const base::Context& ctx,
                                                                 const AuthorizationProgress& progress,
                                                                 Flow::Ticket ticket) {
  progress.Report(kAuthorizationProgressWaiting, 1);
  const Grant& grant = ticket.grant();
  base::Status polled = PollWithinWindow(
      *environment_.clock, ctx, ticket.expires_at(), grant.authorization.poll_interval, [&](const base::Context& poll_ctx) {
        // Uses the context handed in by the polling window instead of the outer one, so any limit
        // it carries applies to the request.
        return grant.client.PollWorkspaceAuthorization(poll_ctx, grant.authorization.public_id,
                                                       grant.authorization.workspace_secret);
      });
  if (!polled.ok() && polled.error().Is(apiclient::kRequestFailed)) {
    return flow_.Keep(std::move(ticket), "server_unavailable", kRetry);
  }
  // Tested before the approval: if the caller's context has ended, even a successful poll leaves
  // the authorization pending, and neither the root is armed nor the daemon started for it here.
  if (ctx.Done() || (!polled.ok() && PollAgain(polled.error()))) return flow_.KeepPending(std::move(ticket));
  if (polled.ok()) return Approved(ctx, progress, std::move(ticket));
  std::string_view status = StableAuthorizationError(polled.error(), kWorkspaceErrors);
  // An error outside kWorkspaceErrors may pass, so the authorization is kept. The known codes are
  // final: "authorization_denied" becomes "declined" and finishes the flow.
  if (status == "server_unavailable") return flow_.Keep(std::move(ticket), "server_unavailable", kRetry);
  return flow_.Finish(std::move(ticket), Output(status, WorkspaceTerminalAction(status)));
}

// An approval arms the root for the next web launch. When the root can no longer be armed (the
// folder was moved, removed or replaced by a link since it was normalised), the approval cannot
// take effect and the answer says so instead of "authorized". The authorization stays pending
// for other calls until the answer is recorded.
AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::Approved(const base::Context& ctx,
                                                                     const AuthorizationProgress& progress,
                                                                     Flow::Ticket ticket) {
  // The root comes from the grant, because a wait or a card's check brings none of its own.
  OnboardingDaemon::RootArming arming = daemon_->AuthorizeRoot(ticket.grant().root);
  if (!arming.armed) return flow_.Finish(std::move(ticket), Output("invalid_workspace", "choose_valid_workspace"));
  progress.Report(kAuthorizationProgressConfirmed, 2);
  DaemonRuntimeStatus daemon = arming.daemon;
  if (arming.start_requested) {
    progress.Report(kProgressStarting, 3);
    // The wait is bounded, and its result does not change the outcome: the answer is "authorized"
    // in whatever state the daemon is by then.
    daemon = daemon_->WaitUntilSettled(ctx, kAuthorizationDaemonWait);
  }
  AuthorizeWorkspaceOutput answer = Output("authorized", "refresh_bootstrap_status");
  // Replaces the status that Output has just read with the one that belongs to this approval's
  // arming or start.
  answer.daemon = daemon;
  return flow_.Finish(std::move(ticket), std::move(answer));
}

// Builds the bare answer, also for the flow through its callback, and adds the daemon's current
// status. Without a daemon the status is a default one, so the "server_unavailable" answer can be
// built too.
AuthorizeWorkspaceOutput WorkspaceAuthorizationCoordinator::Output(std::string_view status,
                                                                   std::string_view next_action) const {
  AuthorizeWorkspaceOutput out;
  out.status = std::string(status);
  out.next_action = std::string(next_action);
  out.daemon = daemon_ ? daemon_->Status() : DaemonRuntimeStatus{};
  return out;
}

// Meant to run once per answer, on the way out of Authorize and Wait. It does not check whether
// the URL has been converted already, and it leaves an empty URL alone.
void WorkspaceAuthorizationCoordinator::ApplyCodexFragment(AuthorizeWorkspaceOutput& output) const {
  if (IsCodex(host_) && !output.verification_url.empty()) {
    output.verification_url = CodexWorkspaceAuthorizationURL(output.verification_url);
  }
}

}  // namespace mcpserver
