// Prints, one JSON line each, the tool results whose cards the browser test of the card page
// delivers: the cards exactly as the server makes them.
#include <iostream>
#include <string>

#include "jsonio/read.h"
#include "mcp/protocol.h"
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

}  // namespace

int main() {
  Print(mcpserver::TaskOutputKind::kPrepareCreateTask,
        R"({"status":"prepared","title":"<img src=x onerror=\"parent.host.pwned=true\">周报","confirmation_hash":")" + kHash +
            R"(","next_action":"commit_create_task"})");
  Print(mcpserver::TaskOutputKind::kPrepareSubmitTask,
        R"({"status":"prepared","next_action":"confirm_task_submit","task_title":"周报","artifact_title":"看板","file_count":2,)"
        R"("total_bytes":300,"paths":["index.html","app.js"],"confirmation_hash":")" + kHash +
            R"(","work_summary":"<b>整理</b>了数据","conclusion":"可以验收","allowed_comment_modes":["submit_only","submit_with_ai_summary"]})");
  return 0;
}
