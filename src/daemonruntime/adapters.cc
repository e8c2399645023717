/*
 * Connects the daemon to the service client, the loopback server and the binding store. Service
 * calls go straight through to the client. Open checks a request against the run's settings and
 * builds a server around a ConfirmingResolver, which answers a binding key from the store or, when
 * the store has none, from the root confirmer. RootSerializedLauncher wraps another launcher and
 * takes the root's writer lock before passing a launch on.
 */
#include "daemonruntime/adapters.h"

#include "taskbinding/errors.h"
#include "taskbinding/roots.h"
#include "watchdaemon/root_confirmation.h"

namespace daemonruntime {
namespace {

// The parts are positional, so their order has to follow taskbinding::Key: origin, team, task,
// user, installation.
taskbinding::Key StoreKey(const loopback::BindingKey& key) {
  return {key.server_origin, key.team_id, key.task_public_id, key.user_id, key.installation_id};
}

// The endpoint's binding for `key`: the stored root, validated again.
base::Result<loopback::Binding> Resolved(const loopback::BindingKey& key, const taskbinding::Binding& binding) {
  // On failure the caller gets this error and no binding, even for a root recorded a moment ago.
  ASSIGN_OR_RETURN(std::string root, binding.WorkingDirectory());
  return loopback::Binding{key, std::move(root)};
}

// The loopback server as the daemon drives it.
class Endpoint final : public watchdaemon::LoopbackServer {
 public:
  explicit Endpoint(std::unique_ptr<loopback::Server> server) : server_(std::move(server)) {}
  base::Status Close() override { return server_->Close(); }
  int Port() const override { return server_->Port(); }
  base::Status Serve() override { return server_->Serve(); }

 private:
  std::unique_ptr<loopback::Server> server_;
};

}  // namespace

base::Status ServiceClient::HeartbeatDaemon(const base::Context& ctx, const uuid::UUID& boot_id, int port) {
  return client_.HeartbeatDaemon(ctx, boot_id, port);
}

base::Result<apiclient::DaemonRegistration> ServiceClient::RegisterDaemon(const base::Context& ctx,
                                                                          const uuid::UUID& boot_id, int port) {
  return client_.RegisterDaemon(ctx, boot_id, port);
}

base::Status ServiceClient::UnregisterDaemon(const base::Context& ctx, const uuid::UUID& boot_id) {
  return client_.UnregisterDaemon(ctx, boot_id);
}

base::Status ServiceClient::AckNotificationDelivery(const base::Context& ctx, std::int64_t delivered_up_to_seq) {
  return client_.AckNotificationDelivery(ctx, delivered_up_to_seq);
}

base::Result<apiclient::NotificationDeliveryPage> ServiceClient::ListNotificationDelivery(const base::Context& ctx,
                                                                                         std::int64_t after_seq,
                                                                                         int limit) {
  return client_.ListNotificationDelivery(ctx, after_seq, limit);
}

base::Result<task::TaskContextPage> ServiceClient::GetTaskContext(const base::Context& ctx,
                                                                  const task::TaskContextQuery& query) {
  return client_.GetTaskContext(ctx, query);
}

base::Result<loopback::Binding> ConfirmingResolver::ResolveBinding(const base::Context& ctx,
                                                                   const loopback::BindingKey& key) {
  // Refused before the store is read, so without a confirmer even a task already bound gets no
  // answer.
  if (confirmer_ == nullptr) return taskbinding::kErrInvalidArgument;
  std::lock_guard lock(mu_);
  if (auto err = ctx.Err()) return *err;
  const taskbinding::Key store_key = StoreKey(key);
  // Looked up under the lock: of two first requests for one task, the second waits and then finds
  // the root the first recorded, so nobody is asked twice.
  auto found = store_.Resolve(ctx, store_key);
  if (found.ok()) return Resolved(key, *found);
  // Only a missing binding leads to a question; any other store error goes back as it is, so an
  // unreadable store is not taken for an unbound task.
  if (!found.error().Is(taskbinding::kErrBindingNotFound)) return found.error();

  watchdaemon::RootConfirmationRequest request;
  request.identity = {key.server_origin, key.team_id, key.task_public_id, key.user_id, key.installation_id};
  request.normalize_root = [](const std::string& path) { return taskbinding::NormalizeRoot(path); };
  ASSIGN_OR_RETURN(std::string root, confirmer_->ConfirmRoot(ctx, request));
  // Recorded only after the confirmer has answered; if ConfirmRoot fails, nothing is stored here
  // and a later request can ask again.
  ASSIGN_OR_RETURN(taskbinding::Binding binding, store_.ConfirmInitial(ctx, store_key, root));
  return Resolved(key, binding);
}

base::Status RootSerializedLauncher::LaunchHost(const base::Context& ctx, const loopback::LaunchRequest& request) {
  if (next_ == nullptr) return kErrLaunchRuntimeUnavailable;
  // A failure to get the lock returns here, before next_ is called.
  ASSIGN_OR_RETURN(taskbinding::RootWriterLock lock, store_.AcquireRootWriter(ctx, request.binding.root));
  base::Status launched = next_->LaunchHost(ctx, request);
  // The launch's outcome is what counts; the lock goes with its handle in any case.
  base::ConsumeError(lock.Close());
  return launched;
}

base::Result<std::unique_ptr<watchdaemon::LoopbackServer>> LoopbackFactory::Open(
    const watchdaemon::LoopbackOpenRequest& request) {
  const credentialstore::Installation& installation = settings_.installation;
  // Comparing the installations is not enough, since two with nil ids could also match; the ids
  // are therefore tested as well.
  if (settings_.launcher == nullptr || request.boot_id.IsNil() || request.root_confirmer == nullptr ||
      request.installation != installation || installation.installation_id.IsNil() || installation.user_id.IsNil()) {
    return kErrLoopbackRuntimeUnavailable;
  }
  loopback::Config config;
  config.server_origin = settings_.server_origin;
  config.app_origin = settings_.app_origin;
  config.user_id = installation.user_id;
  config.installation_id = installation.installation_id;
  config.boot_id = request.boot_id;
  config.keyring = settings_.keyring;
  // Each opened server gets its own mutex this way, so confirmations queue per server and not
  // across the factory.
  config.bindings = std::make_shared<ConfirmingResolver>(settings_.bindings, request.root_confirmer);
  config.launcher = settings_.launcher;
  config.clock = settings_.clock;
  ASSIGN_OR_RETURN(std::unique_ptr<loopback::Server> server, loopback::Server::Open(config));
  return std::unique_ptr<watchdaemon::LoopbackServer>(std::make_unique<Endpoint>(std::move(server)));
}

}  // namespace daemonruntime
