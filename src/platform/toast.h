// Toast notifications, Windows-shaped. An application shows a toast under its application id,
// with a tag and a group, from a toast document; the system keeps the history of the toasts it
// delivered for the application, tells when a toast failed, holds the user's setting of whether
// the application may show toasts at all, and opens the toast's launch address when the person
// clicks it. On Windows this is the Windows Runtime toast platform (ToastNotificationManager,
// the toast's Failed event, the toast history, protocol activation).
//
// Here it is the freedesktop.org notification service on the session bus. A toast is one Notify
// call: the title, body and launch address come from the document, the application id names the
// sender and its desktop entry, and the tag and group travel as hints. The id the service answers
// is the proof of delivery: the toast then enters the history. An error answer is the toast's
// failure. The setting is whether a notification service runs on the bus, or starts there when
// asked, as a notification would start it (the freedesktop service has no per-application switch).
// A click is the toast's default action, which the service tells only the connection that sent the
// toast: so the toast is sent by an activation host, this program started again in a session of its
// own, which stays until the toast is clicked or closed (at most the window it is given) and hands
// the launch address of a click to the program. The service keeps no history another process can
// read back, so the ids it answered are kept in a small file of the user's local app data, for
// RemoveToastGroup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// The user's notification setting of an application, numbered as Windows numbers it.
inline constexpr std::int32_t kToastSettingEnabled = 0;
inline constexpr std::int32_t kToastSettingDisabledForApplication = 1;
inline constexpr std::int32_t kToastSettingDisabledForUser = 2;
inline constexpr std::int32_t kToastSettingDisabledByGroupPolicy = 3;
inline constexpr std::int32_t kToastSettingDisabledByManifest = 4;

// The setting of the application; an error when it cannot be read (here: no session bus, or no
// notification service on it that runs or starts).
base::Result<std::int32_t> ToastSettingOf(const std::string& app_id);

struct ToastRequest {
  std::string app_id;
  std::string tag;
  std::string group;
  std::string xml;  // the toast document
  // The arguments that start this program again as the activation host of the toast (it then
  // calls ServeToastActivation). Unused where the system opens the launch address itself.
  std::vector<std::string> activation_arguments;
};

// A toast handed to the system, watched for its failure as long as this object lives.
class ShownToast {
 public:
  ~ShownToast();
  ShownToast(const ShownToast&) = delete;
  ShownToast& operator=(const ShownToast&) = delete;

  // Whether the system reported that the toast failed. Only ever goes from false to true.
  bool Failed() const;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<ShownToast>> ShowToast(const ToastRequest& request);
  explicit ShownToast(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Hands the toast to the system. An error when it cannot be handed over (here: a document that is
// not a toast, or an activation host that cannot be started).
base::Result<std::unique_ptr<ShownToast>> ShowToast(const ToastRequest& request);

// Whether a toast of the application with this tag and group is in the history.
base::Result<bool> ToastHistoryContains(const std::string& app_id, const std::string& tag, const std::string& group);

// Removes the application's toasts of the group from the screen and the history. Here: closes
// every notification of the group that the service now on the session bus answered, as far as
// it still shows them; without a session bus nothing of it can be on this desktop's screen.
base::Status RemoveToastGroup(const std::string& app_id, const std::string& group);

// The body of an activation host, in the process ShowToast started: shows the toast it was
// handed, tells ShowToast the outcome, and waits until the toast is clicked or closed, `window`
// has passed or the session has ended. A click hands the toast's launch address to `activate`.
// `open_label` names the click for a service that shows its actions.
base::Status ServeToastActivation(std::string_view open_label, std::chrono::milliseconds window,
                                  const std::function<void(const std::string& launch)>& activate);

}  // namespace platform
