/*
 * Serves the confirmation page as an MCP resource and turns a prepared change into the JSON its
 * card reads. Registering and reading both build the page record through Page(), so URI, texts and
 * HTML agree on either path. NativeNotificationConfirmationMeta copies the change, token and hash
 * of a prepared output into the arguments of the commit call, where the coordinator compares them
 * with the operation it stored. Nothing here keeps state between calls.
 */
#include "mcpserver/notifications/confirmation_app.h"

#include "embedded/native_notification_confirmation_app.h"
#include "mcpserver/app_resource.h"
#include "mcpserver/app_resource.h"
#include "mcpserver/notifications/coordinator.h"

namespace mcpserver {
namespace {

struct CardText {
  std::string_view change;
  std::string_view title;
  std::string_view confirm_label;
};
constexpr CardText kCardTexts[] = {
    {"enable", "启用原生通知", "确认启用"},
    {"update", "更新原生通知", "确认更新"},
    {"disable", "禁用原生通知", "确认禁用"},
};

AppPage Page() {
  return AppPage{kNativeNotificationConfirmationAppUri, "morvane-native-notification-confirmation",
                 "Morvane 原生通知确认", "确认启用、禁用或更新当前宿主的原生通知",
                 NativeNotificationConfirmationAppHtml(), false};
}

}  // namespace

std::string_view NativeNotificationConfirmationAppHtml() { return embedded::kNativeNotificationConfirmationApp; }

mcp::Resource NativeNotificationConfirmationAppResource() { return AppPageResource(Page()); }

base::Result<mcp::ResourceContents> ReadNativeNotificationConfirmationApp(const base::Context& /*ctx*/,
                                                                          const std::string& uri) {
  return ReadAppPage(Page(), uri);
}

base::Status AddNativeNotificationConfirmationAppResource(mcp::Server& server) {
  return server.AddResource(NativeNotificationConfirmationAppResource(), ReadNativeNotificationConfirmationApp);
}

mcp::Json NativeNotificationConfirmationMeta(const PrepareNativeNotificationChangeOutput& prepared) {
  // A change that matches no row leaves the title and the confirm label empty; no error is raised
  // for it.
  CardText text{};
  for (const CardText& row : kCardTexts) {
    if (row.change == prepared.change) text = row;
  }
  // An update shows both versions, as in "1.2.0 -> 1.3.0 / " and the identity. The other changes
  // show the platform, as in "windows-amd64 / " and the identity.
  std::string description = prepared.change == "update"
                                ? prepared.previous_version + " -> " + prepared.next_version + " / " + prepared.identity
                                : prepared.platform + " / " + prepared.identity;
  mcp::Json args = mcp::MakeObject({{"change", mcp::Str(prepared.change)},
                                    {"operation_token", mcp::Str(prepared.operation_token)},
                                    {"confirmation_hash", mcp::Str(prepared.confirmation_hash)}});
  // Empty values stay in the card as empty strings, unlike ToJson, which leaves such keys out.
  // When enabling, previous_version is empty because no accepted release exists yet.
  mcp::Json card = mcp::MakeObject({{"kind", mcp::Str("native_notification_change")},
                                    {"change", mcp::Str(prepared.change)},
                                    {"title", mcp::Str(text.title)},
                                    {"description", mcp::Str(description)},
                                    {"confirm_label", mcp::Str(text.confirm_label)},
                                    {"platform", mcp::Str(prepared.platform)},
                                    {"identity", mcp::Str(prepared.identity)},
                                    {"previous_version", mcp::Str(prepared.previous_version)},
                                    {"next_version", mcp::Str(prepared.next_version)},
                                    {"commit_tool", mcp::Str(kNativeNotificationCommitTool)},
                                    {"commit_args", std::move(args)}});
  return mcp::MakeObject(
      {{"ui", AppUiMember(kNativeNotificationConfirmationAppUri)}, {"morvaneNativeNotificationConfirmation", std::move(card)}});
}

}  // namespace mcpserver
