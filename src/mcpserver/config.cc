/*
 * Fills the gaps in a configuration and derives the first readiness record from it.
 * DefaultRuntimeState does not normalise, so an empty version handed straight to it reads as not
 * installed or not available.
 */
#include "mcpserver/config.h"

namespace mcpserver {

Config NormalizeConfig(Config config) {
  if (config.cli_version.empty()) config.cli_version = "dev";
  // Follows the CLI default, so two empty versions both become "dev" and agree.
  if (config.plugin_version.empty()) config.plugin_version = config.cli_version;
  if (config.protocol_version.empty()) config.protocol_version = "m2";
  return config;
}

RuntimeState DefaultRuntimeState(const Config& config) {
  RuntimeState state;
  state.plugin_installed = !config.plugin_version.empty();
  state.cli_available = !config.cli_version.empty();
  state.cli_source = "plugin";
  state.compatible = !config.plugin_version.empty() && config.plugin_version == config.cli_version &&
                     config.protocol_version == "m2";
  state.server_compatibility = "unverified";
  return state;
}

}  // namespace mcpserver
