/*
 * Offers the embedded onboarding page as an MCP resource. AddOnboardingAppResource registers the
 * listing entry together with ReadOnboardingApp, which answers a read with the HTML. Entry and
 * contents take their URI, MIME type and metadata from the same constants and the same helper, so
 * the content policy is the same in both.
 */
#include "mcpserver/onboarding_app.h"

#include "mcpserver/app_uris.h"
#include "embedded/onboarding_app.h"

namespace mcpserver {
namespace {

// The page may reach no other origin.
mcp::Json OnboardingAppMeta() {
  mcp::Json empty = mcp::Json::EmptyArray();
  mcp::Json csp = mcp::MakeObject({{"connectDomains", empty}, {"resourceDomains", empty}, {"frameDomains", empty}});
  return mcp::MakeObject({{"ui", mcp::MakeObject({{"csp", std::move(csp)}})}});
}

}  // namespace

std::string_view OnboardingAppHtml() { return embedded::kOnboardingApp; }

mcp::Resource OnboardingAppResource() {
  mcp::Resource resource;
  resource.uri = std::string(kOnboardingAppUri);
  resource.name = "morvane-onboarding";
  resource.title = "Morvane";
  resource.description = "Morvane 登录、项目授权和工作台操作卡片";
  resource.mime_type = std::string(kAppMimeType);
  resource.meta = OnboardingAppMeta();
  return resource;
}

base::Result<mcp::ResourceContents> ReadOnboardingApp(const base::Context& /*ctx*/, const std::string& uri) {
  // An exact comparison: a URI that differs even in case or by a trailing slash gets the not-found
  // error.
  if (uri != kOnboardingAppUri) {
    return base::Error::Tagged(mcp::kResourceNotFound, std::string(mcp::kResourceNotFound.text));
  }
  return mcp::ResourceContents{std::string(kOnboardingAppUri), std::string(kAppMimeType),
                               std::string(OnboardingAppHtml()), OnboardingAppMeta()};
}

base::Status AddOnboardingAppResource(mcp::Server& server) {
  return server.AddResource(OnboardingAppResource(), ReadOnboardingApp);
}

}  // namespace mcpserver
