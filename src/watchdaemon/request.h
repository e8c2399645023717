// One daemon life as a caller asks for it: loopback-only inside the MCP server, or workspace mode
// for the command `watch --foreground`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "uuid/uuid.h"
#include "watchdaemon/root_confirmation.h"

namespace watchdaemon {

// The registration the service accepted.
struct Registration {
  uuid::UUID boot_id;
  int port = 0;
};

// One report of the daemon to its caller (workspace mode); see workspace_watch.h.
struct Status;
using StatusEmitter = std::function<void(const Status&)>;

struct Request {
  std::string workspace_root;  // set exactly when loopback_only is clear
  bool foreground = false;
  bool loopback_only = false;
  bool allow_unbound = false;  // only with loopback_only and a root confirmer
  std::shared_ptr<RootConfirmer> root_confirmer;
  std::string notification_mode;  // "", "enable" or "disable"
  std::function<bool()> confirm_notifications;
  std::function<void(const Registration&)> on_ready;
};

}  // namespace watchdaemon
