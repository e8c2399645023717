/*
 * Serves the embedded onboarding page as an MCP resource, building both the registered entry and
 * the read reply from one page description so that they agree.
 */
#include "mcpserver/onboarding/onboarding_app.h"

#include "mcpserver/app_resource.h"
#include "mcpserver/app_uris.h"
#include "embedded/onboarding_app.h"

namespace mcpserver {
namespace {

AppPage OnboardingPage() {
  return AppPage{kOnboardingAppUri, "morvane-onboarding", "Morvane", "Morvane 登录、项目授权和工作台操作卡片",
                 OnboardingAppHtml(), true};
}

}  // namespace

std::string_view OnboardingAppHtml() { return embedded::kOnboardingApp; }

mcp::Resource OnboardingAppResource() { return AppPageResource(OnboardingPage()); }

// `uri` is passed on unchecked; ReadAppPage gets it together with the page description.
base::Result<mcp::ResourceContents> ReadOnboardingApp(const base::Context& /*ctx*/, const std::string& uri) {
  return ReadAppPage(OnboardingPage(), uri);
}

base::Status AddOnboardingAppResource(mcp::Server& server) {
  return server.AddResource(OnboardingAppResource(), ReadOnboardingApp);
}

}  // namespace mcpserver
