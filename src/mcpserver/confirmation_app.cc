/*
 * Serves the embedded confirmation page as an MCP resource. The listing and the read handler both
 * start from ConfirmationPage, so the URI offered and the URI accepted stay the same.
 */
#include "mcpserver/confirmation_app.h"

#include "mcpserver/app_resource.h"
#include "mcpserver/app_uris.h"
#include "embedded/confirmation_app.h"

namespace mcpserver {
namespace {

AppPage ConfirmationPage() {
  // The last field is meta_on_read: false keeps the listing's `_meta` out of the read contents.
  return AppPage{kConfirmationAppUri, "morvane-confirmation", "Morvane 操作确认",
                 "通过按钮确认发布、提交和其他需要人类批准的操作", ConfirmationAppHtml(), false};
}

}  // namespace

std::string_view ConfirmationAppHtml() { return embedded::kConfirmationApp; }

mcp::Resource ConfirmationAppResource() { return AppPageResource(ConfirmationPage()); }

base::Result<mcp::ResourceContents> ReadConfirmationApp(const base::Context& /*ctx*/, const std::string& uri) {
  return ReadAppPage(ConfirmationPage(), uri);
}

base::Status AddConfirmationAppResource(mcp::Server& server) {
  return server.AddResource(ConfirmationAppResource(), ReadConfirmationApp);
}

}  // namespace mcpserver
