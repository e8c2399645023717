// Prints, one JSON line each, the tool results whose cards the browser tests of the card pages
// deliver: the cards exactly as the server makes them. With no argument, confirmation cards;
// with "onboarding", the onboarding cards of a login and a workspace authorization that the card
// owns.
#include <iostream>
#include <string>
#include <string_view>

#include "jsonio/read.h"
#include "mcp/protocol.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/onboarding/login.h"
#include "mcpserver/onboarding/workspace_authorization.h"
#include "mcpserver/task/results.h"

namespace {

const std::string kHash(64, 'e');

void Print(mcpserver::TaskOutputKind kind, const std::string& output_json) {
  jsonio::ReadOptions options;
  options.max_bytes = output_json.size() + 1;
  base::Result<jsonio::Value> output = jsonio::Parse(output_json, options);
  if (!output.ok()) return;
  std::optional<mcp::ToolResult> card = mcpserver::TaskConfirmationResult({kind, *output});
  if (card) std::cout << mcp::WriteJson(mcp::ToJson(*card)) << "\n";
}

// The result a typed tool answers on Codex: the card, with the output as structured content.
template <class Output>
void PrintTyped(mcp::ToolResult card, const Output& output) {
  std::cout << mcp::WriteJson(mcp::ToJson(mcpserver::TypedToolResult(std::move(card), output.ToJson()))) << "\n";
}

void PrintOnboarding() {
  mcpserver::BeginLoginOutput login;
  login.status = "browser_confirmation_required";
  login.next_action = "continue_in_card";
  login.verification_url = "https://svc.test/activate/da_1";
  login.expires_at = "2030-01-01T00:10:00Z";
  login.owner = mcpserver::PresentationOwner::kCardFallback;
  login.challenge_id = "ch_" + std::string(22, 'L');
  PrintTyped(mcpserver::LoginCardResult(login), login);

  mcpserver::AuthorizeWorkspaceOutput workspace;
  workspace.status = "browser_confirmation_required";
  workspace.next_action = "continue_in_card";
  workspace.verification_url = "https://svc.test/authorize-workspace/wa_1#codex";
  workspace.expires_at = "2030-01-01T00:10:00Z";
  workspace.owner = mcpserver::PresentationOwner::kCardFallback;
  workspace.challenge_id = "ch_" + std::string(22, 'W');
  PrintTyped(mcpserver::WorkspaceCardResultForTool(mcpserver::kAuthorizeWorkspaceToolName, workspace), workspace);

  workspace.status = "authorized";
  workspace.next_action = "refresh_bootstrap_status";
  workspace.verification_url.clear();
  workspace.expires_at.clear();
  workspace.daemon = mcpserver::DaemonRuntimeStatus{mcpserver::DaemonStatus::kReady, "", "", ""};
  workspace.owner = mcpserver::PresentationOwner::kTerminal;
  PrintTyped(mcpserver::WorkspaceCardResultForTool(mcpserver::kAuthorizeWorkspaceToolName, workspace), workspace);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "onboarding") {
    PrintOnboarding();
    return 0;
  }
  Print(mcpserver::TaskOutputKind::kPrepareCreateTask,
        R"({"status":"prepared","title":"<img src=x onerror=\"parent.host.pwned=true\">周报","confirmation_hash":")" + kHash +
            R"(","next_action":"commit_create_task"})");
  Print(mcpserver::TaskOutputKind::kPrepareSubmitTask,
        R"({"status":"prepared","next_action":"confirm_task_submit","task_title":"周报","artifact_title":"看板","file_count":2,)"
        R"("total_bytes":300,"paths":["index.html","app.js"],"confirmation_hash":")" + kHash +
            R"(","work_summary":"<b>整理</b>了数据","conclusion":"可以验收","allowed_comment_modes":["submit_only","submit_with_ai_summary"]})");
  return 0;
}
