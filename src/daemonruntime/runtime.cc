// The runner: its configuration, its preflight, and the wiring of one daemon run.
#include "daemonruntime/runtime.h"

#include <algorithm>

#include "daemonruntime/adapters.h"
#include "encoding/base64.h"
#include "platform/path_policy.h"
#include "serverurl/serverurl.h"
#include "tasklaunch/tasklaunch.h"
#include "unicode/unicode.h"
#include "watchdaemon/app_directory.h"
#include "watchdaemon/daemon.h"
#include "watchdaemon/errors.h"
#include "watchdaemon/notification_delivery.h"
#include "watchdaemon/system_notifier.h"

namespace daemonruntime {
namespace {

// Looks at the first and last character only: "a b" gives false, "a " gives true. Empty text gives
// false, so callers test for it themselves.
bool HasSurroundingSpace(const std::string& text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return !text.empty() && (space(text.front()) || space(text.back()));
}

// NUL is valid UTF-8, so it needs the separate search.
bool ValidKeyID(const std::string& id) {
  return !id.empty() && !HasSurroundingSpace(id) && unicode::ValidUTF8(id) &&
         id.find('\0') == std::string::npos;
}

base::Result<PublicKey> DecodePublicKey(const std::string& text) {
  if (text.empty() || HasSurroundingSpace(text)) return base::Error(kErrInvalidPublicKey);
  // The strict decoder refuses any text that does not re-encode to itself.
  auto bytes = encoding::Base64Decode(text, encoding::Base64Variant::kStandard);
  // The size has to match exactly because the copy below writes every decoded byte into a
  // fixed-size key: extra bytes would run past its end, missing ones would leave its tail unset.
  if (!bytes.ok() || bytes->size() != PublicKey{}.size()) return base::Error(kErrInvalidPublicKey);
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool CanonicalOrigin(const std::string& origin) {
  // An origin spelled otherwise than the parser returns it is refused, not rewritten, because
  // ActiveBinding later compares origins as plain text.
  auto parsed = serverurl::ParseHTTPSOrigin(origin);
  return parsed.ok() && *parsed == origin;
}

// Empty, or absolute and already clean.
bool UsableDirectory(const std::string& dir) {
  // A path that Clean would alter is refused, not repaired; SelectBindingStore later compares the
  // two directories as text.
  const platform::PathPolicy& paths = platform::NativePolicy();
  return dir.empty() || (paths.IsAbsolute(dir) && paths.Clean(dir) == dir);
}

// A binding in force for this device's signed-in user on the runner's service.
bool ActiveBinding(const std::vector<taskbinding::Binding>& bindings, const std::string& server_origin,
                   const credentialstore::Installation& installation) {
  return std::any_of(bindings.begin(), bindings.end(), [&](const taskbinding::Binding& b) {
    return !b.invalidated_at && b.server_origin == server_origin && b.user_id == installation.user_id &&
           b.installation_id == installation.installation_id;
  });
}

bool NotificationsEnabled(watchdaemon::Notifier& notifier) {
  // A notifier that does not implement NotificationConfigurator counts as switched off.
  auto* configurator = dynamic_cast<watchdaemon::NotificationConfigurator*>(&notifier);
  return configurator != nullptr && configurator->NotificationsEnabled();
}

}  // namespace

// Gives a ring of one key, or of two when a previous key is set. Undecodable key text yields
// kErrInvalidPublicKey and the other faults kErrInvalidConfiguration; New turns both into the
// latter.
base::Result<Keyring> DecodeKeyring(const std::string& current_id, const std::string& current_key,
                                    const std::string& previous_id, const std::string& previous_key) {
  if (!ValidKeyID(current_id) || current_key.empty()) return base::Error(kErrInvalidConfiguration);
  if (previous_id.empty() != previous_key.empty()) return base::Error(kErrInvalidConfiguration);
  // Equal ids would share one entry of the ring, and the previous key would overwrite the current
  // one.
  if (!previous_id.empty() && (!ValidKeyID(previous_id) || previous_id == current_id)) {
    return base::Error(kErrInvalidConfiguration);
  }
  Keyring ring;
  ASSIGN_OR_RETURN(ring[current_id], DecodePublicKey(current_key));
  if (!previous_id.empty()) {
    ASSIGN_OR_RETURN(ring[previous_id], DecodePublicKey(previous_key));
  }
  return ring;
}

base::Result<Runner> New(const Config& config) {
  if (!CanonicalOrigin(config.server_origin) || !CanonicalOrigin(config.app_origin)) {
    return base::Error(kErrInvalidConfiguration);
  }
  if (config.credentials == nullptr) return base::Error(kErrInvalidConfiguration);
  auto keyring = DecodeKeyring(config.current_key_id, config.current_public_key_base64, config.previous_key_id,
                               config.previous_public_key_base64);
  if (!keyring.ok()) return base::Error(kErrInvalidConfiguration);
  if (!UsableDirectory(config.app_directory) || !UsableDirectory(config.legacy_app_directory)) {
    return base::Error(kErrInvalidConfiguration);
  }
  // SelectBindingStore consults a legacy directory only for kDudorazed, so one set for kCodex is
  // refused here instead of being ignored.
  if (config.host == credentialstore::Host::kCodex && !config.legacy_app_directory.empty()) {
    return base::Error(kErrInvalidConfiguration);
  }
  Runner runner;
  runner.config_ = config;
  runner.keyring_ = std::move(keyring).value();
  // A Runner starts out disabled; this is reached only after all the checks above have passed.
  runner.disabled_ = false;
  return runner;
}

Runner Disabled(base::Error reason) {
  Runner runner;
  runner.disabled_reason_ = std::move(reason);
  return runner;
}

// Checks run from the request to the credentials to the binding store, and the first to fail
// decides the error. In this method kErrInvalidConfiguration is watchdaemon's sentinel, not the
// one of the same name that New returns.
base::Status Runner::Run(const base::Context& ctx, const watchdaemon::Request& request,
                         const watchdaemon::StatusEmitter& emit) const {
  using watchdaemon::kErrInvalidConfiguration;
  if (disabled_) return disabled_reason_;
  // The modes exclude each other: loopback-only needs an empty workspace root (true != true is
  // false, so it passes) and workspace mode needs one set (false != false). The other two
  // combinations are refused.
  if (request.loopback_only != request.workspace_root.empty()) return kErrInvalidConfiguration;
  // Starting without a binding needs loopback-only mode and a confirmer, as ConfirmingResolver can
  // only create a first binding by asking one.
  if (request.allow_unbound && (!request.loopback_only || request.root_confirmer == nullptr)) {
    return kErrInvalidConfiguration;
  }
  if (config_.credentials == nullptr || keyring_.empty()) return kErrInvalidConfiguration;
  const base::Clock& clock = config_.clock != nullptr ? *config_.clock : base::SystemClock();

  auto installation = credentialstore::LoadInstallationForCurrentDevice(ctx, *config_.credentials);
  if (!installation.ok()) return watchdaemon::kErrAuthentication;
  auto client = apiclient::Client::NewAuthenticated(
      config_.server_origin, config_.http_client.value_or(apiclient::HTTPClient{}), installation->credential);
  if (!client.ok()) return watchdaemon::kErrAuthentication;
  ASSIGN_OR_RETURN(std::string app_directory, ResolveAppDirectory());
  auto store = SelectBindingStore(ctx, app_directory);
  if (!store.ok()) return watchdaemon::kErrDaemonStateRead;

  // Only loopback-only mode serves task bindings; workspace mode counts as having none and
  // watches its folder with the watch engine.
  bool active_binding = false;
  std::shared_ptr<watchdaemon::WorkspaceWatcher> watcher;
  if (request.loopback_only) {
    auto bindings = store->List(ctx);
    if (!bindings.ok()) return watchdaemon::kErrDaemonStateRead;
    active_binding = ActiveBinding(*bindings, config_.server_origin, *installation);
    // With allow_unbound the run goes on and a binding can be confirmed later, but active_binding
    // is not computed again and stays false for this run.
    if (!active_binding && !request.allow_unbound) return watchdaemon::kErrBindingRequired;
  } else {
    localsync::WatchEngineOptions watch;
    watch.server_origin = config_.server_origin;
    watch.api = localsync::NewClientWatchAPI(*client);
    watch.credentials = config_.credentials;
    watch.clock = config_.clock;
    auto engine = localsync::NewWatchEngine(std::move(watch));
    if (!engine.ok()) return kErrInvalidConfiguration;
    watcher = std::make_shared<EngineWatcher>(std::move(engine).value());
  }

  // client is moved from here, so the watch API above has to be made first and nothing below may
  // use client.
  auto service = std::make_shared<ServiceClient>(std::move(*client));
  // known_folder alone decides: without it, the whole configured set is replaced by the system's,
  // other members included.
  hostlaunch::InstallQueries installs =
      config_.host_installs.known_folder ? config_.host_installs : hostlaunch::SystemInstallQueries();
  auto hosts = std::make_shared<HostStarter>(
      hostlaunch::Launcher(std::make_shared<hostlaunch::ExecCommandRunner>(), std::move(installs)));
  auto task_launcher =
      std::make_shared<tasklaunch::Launcher>(service, std::make_shared<StoreContextWriter>(*store), hosts);

  std::shared_ptr<watchdaemon::Notifier> notifier = config_.notifier;
  if (notifier == nullptr) {
    notifier = watchdaemon::NewSystemNotifierForHost(std::string(credentialstore::ToString(config_.host)), app_directory,
                                                     config_.notifier_sha256);
  }
  // active_binding is true only in loopback-only mode, so workspace mode gets false here. Without
  // a binding the notifier is not even asked.
  const bool worker_enabled = active_binding && NotificationsEnabled(*notifier);

  LoopbackFactory::Settings loopback;
  loopback.server_origin = config_.server_origin;
  loopback.app_origin = config_.app_origin;
  loopback.installation = *installation;
  loopback.keyring = keyring_;
  loopback.bindings = *store;
  // The resolver, the context writer and this lock all use the selected store, so when the legacy
  // one is chosen it serves all three.
  loopback.launcher = std::make_shared<RootSerializedLauncher>(*store, task_launcher);
  loopback.clock = &clock;

  watchdaemon::Config daemon;
  daemon.app_directory = app_directory;
  daemon.app_origin = config_.app_origin;
  daemon.credentials = config_.credentials;
  daemon.registrations = service;
  daemon.loopback = std::make_shared<LoopbackFactory>(std::move(loopback));
  daemon.watcher = std::move(watcher);
  daemon.notifications = service;
  daemon.notifier = notifier;
  daemon.clock = &clock;
  daemon.loopback_notification_worker_enabled = worker_enabled;
  daemon.notification_worker =
      config_.notification_worker != nullptr ? config_.notification_worker : watchdaemon::NewFeedNotificationWorker();
  auto built = watchdaemon::Daemon::New(std::move(daemon));
  if (!built.ok()) return kErrInvalidConfiguration;
  return built->Run(ctx, request, emit);
}

base::Result<taskbinding::Store> Runner::SelectBindingStore(const base::Context& ctx,
                                                            const std::string& app_directory) const {
  const base::Clock& clock = config_.clock != nullptr ? *config_.clock : base::SystemClock();
  ASSIGN_OR_RETURN(taskbinding::Store store, taskbinding::NewStore(app_directory, clock));
  // A listing that fails here is an error and not a reason to try the legacy directory; otherwise
  // an unreadable store would pass for an empty one.
  ASSIGN_OR_RETURN(std::vector<taskbinding::Binding> bindings, store.List(ctx));
  const std::string& legacy = config_.legacy_app_directory;
  // The test is emptiness, not ActiveBinding: a single listed binding, even another user's, keeps
  // the app directory's store in use.
  if (config_.host != credentialstore::Host::kDudorazed || !bindings.empty() || legacy.empty() ||
      legacy == app_directory) {
    return store;
  }
  // Every failure on the legacy side leaves the app directory's store in use.
  auto legacy_store = taskbinding::NewStore(legacy, clock);
  if (!legacy_store.ok()) return store;
  auto legacy_bindings = legacy_store->List(ctx);
  if (!legacy_bindings.ok() || legacy_bindings->empty()) return store;
  // Nothing is copied over: the run works on the legacy directory itself, and the next run chooses
  // again by the same test.
  return legacy_store;
}

// Tests the app directory only; credentials, bindings and the service are left to Run, so a pass
// here does not mean Run will start.
base::Status Runner::Preflight() const {
  if (disabled_) return disabled_reason_;
  ASSIGN_OR_RETURN(std::string directory, ResolveAppDirectory());
  return watchdaemon::preflightAppDirectory(directory);
}

base::Result<std::string> Runner::ResolveAppDirectory() const {
  if (!config_.app_directory.empty()) return config_.app_directory;
  auto directory = watchdaemon::AppDirectoryForHost(config_.host);
  if (!directory.ok()) return base::Error(watchdaemon::kErrInvalidConfiguration);
  return directory;
}

}  // namespace daemonruntime
