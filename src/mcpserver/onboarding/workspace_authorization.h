// The tools `artifact_authorize_workspace` and `artifact_wait_workspace_authorization`: a person
// approves in the service's web app that this logged-in device may work on one local folder.
// The service learns only the folder's base name and the SHA-256 of its normalised path; the
// path and the workspace secret never leave this process and never appear in an answer. While
// the service waits there is at most one pending authorization, kept as the coordinator's
// challenge (challenge_flow.h); an approval arms the folder as the one-use root of the next web
// launch and starts a daemon that waited for a binding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/store.h"
#include "mcp/server.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/onboarding/challenge.h"
#include "mcpserver/onboarding/challenge_flow.h"
#include "mcpserver/onboarding/onboarding_daemon.h"

namespace mcpserver {

inline constexpr std::string_view kAuthorizeWorkspaceToolName = "artifact_authorize_workspace";
inline constexpr std::string_view kWaitWorkspaceAuthorizationToolName = "artifact_wait_workspace_authorization";
inline constexpr std::string_view kWorkspaceAuthorizationSchemaVersion = "morvane.workspace-authorization/v3";

// What the service is told about a workspace: its base name and the SHA-256 of the normalised
// root's UTF-8 bytes in lower-case hex.
std::string WorkspaceLabel(std::string_view normalized_root);
std::string WorkspaceFingerprint(std::string_view normalized_root);

// `url` with the fragment "codex" (replacing any other) when it is an absolute URL with a
// scheme and a host and without user information; otherwise unchanged.
std::string CodexWorkspaceAuthorizationURL(std::string_view url);

// Keys: workspace_root (required except under Codex), challenge_id (optional).
struct AuthorizeWorkspaceInput {
  std::string workspace_root;
  std::string challenge_id;

  static mcp::Schema Schema();
  static mcp::Schema CodexSchema();
  static base::Result<AuthorizeWorkspaceInput> FromJson(const mcp::Json& json);
};

// Keys: resume_after_wait_limit (optional).
struct WaitWorkspaceAuthorizationInput {
  bool resume_after_wait_limit = false;

  static mcp::Schema Schema();
  static base::Result<WaitWorkspaceAuthorizationInput> FromJson(const mcp::Json& json);
};

// JSON keys in this order: schema_version, status, verification_url (left out when empty),
// expires_at (left out when empty), daemon, next_action.
struct AuthorizeWorkspaceOutput {
  std::string status;
  std::string failure_code;  // a credential store that cannot be used: which cause
  std::string verification_url;
  std::string expires_at;
  DaemonRuntimeStatus daemon;
  std::string next_action;
  // Not serialised: they feed the card and the terminal cache.
  PresentationOwner owner = PresentationOwner::kUndecided;
  std::string challenge_id;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

// The onboarding card of an answer of either tool.
mcp::ToolResult WorkspaceCardResultForTool(std::string_view tool_name, const AuthorizeWorkspaceOutput& output);

// Makes the agent's root the current Codex workspace; fails for a root that cannot be used.
using RootSelector = std::function<base::Status(std::string_view root)>;

class WorkspaceAuthorizationCoordinator {
 public:
  // `daemon` is the process's daemon lifecycle; without it every call answers
  // "server_unavailable".
  WorkspaceAuthorizationCoordinator(std::shared_ptr<credentialstore::Store> store, std::string server_url,
                                    std::optional<apiclient::HTTPClient> http, std::shared_ptr<OnboardingDaemon> daemon,
                                    OptionalHost host, OnboardingEnvironment environment = {});

  // `artifact_authorize_workspace`. `call` carries progress and the elicitation; `select_root`
  // is the Codex workspace context's selector (absent elsewhere).
  AuthorizeWorkspaceOutput Authorize(const base::Context& ctx, mcp::ToolCall* call, const AuthorizeWorkspaceInput& input,
                                     const RootSelector& select_root = {});
  // `artifact_wait_workspace_authorization`: keeps waiting for the pending authorization, never
  // begins one.
  AuthorizeWorkspaceOutput Wait(const base::Context& ctx, mcp::ToolCall* call,
                                const WaitWorkspaceAuthorizationInput& input);

 private:
  // A pending authorization: the normalised root (never sent anywhere), the authenticated client
  // that began it (every later poll and cancel uses it) and the service's grant.
  struct Grant {
    std::string root;
    apiclient::Client client;
    apiclient::WorkspaceAuthorization authorization;
  };
  using Flow = ChallengeFlow<Grant, AuthorizeWorkspaceOutput>;

  // `begun` becomes the generation of the challenge this call began, if it began one.
  AuthorizeWorkspaceOutput AuthorizeRoot(const base::Context& ctx, const AuthorizationProgress& progress,
                                         const std::string& root, std::uint64_t& begun);
  AuthorizeWorkspaceOutput Act(const base::Context& ctx, const AuthorizationProgress& progress, Flow::Step step);
  // An answer when the old authorization stays; nothing when it is gone and the new one may begin.
  std::optional<AuthorizeWorkspaceOutput> CancelForReplacement(const base::Context& ctx, Flow::Ticket ticket);
  AuthorizeWorkspaceOutput Begin(const base::Context& ctx, Flow::Ticket ticket, const std::string& root,
                                 std::uint64_t& begun);
  AuthorizeWorkspaceOutput Poll(const base::Context& ctx, const AuthorizationProgress& progress, Flow::Ticket ticket);
  AuthorizeWorkspaceOutput Approved(const base::Context& ctx, const AuthorizationProgress& progress,
                                    Flow::Ticket ticket);
  AuthorizeWorkspaceOutput Output(std::string_view status, std::string_view next_action) const;
  void ApplyCodexFragment(AuthorizeWorkspaceOutput& output) const;

  const std::shared_ptr<credentialstore::Store> store_;
  const std::string server_url_;
  const std::optional<apiclient::HTTPClient> http_;
  const std::shared_ptr<OnboardingDaemon> daemon_;
  const OptionalHost host_;
  const OnboardingEnvironment environment_;
  Flow flow_;
};

// Registers `artifact_authorize_workspace` (every host) and
// `artifact_wait_workspace_authorization` (DudoRazed and Codex). `select_root` is the Codex
// workspace context's selector, absent on other hosts.
base::Status AddWorkspaceAuthorizationTools(mcp::Server& server,
                                            std::shared_ptr<WorkspaceAuthorizationCoordinator> coordinator,
                                            OptionalHost host, RootSelector select_root = {});

}  // namespace mcpserver
