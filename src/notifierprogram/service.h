// The display and configuration service of the notifier program. `Show` puts one notification on
// the desktop under the notifier's application identity and confirms it through the platform's
// notification history; every refusal names the first step that failed with a show_result code.
// `Configure` turns the notifier's desktop identity on (the process identity proven, the user's
// shortcut carrying the notifier's id and activator, and the desktop's setting letting its
// notifications show, as every show checks: kErrPermissionUnavailable otherwise) or off (its
// notifications cleared, then the shortcut deleted). The service reaches the desktop only through `DesktopPlatform`.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "nativenotifier/profile.h"
#include "nativenotifier/protocol.h"

namespace notifierprogram {

using nativenotifier::Profile;

// The user's shortcut of the notifier as stored, and as the service expects it.
struct Shortcut {
  std::string target;
  std::string arguments;
  std::string working_dir;
  std::string aumid;
  std::string activator_clsid;  // braced, upper-case hexadecimal digits
  bool current_user = false;     // the file belongs to the current user
  bool reparse_point = false;    // the file is a link
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// One notification to show.
struct Toast {
  std::string aumid;
  std::string tag;    // 16 lower-case hexadecimal digits
  std::string group;  // the profile's toast group
  std::string activation_type;
  std::string target;
  std::string xml;  // the whole toast document
};

enum class NotificationSetting { kEnabled, kDisabled, kUnknown };

// How a watched notification ended: found in the history, failed, or neither within the limit.
struct Observation {
  bool found = false;
  bool failed = false;
};

// Every operation fails with nativenotifier::kErrUnavailable.
class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  // The identity's notifications of the profile's group are gone, shown and scheduled alike.
  virtual base::Status ClearHistory(const base::Context& ctx, const std::string& aumid) = 0;
  // The user's shortcut equals `expected`, already or after being written; a file under its name
  // that is not the notifier's own is never touched, and the operation fails.
  virtual base::Status EnsureShortcut(const base::Context& ctx, const Shortcut& expected) = 0;
  virtual base::Result<NotificationSetting> Setting(const base::Context& ctx, const std::string& aumid) = 0;
  // Waits up to `timeout` for the notification shown with this tag and group.
  virtual base::Result<Observation> ObserveHistory(const base::Context& ctx, const std::string& aumid,
                                                   const std::string& tag, const std::string& group,
                                                   std::chrono::milliseconds timeout) = 0;
  virtual base::Result<std::string> ProcessAUMID(const base::Context& ctx) = 0;
  // The shortcut as stored, or nothing when no file is under its name.
  virtual base::Result<std::optional<Shortcut>> ReadShortcut(const base::Context& ctx) = 0;
  // No file is left under the shortcut's name (it was the notifier's own, or none was there).
  virtual base::Status RemoveShortcut(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Status SetProcessAUMID(const base::Context& ctx, const std::string& aumid) = 0;
  // The notification was handed to the desktop and is being watched.
  virtual base::Status ShowToast(const base::Context& ctx, const Toast& toast) = 0;
};

// What the session asks of the service.
class DisplayService {
 public:
  virtual ~DisplayService() = default;
  // A failed show still carries the result to send.
  virtual nativenotifier::ShowOutcome Show(const base::Context& ctx, const nativenotifier::ShowRequest& request) = 0;
};
class ConfigurationService {
 public:
  virtual ~ConfigurationService() = default;
  virtual base::Status Configure(const base::Context& ctx, const nativenotifier::ConfigureRequest& request) = 0;
};

// How long a shown notification may take to appear in the history.
inline constexpr std::chrono::milliseconds kDeliveryConfirmation{2000};

class Service final : public DisplayService, public ConfigurationService {
 public:
  // `helper_path` is the notifier's own executable, links resolved.
  Service(const Profile& profile, std::unique_ptr<DesktopPlatform> platform, std::string helper_path);

  nativenotifier::ShowOutcome Show(const base::Context& ctx, const nativenotifier::ShowRequest& request) override;
  base::Status Configure(const base::Context& ctx, const nativenotifier::ConfigureRequest& request) override;
  // Sets the process's application id to the profile's and reads it back.
  base::Status VerifyProcessIdentity(const base::Context& ctx);

 private:
  // Records the tag; false when it was shown or tried before.
  bool TakeTag(const std::string& tag);
  std::optional<Shortcut> Expected() const;
  bool ShortcutValid(const base::Context& ctx, const Shortcut& expected);

  Profile profile_;
  std::unique_ptr<DesktopPlatform> platform_;
  std::string helper_path_;
  std::mutex mu_;
  std::set<std::string> used_tags_;  // guarded by mu_; never shrinks
};

// The service over the desktop of this system, for a valid profile; nothing otherwise.
std::unique_ptr<Service> NewSystemService(const Profile& profile, std::string helper_path);

// The tag of a request: the first 8 bytes of the SHA-256 of its id, in lower-case hex.
std::string RequestTag(std::string_view request_id);
// The origin of an "https://" target: the text before the first "/" after the scheme.
// kErrInvalidTarget otherwise.
base::Result<std::string> TargetOrigin(std::string_view target);
// Whether the executable path is absolute, clean, has no "." or ".." element, lies on a drive (not
// a share, not "\\?\") and not directly in the file system's root; then its directory.
std::optional<std::string> HelperPathDirectory(std::string_view path);
// The toast document of a notification that opens `target`. kErrInvalidMessage for an empty
// text or a title or body holding a NUL.
base::Result<std::string> BuildToastXML(std::string_view target, std::string_view title, std::string_view body);

}  // namespace notifierprogram
