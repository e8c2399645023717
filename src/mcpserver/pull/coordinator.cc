// Building the pull coordinator from the server's configuration.
#include "mcpserver/pull/coordinator.h"

#include "serverurl/serverurl.h"
#include "unicode/unicode.h"

namespace mcpserver::pull {

PullCoordinator::PullCoordinator(PullOptions options)
    : options_(std::move(options)),
      engine_scan_(dynamic_cast<const localpublish::Scanner*>(options_.scanner.get()) != nullptr) {}

bool EngineToolOptionsFrom(const Config& config, EngineToolOptions& options) {
  if (config.credential_store == nullptr) return false;
  base::Result<std::string> origin = serverurl::Parse(config.server_url);
  if (!origin.ok()) return false;
  options.server_url = *origin;
  options.http = config.http_client.value_or(apiclient::HTTPClient{});
  options.credentials = config.credential_store;
  options.scanner = config.scanner != nullptr ? config.scanner : std::make_shared<localpublish::Scanner>();
  options.locks = config.lock_manager;
  if (!options.locks.has_value()) {
    base::Result<localsync::LockManager> locks = localsync::NewDefaultLockManager();
    if (!locks.ok()) return false;
    options.locks = std::move(locks).value();
  }
  options.bindings = config.binding_store;
  options.device_name = std::string(unicode::TrimSpace(config.device_name));
  if (options.device_name.empty()) options.device_name = std::string(localsync::kDefaultDeviceName);
  return true;
}

std::shared_ptr<PullCoordinator> NewPullCoordinator(const Config& config) {
  PullOptions options;
  if (!EngineToolOptionsFrom(config, options)) return nullptr;
  options.runner = config.pull_runner;
  return std::make_shared<PullCoordinator>(std::move(options));
}

}  // namespace mcpserver::pull
