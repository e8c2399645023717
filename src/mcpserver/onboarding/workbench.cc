/*
 * Decides what the workbench tool answers and registers the tool with the server. The decision
 * checks credential store, login, workspace and task context in that order and stops at the first
 * one that fails; only after that is a link handed to the host or to the presenter. Each outcome
 * selects a row of one table, which supplies the status, the next action and the card texts. The
 * registered handler resolves the runtime state, runs the decision with a presenter backed by URL
 * elicitation, and converts the card into a tool result.
 */
#include "mcpserver/onboarding/workbench.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "jsonio/object_reader.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/onboarding/challenge.h"
#include "mcpserver/record_fields.h"
#include "mcpserver/tool_catalog.h"
#include "serverurl/serverurl.h"

namespace mcpserver {
namespace {

enum class Outcome {
  kCredentialStoreUnavailable,
  kAuthenticationRequired,
  kInvalidWorkspace,
  kServerUnavailable,
  kWorkspaceAuthorizationRequired,
  kInvalidInput,
  kBrowserActionRequired,
  kPresented,
  kLinkAvailable,
};

// The texts are views of string literals, which lets the table be constexpr; Answer copies them
// into the strings the reply owns.
struct OutcomeRow {
  Outcome outcome;
  std::string_view status;
  std::string_view next_action;
  std::string_view card_title;  // empty: no card
  std::string_view card_summary;
  std::string_view card_owner;
};

// The store's row: its next action and card summary are those of the store's failure.
constexpr std::array<OutcomeRow, 9> kOutcomes{{
    {Outcome::kCredentialStoreUnavailable, "credential_store_unavailable", "", "无法读取本机登录", "", "terminal"},
    {Outcome::kAuthenticationRequired, "authentication_required", "login_required", "登录 Morvane",
     "当前设备尚未登录，请先调用 artifact_begin_login。", "terminal"},
    {Outcome::kInvalidWorkspace, "invalid_workspace", "choose_valid_workspace", "当前项目目录不可用",
     "当前项目目录不可用，请切换到有效项目目录后重试。", "terminal"},
    {Outcome::kServerUnavailable, "server_unavailable", "retry_workspace_authorization", "暂时无法检查项目授权",
     "Morvane 暂时无法读取当前项目授权，请稍后重试。", "terminal"},
    {Outcome::kWorkspaceAuthorizationRequired, "workspace_authorization_required", "workspace_authorization_required",
     "授权当前项目", "当前项目尚未获得授权，请先调用 artifact_authorize_workspace。", "terminal"},
    {Outcome::kInvalidInput, "invalid_input", "stop_terminal", "无法打开任务页", "任务页上下文无效，请先重新读取目标任务。",
     "terminal"},
    {Outcome::kBrowserActionRequired, "browser_action_required", "open_workbench_in_dudorazed", "", "", ""},
    {Outcome::kPresented, "presented", "continue_in_workbench", "打开 Morvane 工作台",
     "已在浏览器中打开 Morvane 工作台的任务页。", "elicitation_owned"},
    {Outcome::kLinkAvailable, "link_available", "click_workbench_link", "打开 Morvane 工作台",
     "可在系统默认浏览器中打开 Morvane 工作台的任务页。", "card_fallback"},
}};

// Finds the row by its outcome, so the rows may stand in any order, except that the first one is
// also the fallback. An outcome added without a row would be answered as
// "credential_store_unavailable". Callers that pass no url leave it empty in both the output and
// the card.
OpenWorkbenchAnswer Answer(Outcome outcome, const std::string& url = {}) {
  const OutcomeRow* row = &kOutcomes.front();
  for (const OutcomeRow& candidate : kOutcomes) {
    if (candidate.outcome == outcome) row = &candidate;
  }
  OpenWorkbenchAnswer answer;
  answer.output.status = std::string(row->status);
  answer.output.url = url;
  answer.output.next_action = std::string(row->next_action);
  // Only the "browser_action_required" row has no title, so its link travels in the output alone.
  if (!row->card_title.empty()) {
    answer.card = WorkbenchCard{std::string(row->card_title), std::string(row->card_summary),
                                std::string(row->card_owner), url};
  }
  return answer;
}

// The first unmet workspace condition, or nothing when the workspace is ready.
std::optional<Outcome> WorkspaceNotReady(const RuntimeState& state) {
  // The order decides which problem is named: with a root error the answer is "invalid_workspace"
  // even if workspace_bound is true, and the binding counts only when neither error is set.
  if (state.workspace_root_error) return Outcome::kInvalidWorkspace;
  if (state.workspace_authorization_error) return Outcome::kServerUnavailable;
  if (state.workspace_bound) return std::nullopt;
  return Outcome::kWorkspaceAuthorizationRequired;
}

}  // namespace

mcp::Schema OpenWorkbenchInput::Schema() {
  return mcp::Schema::Object()
      .OptionalProperty("team_id", mcp::Schema::String().Description(
                                       "Canonical team UUID. It must be paired with task_public_id and must exactly "
                                       "match the most recent successful Task inbox or context read."))
      .OptionalProperty("task_public_id", mcp::Schema::String().Description(
                                              "Task public ID. It must be paired with team_id and must exactly match "
                                              "the most recent successful Task inbox or context read."));
}

base::Result<OpenWorkbenchInput> OpenWorkbenchInput::FromJson(const mcp::Json& json) {
  OpenWorkbenchInput input;
  // Undeclared keys are refused, so a misspelled key fails the call instead of quietly dropping
  // half of the pair.
  jsonio::ObjectReader reader(json, jsonio::UndeclaredKeys::kRefuse);
  reader.String("team_id", input.team_id).String("task_public_id", input.task_public_id);
  RETURN_IF_ERROR(reader.Finish());
  return input;
}

mcp::Schema OpenWorkbenchOutput::Schema() {
  return mcp::Schema::Object()
      .Property("schema_version", mcp::Schema::String())
      .Property("status", mcp::Schema::String())
      .OptionalProperty("failure_code", mcp::Schema::String().Description(kFailureCodeDescription))
      .Property("url", mcp::Schema::String())
      .Property("next_action", mcp::Schema::String());
}

mcp::Json OpenWorkbenchOutput::ToJson() const {
  mcp::Json out = mcp::MakeObject({{"schema_version", mcp::Str(schema_version)}, {"status", mcp::Str(status)}});
  // The one key that is optional in the schema; the other four are set even when their text is
  // empty, as url is on a login answer.
  SetText(out, "failure_code", failure_code, true);
  out.Set("url", mcp::Str(url));
  out.Set("next_action", mcp::Str(next_action));
  return out;
}

OpenWorkbenchAnswer OpenWorkbench(const RuntimeState& state, std::optional<credentialstore::Host> host,
                                  std::string_view app_origin, const OpenWorkbenchInput& input,
                                  const TaskNavigationAuthority* authority, const WorkbenchPresenter& present) {
  // The store comes first, because a store that cannot be read does not tell whether the person is
  // logged in. A failure without a store code falls through to the checks below.
  if (CredentialFailure failure = RuntimeAuthenticationFailure(state); !failure.store_failure_code().empty()) {
    OpenWorkbenchAnswer answer = Answer(Outcome::kCredentialStoreUnavailable);
    answer.output.failure_code = failure.failure_code;
    answer.output.next_action = failure.next_action;
    // The card can be dereferenced because this outcome's row has a title; clearing that title in
    // the table would leave no card here.
    answer.card->summary = std::string(StoreFailureMessage(failure.failure_code));
    return answer;
  }
  if (!state.authenticated) return Answer(Outcome::kAuthenticationRequired);
  if (auto not_ready = WorkspaceNotReady(state)) return Answer(*not_ready);
  // Checked after login and workspace, so a bad task context is reported only once both are in
  // order.
  auto url = TaskWorkbenchURL(app_origin, input.team_id, input.task_public_id, authority);
  if (!url) return Answer(Outcome::kInvalidInput);
  // This host opens the link itself: the presenter is not called, and the person has not seen the
  // page yet.
  if (host == credentialstore::Host::kDudorazed) return Answer(Outcome::kBrowserActionRequired, *url);
  // A missing presenter counts as not accepted. The answer is then "link_available", whose card
  // carries the same URL for the person to click.
  bool accepted = present && present(*url);
  return Answer(accepted ? Outcome::kPresented : Outcome::kLinkAvailable, *url);
}

namespace {

// The workbench names its card's owner by its wire text.
PresentationOwner OwnerOf(std::string_view owner) {
  // Comparing through PresentationOwnerText keeps the spelling in one place. A text that matches
  // none of the three, "terminal" among them, becomes kTerminal.
  for (PresentationOwner known : {PresentationOwner::kElicitationOwned, PresentationOwner::kCardFallback,
                                  PresentationOwner::kDudoRazedBrowser}) {
    if (PresentationOwnerText(known) == owner) return known;
  }
  return PresentationOwner::kTerminal;
}

std::optional<mcp::ToolResult> CardResult(const std::optional<WorkbenchCard>& card) {
  if (!card.has_value()) return std::nullopt;
  ChallengeCard challenge;
  challenge.tool_name = std::string(kOpenWorkbenchToolName);
  challenge.url = card->url;
  challenge.title = card->title;
  challenge.summary = card->summary;
  challenge.owner = OwnerOf(card->owner);
  return ChallengeCallToolResult(challenge);
}

}  // namespace

base::Status AddOpenWorkbenchTool(mcp::Server& server, const Config& config,
                                  std::shared_ptr<const TaskNavigationAuthority> authority) {
  // An unusable origin is not an error for the caller: the tool is left out and the status is Ok.
  if (!serverurl::ParseHTTPSOrigin(config.app_origin).ok()) return base::Ok();
  // The row is dereferenced without a check, so the catalogue must keep an entry under this tool
  // name.
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow(kOpenWorkbenchToolName), config.host);
  if (!definition.has_value()) return base::Ok();
  // The handler is called after this function has returned, so it holds its own copy of the
  // configuration and a share of the authority.
  return AddHostTool<OpenWorkbenchInput, OpenWorkbenchOutput>(
      server, *definition, config.host,
      [config, authority](const base::Context& ctx, mcp::ToolCall& call, const OpenWorkbenchInput& input)
          -> base::Result<HostToolReply<OpenWorkbenchOutput>> {
        // Resolved anew on each call, so a login or an authorization completed since the last call
        // counts.
        RuntimeState state = config.resolve_state ? config.resolve_state(ctx) : DefaultRuntimeState(config);
        // The references live only as long as this call, which is enough because OpenWorkbench
        // uses the presenter before it returns and does not keep it.
        WorkbenchPresenter present = [&ctx, &call](const std::string& url) {
          return PresentURL(ctx, &call, url, kWorkbenchElicitationKind, kWorkbenchElicitationMessage).accepted();
        };
        OpenWorkbenchAnswer answer =
            OpenWorkbench(state, config.host, config.app_origin, input, authority.get(), present);
        return HostToolReply<OpenWorkbenchOutput>{CardResult(answer.card), std::move(answer.output)};
      });
}

}  // namespace mcpserver
