// The freedesktop.org notification service on the session bus, as the toast code reaches it: its
// names, the session bus, and calls whose wait is bounded.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/posix/glib_ptr.h"

namespace platform::posix {

inline constexpr char kNotificationService[] = "org.freedesktop.Notifications";
inline constexpr char kNotificationObject[] = "/org/freedesktop/Notifications";
inline constexpr char kNotificationInterface[] = "org.freedesktop.Notifications";
// How long the bus may take to take the connection, and one call to be answered.
inline constexpr gint kNotificationCallTimeoutMs = 5000;

// platform::kUnavailable, naming the operation and GLib's reason.
base::Error NotificationBusError(std::string_view operation, const GErrorPtr& error);
// The session bus, connected within the bound; a bus that takes the connection and never answers
// is platform::kUnavailable and kBusUnanswered once it has passed.
base::Result<GObjectPtr<GDBusConnection>> NotificationBus();
// A call with a bounded wait; the reply of type `reply_type`, or the error. Takes `args`.
base::Result<GVariantPtr> CallBus(GDBusConnection* bus, const char* destination, const char* object,
                                  const char* interface, const char* method, GVariant* args, const char* reply_type);
// A call of the notification service itself.
base::Result<GVariantPtr> CallNotificationService(GDBusConnection* bus, const char* method, GVariant* args,
                                                  const char* reply_type);
// The bus's own id, new with every bus.
base::Result<std::string> BusId(GDBusConnection* bus);
// The unique name of the connection that now owns the notification service's name.
base::Result<std::string> NotificationServiceOwner(GDBusConnection* bus);

}  // namespace platform::posix
