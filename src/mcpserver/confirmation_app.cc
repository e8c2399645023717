#include "mcpserver/confirmation_app.h"

#include "mcpserver/app_uris.h"
#include "embedded/confirmation_app.h"

namespace mcpserver {

std::string_view ConfirmationAppHtml() { return embedded::kConfirmationApp; }

mcp::Resource ConfirmationAppResource() {
  mcp::Json empty = mcp::Json::EmptyArray();
  mcp::Json csp = mcp::MakeObject({{"connectDomains", empty}, {"resourceDomains", empty}, {"frameDomains", empty}});
  mcp::Resource resource;
  resource.uri = std::string(kConfirmationAppUri);
  resource.name = "morvane-confirmation";
  resource.title = "Morvane 操作确认";
  resource.description = "通过按钮确认发布、提交和其他需要人类批准的操作";
  resource.mime_type = std::string(kAppMimeType);
  resource.meta = mcp::MakeObject({{"ui", mcp::MakeObject({{"csp", std::move(csp)}})}});
  return resource;
}

base::Result<mcp::ResourceContents> ReadConfirmationApp(const base::Context& /*ctx*/, const std::string& uri) {
  if (uri != kConfirmationAppUri) {
    return base::Error::Tagged(mcp::kResourceNotFound, std::string(mcp::kResourceNotFound.text));
  }
  return mcp::ResourceContents{std::string(kConfirmationAppUri), std::string(kAppMimeType),
                               std::string(ConfirmationAppHtml()), std::nullopt};
}

base::Status AddConfirmationAppResource(mcp::Server& server) {
  return server.AddResource(ConfirmationAppResource(), ReadConfirmationApp);
}

}  // namespace mcpserver
