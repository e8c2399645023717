// The tool `artifact_begin_login`: logs this device in with the service's device authorization
// flow. The coordinator keeps at most one active authorization as its challenge (challenge_flow.h:
// who presents the verification URL, DudoRazed's budget, the card's replays and the final answers
// kept for them), bounds every wait of a call, replaces a stored installation the service has
// refused, and asks the daemon to start once a credential is stored. Answers carry only the public
// verification URL and status words, never the device secret or the credential.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/store.h"
#include "mcp/server.h"
#include "mcpserver/config.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/onboarding/challenge.h"
#include "mcpserver/onboarding/challenge_flow.h"
#include "mcpserver/onboarding/onboarding_daemon.h"
#include "uuid/uuid.h"

namespace mcpserver {

inline constexpr std::string_view kBeginLoginToolName = "artifact_begin_login";
inline constexpr std::string_view kLoginSchemaVersion = "morvane.login/v2";

// Keys: challenge_id, resume_after_wait_limit (both optional).
struct LoginToolInput {
  std::string challenge_id;
  bool resume_after_wait_limit = false;

  static mcp::Schema Schema();
  static base::Result<LoginToolInput> FromJson(const mcp::Json& json);
};

// JSON keys in this order: schema_version, status, authenticated, verification_url (left out
// when empty), expires_at (left out when empty), next_action, daemon.
struct BeginLoginOutput {
  std::string status;
  std::string failure_code;  // a store that cannot be used: which cause
  bool authenticated = false;
  std::string verification_url;
  std::string expires_at;
  std::string next_action;
  DaemonRuntimeStatus daemon;
  // Not serialised.
  bool start_daemon = false;  // this answer completed a login
  PresentationOwner owner = PresentationOwner::kUndecided;
  std::string challenge_id;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

// The card of a login answer.
mcp::ToolResult LoginCardResult(const BeginLoginOutput& output);

// The stored installation the service last refused (it answered 401) while the readiness facts
// were resolved. A login started afterwards replaces that installation instead of answering
// "authenticated", so an agent told to log in again is not sent round in a circle.
class InstallationRefusals {
 public:
  void Refused(const uuid::UUID& installation_id);
  bool WasRefused(const uuid::UUID& installation_id) const;

 private:
  mutable std::mutex mu_;
  std::optional<uuid::UUID> refused_;
};

class LoginCoordinator {
 public:
  // None without a credential store, or when no service client can be made for the server URL.
  // `daemon` and `refusals` may be absent.
  static std::shared_ptr<LoginCoordinator> New(const Config& config, std::shared_ptr<OnboardingDaemon> daemon,
                                               OnboardingEnvironment environment = {},
                                               std::shared_ptr<const InstallationRefusals> refusals = nullptr);

  // One call of the tool. `call` (absent in some tests) carries progress and the elicitation.
  BeginLoginOutput Handle(const base::Context& ctx, mcp::ToolCall* call, const LoginToolInput& input);

  LoginCoordinator(apiclient::Client client, std::shared_ptr<credentialstore::Store> store, std::string device_name,
                   std::optional<credentialstore::Host> host, std::shared_ptr<OnboardingDaemon> daemon,
                   OnboardingEnvironment environment, std::shared_ptr<const InstallationRefusals> refusals);

 private:
  using Flow = ChallengeFlow<apiclient::DeviceAuthorization, BeginLoginOutput>;

  // `begun` becomes the generation of the challenge this call began, if it began one.
  BeginLoginOutput BeginOrPoll(const base::Context& ctx, const AuthorizationProgress& progress,
                               const LoginToolInput& input, std::uint64_t& begun);
  BeginLoginOutput Act(const base::Context& ctx, const AuthorizationProgress& progress, Flow::Step step);
  BeginLoginOutput Begin(const base::Context& ctx, Flow::Ticket ticket, std::uint64_t& begun);
  BeginLoginOutput Poll(const base::Context& ctx, const AuthorizationProgress& progress, Flow::Ticket ticket);
  BeginLoginOutput Complete(const base::Context& ctx, const AuthorizationProgress& progress, Flow::Ticket ticket,
                            const apiclient::Installation& installation);
  void WaitForDaemon(const base::Context& ctx, BeginLoginOutput& answer);
  DaemonRuntimeStatus CurrentDaemonStatus() const;

  const apiclient::Client client_;
  const std::shared_ptr<credentialstore::Store> store_;
  const std::string device_name_;
  const std::string agent_type_;
  const bool dudorazed_;
  const std::shared_ptr<OnboardingDaemon> daemon_;
  const OnboardingEnvironment environment_;
  const std::shared_ptr<const InstallationRefusals> refusals_;
  Flow flow_;
};

// Registers `artifact_begin_login` for `host` (the onboarding card's tool `_meta` except under
// DudoRazed, which gets its JSON form of the output instead of cards).
base::Status AddLoginTools(mcp::Server& server, std::shared_ptr<LoginCoordinator> coordinator, OptionalHost host);

}  // namespace mcpserver
