// One daemon life as a caller asks for it: loopback-only inside the MCP server, or workspace mode
// for the command `watch --foreground`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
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
  // What a person at the terminal is told of notifications, when the caller wants it: why
  // notifications that were on went off (once, before the question), and why a notification
  // could not be shown while they are on (from the notification worker's thread, at each
  // failure: the caller decides what to repeat).
  std::function<void(const base::Error& cause)> notifications_went_off;
  std::function<void(const base::Error& cause)> notification_not_shown;
  std::function<void(const Registration&)> on_ready;
};

}  // namespace watchdaemon
