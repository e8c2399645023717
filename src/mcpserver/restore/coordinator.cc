// Building the restore coordinator from the server's configuration.
#include "mcpserver/restore/coordinator.h"

#include "serverurl/serverurl.h"
#include "unicode/unicode.h"

namespace mcpserver::restore {

RestoreCoordinator::RestoreCoordinator(RestoreOptions options)
    : options_(std::move(options)),
      engine_scan_(dynamic_cast<const localpublish::Scanner*>(options_.scanner.get()) != nullptr) {}

std::shared_ptr<RestoreCoordinator> NewRestoreCoordinator(const Config& config) {
  if (config.credential_store == nullptr) return nullptr;
  base::Result<std::string> origin = serverurl::Parse(config.server_url);
  if (!origin.ok()) return nullptr;
  RestoreOptions options;
  options.server_url = *origin;
  options.http = config.http_client.value_or(apiclient::HTTPClient{});
  options.credentials = config.credential_store;
  options.scanner = config.scanner != nullptr ? config.scanner : std::make_shared<localpublish::Scanner>();
  options.locks = config.lock_manager;
  if (!options.locks.has_value()) {
    base::Result<localsync::LockManager> locks = localsync::NewDefaultLockManager();
    if (!locks.ok()) return nullptr;
    options.locks = std::move(locks).value();
  }
  options.bindings = config.binding_store;
  options.device_name = std::string(unicode::TrimSpace(config.device_name));
  if (options.device_name.empty()) options.device_name = std::string(localsync::kDefaultDeviceName);
  options.runner = config.restore_runner;
  return std::make_shared<RestoreCoordinator>(std::move(options));
}

}  // namespace mcpserver::restore
