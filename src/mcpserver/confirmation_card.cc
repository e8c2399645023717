/*
 * Builds the `_meta` that makes a host open the confirmation app, and serves that app's page.
 * EncodeConfirmationArgs prepares the arguments a card carries, and ConfirmationCardMeta writes
 * the card beside a `ui` member. That member names the same URI the page is listed and read under.
 */
#include "mcpserver/confirmation_card.h"

#include "embedded/confirmation_app.h"
#include "mcpserver/app_resource.h"
#include "mcpserver/canonical_json.h"

namespace mcpserver {
namespace {

mcp::Json CommentModesJson(const std::optional<std::vector<CommentModeChoice>>& modes) {
  // Absent gives null while a present but empty list gives [], so the two stay distinct for the
  // page.
  if (!modes) return mcp::Json();
  mcp::Json list = mcp::Json::EmptyArray();
  for (const CommentModeChoice& mode : *modes) {
    list.Append(mcp::MakeObject({{"label", mcp::Str(mode.label)}, {"value", mcp::Str(mode.value)}}));
  }
  return list;
}

AppPage ConfirmationPage() {
  return AppPage{kConfirmationAppUri, "morvane-confirmation", "Morvane 操作确认",
                 "通过按钮确认发布、提交和其他需要人类批准的操作", ConfirmationAppHtml(), false};
}

}  // namespace

mcp::Json ConfirmationCardMeta(const ConfirmationCard& card) {
  // The object test on commit_args turns arrays and scalars into {} as well as null, so the page
  // finds an object there whatever the card held.
  mcp::Json body = mcp::MakeObject({
      {"kind", mcp::Str(card.kind)},
      {"title", mcp::Str(card.title)},
      {"description", mcp::Str(card.description)},
      {"confirm_label", mcp::Str(card.confirm_label)},
      {"commit_tool", mcp::Str(card.commit_tool)},
      {"dispatch_tool", mcp::Str(card.dispatch_tool)},
      {"commit_args", card.commit_args.is_object() ? card.commit_args : mcp::Json::EmptyObject()},
      {"title_required", mcp::Json::Bool(card.title_required)},
      {"target_choice", mcp::Json::Bool(card.target_choice)},
      {"work_summary", mcp::Str(card.work_summary)},
      {"conclusion", mcp::Str(card.conclusion)},
      {"comment_modes", CommentModesJson(card.comment_modes)},
  });
  return mcp::MakeObject({{"ui", AppUiMember(kConfirmationAppUri)}, {"morvaneConfirmation", std::move(body)}});
}

mcp::ToolResult ConfirmationCallToolResult(const ConfirmationCard& card) {
  mcp::ToolResult result;
  result.meta = ConfirmationCardMeta(card);
  return result;
}

mcp::Json EncodeConfirmationArgs(const base::Result<mcp::Json>& commit_input) {
  if (!commit_input.ok() || !commit_input->is_object()) return mcp::Json::EmptyObject();
  // A number beyond a double's range costs the whole object, not just its own member: {"a": 1,
  // "b": 1e400} ends as {}, so the card never carries part of the arguments.
  base::Result<mcp::Json> converted = NumbersAsDoubles(*commit_input);
  return converted.ok() ? std::move(converted).value() : mcp::Json::EmptyObject();
}

std::string_view ConfirmationAppHtml() { return embedded::kConfirmationApp; }

mcp::Resource ConfirmationAppResource() { return AppPageResource(ConfirmationPage()); }

base::Result<mcp::ResourceContents> ReadConfirmationApp(const base::Context& /*ctx*/, const std::string& uri) {
  return ReadAppPage(ConfirmationPage(), uri);
}

base::Status AddConfirmationAppResource(mcp::Server& server) {
  return server.AddResource(ConfirmationAppResource(), ReadConfirmationApp);
}

}  // namespace mcpserver
