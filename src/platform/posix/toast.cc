// Toasts as freedesktop.org notifications on the session bus, shown by activation hosts.
#include "platform/toast.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/posix/notification_service.h"
#include "platform/posix/system_error.h"
#include "platform/posix/toast_activation.h"
#include "platform/posix/toast_document.h"
#include "platform/posix/toast_history.h"
#include "platform/process.h"

namespace platform {

using posix::GObjectPtr;
using posix::GVariantPtr;

namespace {

// The running program's own image, whatever its path names by now.
constexpr char kOwnImage[] = "/proc/self/exe";
// An answer is a few digits and a line feed.
constexpr std::size_t kMaxAnswerBytes = 16;

// A toast this process delivered: the stand-in for the system's history.
struct Delivered {
  std::string app_id;
  std::string group;
  std::string tag;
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
  std::string app_id;
  std::string group;
  std::string tag;
  File answer;  // the activation host's standard output
  File wake;    // an eventfd that ends the wait for the answer
  std::atomic<bool> failed{false};
  std::thread waiter;

  // Waits for the host's answer on a thread of its own: the id puts the toast in the history,
  // anything else is its failure.
  void Await() {
    waiter = std::thread([this] {
      std::string text;
      for (;;) {
        pollfd fds[2] = {{answer.native_handle(), POLLIN, 0}, {wake.native_handle(), POLLIN, 0}};
        if (posix::RetryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0) break;
        // A dropped toast stops listening; that is no failure of the toast.
        if (fds[1].revents != 0) return;
        char buffer[kMaxAnswerBytes];
        auto n = answer.Read(buffer);
        if (!n.ok() || *n == 0) break;
        text.append(buffer, *n);
        if (text.find('\n') != std::string::npos || text.size() > kMaxAnswerBytes) break;
      }
      if (!posix::DecodeActivationAnswer(text).has_value()) {
        failed = true;
        return;
      }
      History& history = TheHistory();
      std::lock_guard lock(history.mu);
      history.toasts.push_back({app_id, group, tag});
    });
  }
};

ShownToast::ShownToast(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ShownToast::~ShownToast() {
  const std::uint64_t one = 1;
  posix::WriteIgnoringFailure(impl_->wake.native_handle(), &one, sizeof one);
  if (impl_->waiter.joinable()) impl_->waiter.join();
}

bool ShownToast::Failed() const { return impl_->failed; }

base::Result<std::int32_t> ToastSettingOf(const std::string& app_id) {
  if (app_id.empty()) return posix::PathError("notification setting", app_id, kInvalidArgument);
  ASSIGN_OR_RETURN(GObjectPtr<GDBusConnection> bus, posix::NotificationBus());
  ASSIGN_OR_RETURN(GVariantPtr owned,
                   posix::CallBus(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", posix::kNotificationService), "(b)"));
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);
  if (has_owner) return kToastSettingEnabled;
  // A service the bus starts on the first notification counts as there only once it has started,
  // as a notification would start it: one the bus lists but cannot start shows nothing.
  auto started = posix::CallBus(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "StartServiceByName", g_variant_new("(su)", posix::kNotificationService, 0u), "(u)");
  if (!started.ok()) {
    return base::Error::Tagged(kUnavailable, "notification setting: no notification service on the session bus (" +
                                                 started.error().message() + ")");
  }
  return kToastSettingEnabled;
}

base::Result<std::unique_ptr<ShownToast>> ShowToast(const ToastRequest& request) {
  if (request.app_id.empty() || request.tag.empty() || request.group.empty() || request.activation_arguments.empty()) {
    return posix::PathError("show toast", request.app_id, kInvalidArgument);
  }
  RETURN_IF_ERROR(posix::ReadToastDocument(request.xml));
  ASSIGN_OR_RETURN(std::string payload,
                   posix::EncodeActivationRequest({request.app_id, request.tag, request.group, request.xml}));
  ASSIGN_OR_RETURN(std::string self, ExecutablePath());
  SpawnOptions host;
  host.program = kOwnImage;
  host.argv = {self};
  host.argv.insert(host.argv.end(), request.activation_arguments.begin(), request.activation_arguments.end());
  // It may outlive every directory this process works in.
  host.working_directory = "/";

  auto impl = std::make_unique<ShownToast::Impl>();
  impl->app_id = request.app_id;
  impl->group = request.group;
  impl->tag = request.tag;
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return posix::ErrnoError("eventfd", errno);
  impl->wake = File(wake, "eventfd");
  ASSIGN_OR_RETURN(DetachedPipes pipes, StartDetachedWithPipes(host));
  base::Status sent = pipes.input.WriteAll(payload);
  base::Status closed = pipes.input.Close();
  RETURN_IF_ERROR(sent);
  RETURN_IF_ERROR(closed);
  impl->answer = std::move(pipes.output);
  impl->Await();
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
  {
    History& history = TheHistory();
    std::lock_guard lock(history.mu);
    std::erase_if(history.toasts, [&](const Delivered& toast) { return toast.app_id == app_id && toast.group == group; });
  }
  auto bus = posix::NotificationBus();
  // Without a session bus nothing of it can be on this desktop's screen; the records stay for a
  // process that reaches the bus they belong to.
  if (!bus.ok()) return base::Ok();
  ASSIGN_OR_RETURN(std::string bus_id, posix::BusId(bus->get()));
  ASSIGN_OR_RETURN(std::vector<posix::DeliveredToast> delivered, posix::TakeDeliveredToasts(app_id, group, bus_id));
  // Ids another service answered went with it.
  auto owner = posix::NotificationServiceOwner(bus->get());
  if (!owner.ok()) return base::Ok();
  for (const posix::DeliveredToast& toast : delivered) {
    if (toast.service != *owner) continue;
    // The service answers an error for a notification that is gone already: nothing is left to do.
    base::ConsumeError(
        posix::CallNotificationService(bus->get(), "CloseNotification", g_variant_new("(u)", toast.id), "()"));
  }
  return base::Ok();
}

}  // namespace platform
