/*
 * Turns an AppPage record into the JSON and structures that MCP clients see: the member that
 * points to the page, its entry as a resource, and its contents when read. Entry and contents
 * share one MIME type and one builder for the isolation metadata.
 */
#include "mcpserver/app_resource.h"

namespace mcpserver {
namespace {

// The page may reach no other origin.
mcp::Json IsolatedPageMeta() {
  mcp::Json empty = mcp::Json::EmptyArray();
  mcp::Json csp = mcp::MakeObject({{"connectDomains", empty}, {"resourceDomains", empty}, {"frameDomains", empty}});
  return mcp::MakeObject({{"ui", mcp::MakeObject({{"csp", std::move(csp)}})}});
}

}  // namespace

mcp::Json AppUiMember(std::string_view uri) {
  return mcp::MakeObject(
      {{"resourceUri", mcp::Str(uri)}, {"visibility", mcp::MakeArray({mcp::Str("model"), mcp::Str("app")})}});
}

mcp::Resource AppPageResource(const AppPage& page) {
  mcp::Resource resource;
  resource.uri = std::string(page.uri);
  resource.name = std::string(page.name);
  resource.title = std::string(page.title);
  resource.description = std::string(page.description);
  resource.mime_type = std::string(kAppMimeType);
  resource.meta = IsolatedPageMeta();
  return resource;
}

base::Result<mcp::ResourceContents> ReadAppPage(const AppPage& page, const std::string& uri) {
  // The URI must match exactly; any other gets the not-found error.
  if (uri != page.uri) {
    return base::Error::Tagged(mcp::kResourceNotFound, std::string(mcp::kResourceNotFound.text));
  }
  // The resource entry always carries the isolation metadata, the contents only when the page sets
  // meta_on_read.
  return mcp::ResourceContents{std::string(page.uri), std::string(kAppMimeType), std::string(page.html),
                               page.meta_on_read ? std::optional(IsolatedPageMeta()) : std::nullopt};
}

}  // namespace mcpserver
