// Building the pull coordinator from the server's configuration.
#include "mcpserver/pull/coordinator.h"

#include "localsync/pull_api_client.h"
#include "serverurl/serverurl.h"
#include "unicode/unicode.h"

namespace mcpserver::pull {

// Turns the server's configuration into a pull coordinator and, later, into sync engines.
// NewPullCoordinator has EngineToolOptionsFrom fill the shared options, adds the configured runner
// and constructs the coordinator, which keeps them unchanged. NewToolEngine joins such options
// with one installation's credential, so the engine's service client is tied to that installation.
PullCoordinator::PullCoordinator(PullOptions options) : options_(std::move(options)) {}

// Fields are filled as the checks pass, so after false `options` may be half filled and must be
// dropped, as NewPullCoordinator does. `random` stays as the caller had it.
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
  // The trim comes before the emptiness test, so a name of white space alone also takes the
  // default.
  options.device_name = std::string(unicode::TrimSpace(config.device_name));
  if (options.device_name.empty()) options.device_name = std::string(localsync::kDefaultDeviceName);
  return true;
}

base::Result<std::unique_ptr<localsync::Engine>> NewToolEngine(const EngineToolOptions& options,
                                                               const credentialstore::Installation& installation,
                                                               std::string_view family, bool allow_m2_binding) {
  // The scanner is not handed to the engine below, so a configured substitute would be silently
  // passed over; it is refused instead. A null scanner fails the cast too.
  if (dynamic_cast<const localpublish::Scanner*>(options.scanner.get()) == nullptr) {
    return base::Error::New(std::string(family) + " engine scanner is unavailable");
  }
  // A null store skips the conversion and ends in the same error as one that yields no secret
  // store.
  std::shared_ptr<credentialstore::OperationSecretStore> secrets =
      options.credentials != nullptr ? credentialstore::AsOperationSecretStore(options.credentials) : nullptr;
  if (secrets == nullptr) return base::Error::New(std::string(family) + " operation secret store is unavailable");
  ASSIGN_OR_RETURN(apiclient::Client client,
                   apiclient::Client::NewAuthenticated(options.server_url, options.http, installation.credential));
  localsync::EngineOptions engine;
  engine.server_origin = options.server_url;
  engine.api = localsync::NewClientPullAPI(std::move(client));
  engine.credentials = options.credentials;
  engine.secrets = std::move(secrets);
  engine.bindings = options.bindings;
  engine.locks = options.locks;
  engine.device_name = options.device_name;
  engine.allow_m2_binding = allow_m2_binding;
  return localsync::NewEngine(std::move(engine));
}

std::shared_ptr<PullCoordinator> NewPullCoordinator(const Config& config) {
  PullOptions options;
  if (!EngineToolOptionsFrom(config, options)) return nullptr;
  options.runner = config.pull_runner;
  return std::make_shared<PullCoordinator>(std::move(options));
}

}  // namespace mcpserver::pull
