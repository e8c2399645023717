// Whether the agent is set up: the plug-in and program versions agree, this device is logged in,
// and the service has authorized the workspace. Never fails; each failure lands in one error
// field and ends the resolution.
#pragma once

#include <string>

#include "apiclient/client.h"
#include "base/context.h"
#include "credentialstore/store.h"
#include "mcpserver/config.h"

namespace startup {

// The build's settings that decide `compatible`.
struct VersionSettings {
  std::string version;
  std::string plugin_version;
  std::string protocol_version;
};

mcpserver::RuntimeState ResolveMCPRuntimeState(const base::Context& ctx, credentialstore::Store& store,
                                               const std::string& server_origin, const std::string& workspace_root,
                                               const apiclient::HTTPClient& http, const VersionSettings& versions);

}  // namespace startup
