/*
 * Reshapes a tool's JSON output so that it always carries a status, an action and a message, and
 * returns it as canonical JSON text. Missing or blank values are filled from related members first
 * and from fixed defaults last. A failed result, a non-object or an empty object becomes one fixed
 * error result instead.
 */
#include "mcpserver/dudorazed_result.h"

#include <string>

#include "mcpserver/canonical_json.h"
#include "mcpserver/credential_answers.h"

namespace mcpserver {
namespace {

constexpr std::string_view kDefaultAction = "stop_terminal";
constexpr std::string_view kDefaultStatus = "service_unavailable";

// The member's text when it is a string that is not blank; a value of another type counts as
// absent.
std::string NonBlankString(const mcp::Json& object, std::string_view key) {
  const std::string* text = mcp::FindString(object, key);
  return text != nullptr && !IsBlank(*text) ? *text : std::string();
}

mcp::ToolResult TextResult(std::string text) {
  mcp::ToolResult result;
  result.content.push_back(mcp::Content::Text(std::move(text)));
  return result;
}

}  // namespace

mcp::ToolResult DudoRazedFailureResult() {
  mcp::ToolResult result = TextResult(std::string(kDudoRazedFailureText));
  result.is_error = true;
  return result;
}

// The returned view may be `otherwise` itself, so the caller's text must outlive its use.
std::string_view DudoRazedMessageOf(const mcp::Json& output, std::string_view otherwise) {
  // The bootstrap status carries its code in its authentication member.
  const mcp::Json* authentication = output.is_object() ? output.Find("authentication") : nullptr;
  // An authentication object replaces the top level as carrier even when it holds no code; a
  // top-level failure_code is then not looked at.
  const mcp::Json& carrier = authentication != nullptr && authentication->is_object() ? *authentication : output;
  const std::string* code = carrier.is_object() ? mcp::FindString(carrier, "failure_code") : nullptr;
  std::string_view message = code != nullptr ? StoreFailureMessage(*code) : std::string_view();
  return message.empty() ? otherwise : message;
}

mcp::ToolResult DudoRazedCanonicalJSONResult(const mcp::Json& output) {
  if (!output.is_object() || output.members().empty()) return DudoRazedFailureResult();
  std::string action = NonBlankString(output, "action");
  if (action.empty()) action = NonBlankString(output, "next_action");
  std::string status = NonBlankString(output, "status");
  // Runs after the action is settled, because it borrows it: {"next_action":"begin_login"} gives
  // "begin_login" as both action and status.
  if (status.empty()) status = action;
  std::string message = NonBlankString(output, "message");

  mcp::Json shaped = mcp::Json::EmptyObject();
  for (const jsonio::Member& member : output.members()) {
    // Dropped even when a non-blank `action` won over it, so the result names a single action.
    if (member.key != "next_action") shaped.Set(member.key, member.value);
  }
  shaped.Set("status", mcp::Str(status.empty() ? kDefaultStatus : std::string_view(status)));
  shaped.Set("action", mcp::Str(action.empty() ? kDefaultAction : std::string_view(action)));
  // A message known for the failure code wins over the output's own, and the default comes last.
  shaped.Set("message", mcp::Str(DudoRazedMessageOf(
                            output, message.empty() ? kDudoRazedDefaultMessage : std::string_view(message))));
  return TextResult(WriteCanonicalJSON(shaped));
}

mcp::ToolResult DudoRazedCanonicalJSONResult(const base::Result<mcp::Json>& output) {
  return output.ok() ? DudoRazedCanonicalJSONResult(*output) : DudoRazedFailureResult();
}

}  // namespace mcpserver
