// What the watch daemon needs of the parts it runs with, declared here as it uses them: the
// service's registration and notification feed, the loopback launch server, the optional faces of
// its notifier, and the notification delivery worker. The daemon runtime builds the real ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apiclient/daemon_records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/records.h"
#include "uuid/uuid.h"
#include "watchdaemon/notifier.h"
#include "watchdaemon/root_confirmation.h"

namespace watchdaemon {

class RegistrationAPI {
 public:
  virtual ~RegistrationAPI() = default;
  virtual base::Status HeartbeatDaemon(const base::Context& ctx, const uuid::UUID& boot_id, int port) = 0;
  virtual base::Result<apiclient::DaemonRegistration> RegisterDaemon(const base::Context& ctx,
                                                                     const uuid::UUID& boot_id, int port) = 0;
  virtual base::Status UnregisterDaemon(const base::Context& ctx, const uuid::UUID& boot_id) = 0;
};

// The service's notification feed, for the delivery worker.
class NotificationAPI {
 public:
  virtual ~NotificationAPI() = default;
  virtual base::Status AckNotificationDelivery(const base::Context& ctx, std::int64_t delivered_up_to_seq) = 0;
  virtual base::Result<apiclient::NotificationDeliveryPage> ListNotificationDelivery(const base::Context& ctx,
                                                                                    std::int64_t after_seq,
                                                                                    int limit) = 0;
};

// The loopback launch server of one run.
class LoopbackServer {
 public:
  virtual ~LoopbackServer() = default;
  virtual base::Status Close() = 0;
  virtual int Port() const = 0;
  // Blocks until the server is closed (success) or fails.
  virtual base::Status Serve() = 0;
};

struct LoopbackOpenRequest {
  uuid::UUID boot_id;
  credentialstore::Installation installation;
  std::shared_ptr<RootConfirmer> root_confirmer;
};

class LoopbackFactory {
 public:
  virtual ~LoopbackFactory() = default;
  virtual base::Result<std::unique_ptr<LoopbackServer>> Open(const LoopbackOpenRequest& request) = 0;
};

// Brings the service's notification feed to the desktop while the daemon runs: pages through the
// feed, shows what it finds through the notifier and acknowledges what was shown. Returns when
// `ctx` ends.
class NotificationWorker {
 public:
  virtual ~NotificationWorker() = default;
  virtual void Run(const base::Context& ctx, NotificationAPI& api, Notifier& notifier, const std::string& app_origin,
                   const base::Clock& clock) = 0;
};

}  // namespace watchdaemon
