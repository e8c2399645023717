// Toast notifications, Windows-shaped. An application shows a toast under its application id,
// with a tag and a group, from a toast document; the system keeps the history of the toasts it
// delivered for the application, tells when a toast failed, and holds the user's setting of
// whether the application may show toasts at all. On Windows this is the Windows Runtime toast
// platform (ToastNotificationManager, the toast's Failed event, the toast history).
//
// Here it is the freedesktop.org notification service on the session bus. A toast is one Notify
// call: the title, body and launch address come from the document, the application id names the
// sender and its desktop entry, and the tag, group and launch address travel as hints. The id the
// service answers is the proof of delivery: the toast then enters the history. An error answer
// is the toast's failure. The setting is whether a notification service is on the bus (the
// freedesktop service has no per-application switch). The service keeps no history that can be
// read back, so the history here holds what this process delivered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace platform {

// The user's notification setting of an application, numbered as Windows numbers it.
inline constexpr std::int32_t kToastSettingEnabled = 0;
inline constexpr std::int32_t kToastSettingDisabledForApplication = 1;
inline constexpr std::int32_t kToastSettingDisabledForUser = 2;
inline constexpr std::int32_t kToastSettingDisabledByGroupPolicy = 3;
inline constexpr std::int32_t kToastSettingDisabledByManifest = 4;

// The setting of the application; an error when it cannot be read (here: no session bus, or no
// notification service on it).
base::Result<std::int32_t> ToastSettingOf(const std::string& app_id);

struct ToastRequest {
  std::string app_id;
  std::string tag;
  std::string group;
  std::string xml;  // the toast document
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

// Hands the toast to the system. An error when it cannot be handed over (no session bus, or a
// document that is not a toast).
base::Result<std::unique_ptr<ShownToast>> ShowToast(const ToastRequest& request);

// Whether a toast of the application with this tag and group is in the history.
base::Result<bool> ToastHistoryContains(const std::string& app_id, const std::string& tag, const std::string& group);

// Removes the application's toasts of the group from the screen and the history.
base::Status RemoveToastGroup(const std::string& app_id, const std::string& group);

}  // namespace platform
