// The activation host of one toast: it sends the notification with the default action, records
// the id the service answered, tells ShowToast, and waits on its own main loop for the click,
// the notification's end, the end of the session or the end of its window.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/posix/notification_service.h"
#include "platform/posix/system_error.h"
#include "platform/posix/toast_activation.h"
#include "platform/posix/toast_document.h"
#include "platform/posix/toast_history.h"
#include "platform/toast.h"

namespace platform {
namespace posix {

// The action a click on the notification invokes.
constexpr char kDefaultAction[] = "default";

namespace {

base::Error Invalid(std::string_view what) { return PathError("toast activation", what, kInvalidArgument); }

}  // namespace

base::Result<std::string> EncodeActivationRequest(const ActivationRequest& request) {
  std::string bytes;
  for (const std::string* field : {&request.app_id, &request.tag, &request.group, &request.xml}) {
    if (field->find('\0') != std::string::npos) return Invalid("request");
    bytes += *field;
    bytes += '\0';
  }
  return bytes;
}

base::Result<ActivationRequest> DecodeActivationRequest(std::string_view bytes) {
  ActivationRequest request;
  for (std::string* field : {&request.app_id, &request.tag, &request.group, &request.xml}) {
    std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos || end == 0) return Invalid("request");
    *field = std::string(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  if (!bytes.empty()) return Invalid("request");
  return request;
}

std::string EncodeActivationAnswer(std::uint32_t id) { return std::to_string(id) + "\n"; }

std::optional<std::uint32_t> DecodeActivationAnswer(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  std::uint32_t id = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

}  // namespace posix

namespace {

using posix::GErrorPtr;
using posix::GObjectPtr;
using posix::GVariantPtr;

// The request on standard input, whole.
base::Result<std::string> ReadRequest() {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = posix::RetryOnEintr([&] { return ::read(STDIN_FILENO, buffer, sizeof buffer); });
    if (n < 0) return posix::ErrnoError("read", "standard input", errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > posix::kMaxActivationRequestBytes) return posix::PathError("read", "standard input", kTooLarge);
  }
}

// Tells ShowToast the id and lets it go: nothing more is written.
base::Status Answer(std::uint32_t id) {
  const std::string answer = posix::EncodeActivationAnswer(id);
  ssize_t n = posix::RetryOnEintr([&] { return ::write(STDOUT_FILENO, answer.data(), answer.size()); });
  ::close(STDOUT_FILENO);
  if (n != static_cast<ssize_t>(answer.size())) return posix::ErrnoError("write", "standard output", errno);
  return base::Ok();
}

// What ends the wait, seen from the main loop.
struct Waiting {
  GMainLoop* loop = nullptr;
  std::uint32_t id = 0;
  bool clicked = false;
};

void OnServiceSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                     GVariant* parameters, gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  guint32 id = 0;
  if (std::string_view(signal) == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (id != waiting->id || std::string_view(action) != posix::kDefaultAction) return;
    waiting->clicked = true;
  } else if (std::string_view(signal) == "NotificationClosed" &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    if (id != waiting->id) return;
  } else {
    return;
  }
  g_main_loop_quit(waiting->loop);
}

void OnBusClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  g_main_loop_quit(static_cast<Waiting*>(data)->loop);
}

gboolean OnWindowEnd(gpointer data) {
  g_main_loop_quit(static_cast<Waiting*>(data)->loop);
  return G_SOURCE_REMOVE;
}

struct GMainContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct GMainLoopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
struct GSourceUnref {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};

// Runs with `context` as this thread's default, so the bus's signals are dispatched on it.
class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ThreadDefault() { g_main_context_pop_thread_default(context_); }
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;

 private:
  GMainContext* context_;
};

GVariant* NotifyArguments(const posix::ActivationRequest& request, const posix::ToastText& text,
                          std::string_view open_label) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(request.app_id.c_str()));
  g_variant_builder_add(&hints, "{sv}", "x-toast-tag", g_variant_new_string(request.tag.c_str()));
  g_variant_builder_add(&hints, "{sv}", "x-toast-group", g_variant_new_string(request.group.c_str()));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (!text.launch.empty()) {
    // Where the click leads, for a service that shows or logs it; the click itself is the action.
    g_variant_builder_add(&hints, "{sv}", "x-toast-launch", g_variant_new_string(text.launch.c_str()));
    g_variant_builder_add(&actions, "s", posix::kDefaultAction);
    g_variant_builder_add(&actions, "s", std::string(open_label).c_str());
  }
  return g_variant_new("(susssasa{sv}i)", request.app_id.c_str(), 0u, "", text.title.c_str(), text.body.c_str(),
                       &actions, &hints, -1);
}

}  // namespace

base::Status ServeToastActivation(std::string_view open_label, std::chrono::milliseconds window,
                                  const std::function<void(const std::string& launch)>& activate) {
  ASSIGN_OR_RETURN(std::string bytes, ReadRequest());
  ASSIGN_OR_RETURN(posix::ActivationRequest request, posix::DecodeActivationRequest(bytes));
  ASSIGN_OR_RETURN(posix::ToastText text, posix::ReadToastDocument(request.xml));
  if (open_label.empty() || open_label.find('\0') != std::string_view::npos) return posix::Invalid("label");

  std::unique_ptr<GMainContext, GMainContextUnref> context(g_main_context_new());
  ThreadDefault thread_default(context.get());
  ASSIGN_OR_RETURN(GObjectPtr<GDBusConnection> bus, posix::NotificationBus());
  // The end of the session ends the wait, not the process.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  std::unique_ptr<GMainLoop, GMainLoopUnref> loop(g_main_loop_new(context.get(), FALSE));
  Waiting waiting{loop.get()};
  // Subscribed before the notification exists, so no click can come before the host listens.
  const guint subscription =
      g_dbus_connection_signal_subscribe(bus.get(), posix::kNotificationService, posix::kNotificationInterface,
                                         nullptr, posix::kNotificationObject, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         OnServiceSignal, &waiting, nullptr);
  const gulong closed = g_signal_connect(bus.get(), "closed", G_CALLBACK(OnBusClosed), &waiting);
  auto stop_listening = [&] {
    g_signal_handler_disconnect(bus.get(), closed);
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  };

  auto shown = posix::CallNotificationService(bus.get(), "Notify", NotifyArguments(request, text, open_label), "(u)");
  if (!shown.ok()) {
    stop_listening();
    return shown.error();
  }
  g_variant_get(shown->get(), "(u)", &waiting.id);
  if (waiting.id == 0) {
    stop_listening();
    return posix::Invalid("notification id");
  }
  // Recorded before ShowToast hears of it, so a removal right after the show finds it. A toast
  // whose record is lost is still shown; only closing it later is lost.
  auto bus_id = posix::BusId(bus.get());
  auto service = posix::NotificationServiceOwner(bus.get());
  if (bus_id.ok() && service.ok()) {
    base::ConsumeError(posix::RecordDeliveredToast(
        request.app_id, {*bus_id, *service, waiting.id, request.group, request.tag}));
  }
  if (base::Status answered = Answer(waiting.id); !answered.ok() || text.launch.empty()) {
    stop_listening();
    return answered;
  }

  std::unique_ptr<GSource, GSourceUnref> window_end(
      g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(window.count(), 0))));
  g_source_set_callback(window_end.get(), OnWindowEnd, &waiting, nullptr);
  g_source_attach(window_end.get(), context.get());
  g_main_loop_run(loop.get());
  stop_listening();
  if (waiting.clicked) activate(text.launch);
  return base::Ok();
}

}  // namespace platform
