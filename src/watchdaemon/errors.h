// The watch daemon's errors. Callers compare them by identity, also through wrapping; the MCP
// server maps them to its daemon status codes.
#pragma once

#include "base/error.h"
#include "notificationworker/errors.h"

namespace watchdaemon {

inline constexpr base::Sentinel kErrInvalidConfiguration{"daemon_invalid_configuration", "invalid watch daemon configuration"};
inline constexpr base::Sentinel kErrAuthentication{"daemon_authentication", "watch daemon authentication unavailable"};
inline constexpr base::Sentinel kErrBindingRequired{"daemon_binding_required", "watch daemon task binding required"};
inline constexpr base::Sentinel kErrAlreadyRunning{"daemon_already_running", "watch daemon is already running"};
inline constexpr base::Sentinel kErrDaemonLockUnavailable{"daemon_lock_unavailable", "watch daemon lock is unavailable"};
inline constexpr base::Sentinel kErrAppDirectoryCreate{"daemon_app_directory_create", "watch daemon app directory create failed"};
inline constexpr base::Sentinel kErrAppDirectoryWrite{"daemon_app_directory_write", "watch daemon app directory write failed"};
inline constexpr base::Sentinel kErrDaemonStateRead{"daemon_state_read", "watch daemon state read failed"};
inline constexpr base::Sentinel kErrDaemonStateWrite{"daemon_state_write", "watch daemon state write failed"};
inline constexpr base::Sentinel kErrStateUnavailable{"daemon_state_unavailable", "watch daemon state is unavailable"};
inline constexpr base::Sentinel kErrLoopbackUnavailable{"daemon_loopback_unavailable", "watch daemon loopback unavailable"};
inline constexpr base::Sentinel kErrRegistrationUnavailable{"daemon_registration_unavailable", "watch daemon registration unavailable"};
// One error value shared with the notification delivery worker and the notifiers.
inline constexpr const base::Sentinel& kErrNotificationUnavailable = notificationworker::kErrNotificationUnavailable;
// A workspace-mode run ended because its watch did: the watch's final result was reported as its
// last event and says why.
inline constexpr base::Sentinel kErrWatchEnded{"daemon_watch_ended", "watch daemon workspace watch ended"};
// The service's address is not one the daemon speaks to (it serves only an https service).
inline constexpr base::Sentinel kErrServerRefused{"daemon_server_refused", "watch daemon refuses a service that is not https"};
inline constexpr base::Sentinel kErrRootConfirmationRequired{"root_confirmation_required", "foreground root confirmation required"};

}  // namespace watchdaemon
