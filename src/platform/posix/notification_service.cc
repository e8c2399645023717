// Calls on the session bus for the toast code.
#include "platform/posix/notification_service.h"

#include <chrono>
#include <string>

#include "base/context.h"
#include "platform/error.h"
#include "platform/posix/call_bound.h"
#include "platform/session_bus.h"

namespace platform::posix {
namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusObject[] = "/org/freedesktop/DBus";

// Asks the bus daemon itself, whose name doubles as destination and interface. A reply that isn't
// exactly one string fails in CallBus, so the unpacking below can rely on "(s)".
base::Result<std::string> OneString(GDBusConnection* bus, const char* method, GVariant* args) {
  ASSIGN_OR_RETURN(GVariantPtr reply, CallBus(bus, kBusName, kBusObject, kBusName, method, args, "(s)"));
  const gchar* text = nullptr;
  // "&s" borrows the text from inside `reply`, so it must be copied into a std::string before
  // `reply` is released on return.
  g_variant_get(reply.get(), "(&s)", &text);
  return std::string(text);
}

}  // namespace

base::Error NotificationBusError(std::string_view operation, const GErrorPtr& error) {
  return base::Error::Tagged(kUnavailable,
                             "notification " + std::string(operation) + ": " + GErrorText(error, "call failed"));
}

base::Result<GObjectPtr<GDBusConnection>> NotificationBus() {
  const auto bound = std::chrono::milliseconds(kNotificationCallTimeoutMs);
  // Shared by the two callbacks below: one blocks on it, the other cancels it to end that wait.
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus;
  // GLib's connection waits for the bus's answer with no end of its own.
  RETURN_IF_ERROR(CallWithin(
      base::Context::Background(), bound, [&] { g_cancellable_cancel(cancellable.get()); },
      [&] { bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable.get(), &raw)); }));
  GErrorPtr error(raw);
  if (bus != nullptr) return bus;
  // Only the callback given to CallWithin cancels this object, so a cancelled error is reported as
  // the bus's silence, here "no answer within 5000 ms". Other failures keep GLib's own text.
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return base::Error::Join(kUnavailable,
                             base::Error::Tagged(kBusUnanswered, "notification session bus: no answer within " +
                                                                     std::to_string(bound.count()) + " ms"));
  }
  return NotificationBusError("session bus", error);
}

base::Result<GVariantPtr> CallBus(GDBusConnection* bus, const char* destination, const char* object,
                                  const char* interface, const char* method, GVariant* args, const char* reply_type) {
  GError* raw = nullptr;
  // GLib enforces the timeout here, so no cancellable is needed. It also consumes a floating
  // `args` and turns a reply of another type into an error.
  GVariantPtr reply(g_dbus_connection_call_sync(bus, destination, object, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                kNotificationCallTimeoutMs, nullptr, &raw));
  GErrorPtr error(raw);
  // The method name becomes the operation, so a failed GetId reads "notification GetId: " and then
  // the reason.
  if (reply == nullptr) return NotificationBusError(method, error);
  return reply;
}

base::Result<GVariantPtr> CallNotificationService(GDBusConnection* bus, const char* method, GVariant* args,
                                                  const char* reply_type) {
  return CallBus(bus, kNotificationService, kNotificationObject, kNotificationInterface, method, args, reply_type);
}

base::Result<std::string> BusId(GDBusConnection* bus) { return OneString(bus, "GetId", nullptr); }

base::Result<std::string> NotificationServiceOwner(GDBusConnection* bus) {
  // The floating tuple needs no release here, as the call takes it over. When nobody owns the
  // name, the bus answers with an error, not an empty string.
  return OneString(bus, "GetNameOwner", g_variant_new("(s)", kNotificationService));
}

}  // namespace platform::posix
