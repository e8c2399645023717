// Calls on the session bus for the toast code.
#include "platform/posix/notification_service.h"

#include "platform/error.h"

namespace platform::posix {
namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusObject[] = "/org/freedesktop/DBus";

base::Result<std::string> OneString(GDBusConnection* bus, const char* method, GVariant* args) {
  ASSIGN_OR_RETURN(GVariantPtr reply, CallBus(bus, kBusName, kBusObject, kBusName, method, args, "(s)"));
  const gchar* text = nullptr;
  g_variant_get(reply.get(), "(&s)", &text);
  return std::string(text);
}

}  // namespace

base::Error NotificationBusError(std::string_view operation, const GErrorPtr& error) {
  return base::Error::Tagged(kUnavailable,
                             "notification " + std::string(operation) + ": " + GErrorText(error, "call failed"));
}

base::Result<GObjectPtr<GDBusConnection>> NotificationBus() {
  GErrorPtr error;
  GObjectPtr<GDBusConnection> bus = SessionBus(error);
  if (bus == nullptr) return NotificationBusError("session bus", error);
  return bus;
}

base::Result<GVariantPtr> CallBus(GDBusConnection* bus, const char* destination, const char* object,
                                  const char* interface, const char* method, GVariant* args, const char* reply_type) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(bus, destination, object, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                kNotificationCallTimeoutMs, nullptr, &raw));
  GErrorPtr error(raw);
  if (reply == nullptr) return NotificationBusError(method, error);
  return reply;
}

base::Result<GVariantPtr> CallNotificationService(GDBusConnection* bus, const char* method, GVariant* args,
                                                  const char* reply_type) {
  return CallBus(bus, kNotificationService, kNotificationObject, kNotificationInterface, method, args, reply_type);
}

base::Result<std::string> BusId(GDBusConnection* bus) { return OneString(bus, "GetId", nullptr); }

base::Result<std::string> NotificationServiceOwner(GDBusConnection* bus) {
  return OneString(bus, "GetNameOwner", g_variant_new("(s)", kNotificationService));
}

}  // namespace platform::posix
