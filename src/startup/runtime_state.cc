/*
 * Works in stages that feed one another: the stored installation supplies the credential for the
 * client, and the normalized root supplies the fingerprint the client asks about. The fields set
 * before a return therefore show how far it got; `authenticated` with a workspace_root_error means
 * that the login was read but the service was not asked.
 */
#include "startup/runtime_state.h"

#include "apiclient/errors.h"
#include "credentialstore/errors.h"
#include "mcpserver/onboarding/workspace_authorization.h"
#include "taskbinding/roots.h"

namespace startup {

mcpserver::RuntimeState ResolveMCPRuntimeState(const base::Context& ctx, credentialstore::Store& store,
                                               const std::string& server_origin, const std::string& workspace_root,
                                               const apiclient::HTTPClient& http, const VersionSettings& versions) {
  mcpserver::RuntimeState state;
  state.plugin_installed = true;
  state.cli_available = true;
  state.cli_source = "plugin";
  // Two empty versions would be equal, so an empty plug-in version is ruled out first. A mismatch
  // is only recorded and does not stop the steps below.
  state.compatible = !versions.plugin_version.empty() && versions.plugin_version == versions.version &&
                     versions.protocol_version == "m2";
  state.server_compatibility = "unverified";

  auto installation = credentialstore::LoadInstallationForCurrentDevice(ctx, store);
  if (!installation.ok()) {
    state.authentication_error = installation.error();
    return state;
  }
  state.authenticated = true;

  auto root = taskbinding::NormalizeRoot(workspace_root);
  if (!root.ok()) {
    state.workspace_root_error = root.error();
    return state;
  }
  auto client = apiclient::Client::NewAuthenticated(server_origin, http, installation->credential);
  if (!client.ok()) {
    state.workspace_authorization_error = client.error();
    return state;
  }
  auto bound = client->WorkspaceAuthorized(ctx, mcpserver::WorkspaceFingerprint(*root));
  if (bound.ok()) {
    state.workspace_bound = *bound;
    return state;
  }
  const auto* rejection = bound.error().As<apiclient::APIError>();
  // Only a 401 takes back `authenticated`, which until here rested on the stored installation
  // alone. Other failures, including those that are no APIError, leave the login standing.
  if (rejection != nullptr && rejection->status_code == 401) {
    // The service no longer accepts this installation.
    state.authenticated = false;
    state.authentication_error = base::Error(credentialstore::kErrInvalid);
    state.refused_installation = installation->installation_id;
  } else {
    state.workspace_authorization_error = bound.error();
  }
  return state;
}

}  // namespace startup
