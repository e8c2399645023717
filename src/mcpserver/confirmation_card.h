// The confirmation card: the `_meta` a prepare result carries so that the host shows the
// confirmation app (`ui://morvane/confirmation-v3`), with the data the app needs to call the
// commit tool itself once a person clicks; and the app itself, one self-contained HTML page
// (confirmation_app.html, compiled into the program). DudoRazed never receives cards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "mcp/protocol.h"
#include "mcp/server.h"

namespace mcpserver {

// Keys: label, value.
struct CommentModeChoice {
  std::string label;
  std::string value;
};

// Keys in `_meta.morvaneConfirmation`: kind, title, description, confirm_label, commit_tool,
// dispatch_tool, commit_args, title_required, target_choice, work_summary, conclusion,
// comment_modes. All twelve are always written.
struct ConfirmationCard {
  std::string kind;
  std::string title;
  std::string description;
  std::string confirm_label;
  std::string commit_tool;
  std::string dispatch_tool;
  mcp::Json commit_args;  // an object; null is written as {}
  bool title_required = false;
  bool target_choice = false;
  std::string work_summary;
  std::string conclusion;
  std::optional<std::vector<CommentModeChoice>> comment_modes;  // absent: null (not a task-submit card)
};

// The result `_meta` of a card: "ui" and "morvaneConfirmation".
mcp::Json ConfirmationCardMeta(const ConfirmationCard& card);

// A result with no content and no structured content whose `_meta` is the card's.
mcp::ToolResult ConfirmationCallToolResult(const ConfirmationCard& card);

// The card arguments of a commit input given as its JSON: the object with every number
// turned into a double (as a generic JSON decoder reads it). An input that failed to encode,
// or is not an object, gives {}.
mcp::Json EncodeConfirmationArgs(const base::Result<mcp::Json>& commit_input);

// The app page, as shipped.
std::string_view ConfirmationAppHtml();

// The app resource as listed.
mcp::Resource ConfirmationAppResource();

// The read handler: the page for exactly `ui://morvane/confirmation-v3`; any other URI fails
// with mcp::kResourceNotFound.
base::Result<mcp::ResourceContents> ReadConfirmationApp(const base::Context& ctx, const std::string& uri);

base::Status AddConfirmationAppResource(mcp::Server& server);

}  // namespace mcpserver
