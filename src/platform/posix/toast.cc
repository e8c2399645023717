// Toasts as freedesktop.org notifications on the session bus.
#include "platform/toast.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/posix/glib_ptr.h"
#include "platform/posix/system_error.h"
#include "platform/posix/toast_document.h"

namespace platform {

using posix::GErrorPtr;
using posix::GObjectPtr;
using posix::GVariantPtr;

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kObject[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// Bounds a call the program waits for on its own thread; a Notify answer is waited for on a
// thread of its own, without a bound, until the toast is dropped.
constexpr gint kCallTimeoutMs = 5000;

base::Error BusError(std::string_view operation, const GErrorPtr& error) {
  return base::Error::Tagged(kUnavailable, "notification " + std::string(operation) + ": " +
                                               posix::GErrorText(error, "call failed"));
}

base::Result<GObjectPtr<GDBusConnection>> Bus() {
  GErrorPtr error;
  GObjectPtr<GDBusConnection> bus = posix::SessionBus(error);
  if (bus == nullptr) return BusError("session bus", error);
  return bus;
}

// A call with a bounded wait; the reply, or the error.
base::Result<GVariantPtr> Call(GDBusConnection* bus, const char* destination, const char* object,
                               const char* interface, const char* method, GVariant* args, const char* reply_type) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(bus, destination, object, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &raw));
  GErrorPtr error(raw);
  if (reply == nullptr) return BusError(method, error);
  return reply;
}

// The toasts this process delivered: the stand-in for the system's history.
struct Delivered {
  std::string app_id;
  std::string group;
  std::string tag;
  std::uint32_t id = 0;
};

struct History {
  std::mutex mu;
  std::vector<Delivered> toasts;
};

History& TheHistory() {
  static History history;
  return history;
}

}  // namespace

struct ShownToast::Impl {
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<GCancellable> cancel{g_cancellable_new()};
  std::atomic<bool> failed{false};
  std::thread waiter;

  // Sends the call and waits for its answer on a thread of its own.
  void Send(GVariantPtr args, Delivered toast) {
    waiter = std::thread([this, args = std::move(args), toast = std::move(toast)]() mutable {
      GError* raw = nullptr;
      GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), kService, kObject, kInterface, "Notify", args.get(),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel.get(),
                                                    &raw));
      GErrorPtr error(raw);
      if (reply == nullptr) {
        // A dropped toast stops listening; that is no failure of the toast.
        if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) failed = true;
        return;
      }
      g_variant_get(reply.get(), "(u)", &toast.id);
      if (toast.id == 0) {
        failed = true;
        return;
      }
      History& history = TheHistory();
      std::lock_guard lock(history.mu);
      history.toasts.push_back(std::move(toast));
    });
  }
};

ShownToast::ShownToast(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ShownToast::~ShownToast() {
  g_cancellable_cancel(impl_->cancel.get());
  if (impl_->waiter.joinable()) impl_->waiter.join();
}

bool ShownToast::Failed() const { return impl_->failed; }

base::Result<std::int32_t> ToastSettingOf(const std::string& app_id) {
  if (app_id.empty()) return posix::PathError("notification setting", app_id, kInvalidArgument);
  ASSIGN_OR_RETURN(GObjectPtr<GDBusConnection> bus, Bus());
  ASSIGN_OR_RETURN(GVariantPtr owned, Call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kService),
                                           "(b)"));
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);
  if (has_owner) return kToastSettingEnabled;
  // A service the bus starts on the first call counts as there.
  ASSIGN_OR_RETURN(GVariantPtr names, Call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "ListActivatableNames", nullptr, "(as)"));
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  bool activatable = false;
  g_variant_get(names.get(), "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) activatable = activatable || std::string_view(name) == kService;
  g_variant_iter_free(iter);
  if (activatable) return kToastSettingEnabled;
  return base::Error::Tagged(kUnavailable, "notification setting: no notification service on the session bus");
}

base::Result<std::unique_ptr<ShownToast>> ShowToast(const ToastRequest& request) {
  if (request.app_id.empty() || request.tag.empty() || request.group.empty()) {
    return posix::PathError("show toast", request.app_id, kInvalidArgument);
  }
  ASSIGN_OR_RETURN(posix::ToastText text, posix::ReadToastDocument(request.xml));
  auto impl = std::make_unique<ShownToast::Impl>();
  ASSIGN_OR_RETURN(impl->bus, Bus());

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(request.app_id.c_str()));
  g_variant_builder_add(&hints, "{sv}", "x-toast-tag", g_variant_new_string(request.tag.c_str()));
  g_variant_builder_add(&hints, "{sv}", "x-toast-group", g_variant_new_string(request.group.c_str()));
  if (!text.launch.empty()) {
    g_variant_builder_add(&hints, "{sv}", "x-toast-launch", g_variant_new_string(text.launch.c_str()));
  }
  const gchar* no_actions[] = {nullptr};
  GVariantPtr args(g_variant_ref_sink(g_variant_new("(susss^asa{sv}i)", request.app_id.c_str(), 0u, "",
                                                    text.title.c_str(), text.body.c_str(), no_actions, &hints, -1)));
  impl->Send(std::move(args), Delivered{request.app_id, request.group, request.tag, 0});
  return std::unique_ptr<ShownToast>(new ShownToast(std::move(impl)));
}

base::Result<bool> ToastHistoryContains(const std::string& app_id, const std::string& tag, const std::string& group) {
  History& history = TheHistory();
  std::lock_guard lock(history.mu);
  return std::any_of(history.toasts.begin(), history.toasts.end(), [&](const Delivered& toast) {
    return toast.app_id == app_id && toast.tag == tag && toast.group == group;
  });
}

base::Status RemoveToastGroup(const std::string& app_id, const std::string& group) {
  History& history = TheHistory();
  std::lock_guard lock(history.mu);
  auto of_group = [&](const Delivered& toast) { return toast.app_id == app_id && toast.group == group; };
  // Nothing delivered, nothing to take back: no bus is needed for that.
  if (std::none_of(history.toasts.begin(), history.toasts.end(), of_group)) return base::Ok();
  ASSIGN_OR_RETURN(GObjectPtr<GDBusConnection> bus, Bus());
  for (auto it = history.toasts.begin(); it != history.toasts.end();) {
    if (!of_group(*it)) {
      ++it;
      continue;
    }
    RETURN_IF_ERROR(
        Call(bus.get(), kService, kObject, kInterface, "CloseNotification", g_variant_new("(u)", it->id), "()"));
    it = history.toasts.erase(it);
  }
  return base::Ok();
}

}  // namespace platform
