// Building the restore coordinator from the server's configuration.
#include "mcpserver/restore/coordinator.h"

namespace mcpserver::restore {

RestoreCoordinator::RestoreCoordinator(RestoreOptions options) : options_(std::move(options)) {}

std::shared_ptr<RestoreCoordinator> NewRestoreCoordinator(const Config& config) {
  RestoreOptions options;
  if (!pull::EngineToolOptionsFrom(config, options)) return nullptr;
  options.runner = config.restore_runner;
  return std::make_shared<RestoreCoordinator>(std::move(options));
}

}  // namespace mcpserver::restore
