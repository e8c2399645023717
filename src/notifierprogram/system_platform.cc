// The service's desktop operations over src/platform.
#include "notifierprogram/system_platform.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "nativenotifier/enabled_state_store.h"
#include "nativenotifier/errors.h"
#include "notifierprogram/entry.h"
#include "platform/app_identity.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/executable.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/shell_link.h"
#include "platform/toast.h"

namespace notifierprogram {
namespace {

namespace nn = nativenotifier;

constexpr std::string_view kShortcutTempPattern = ".morvane-notifier-*.tmp";
constexpr platform::Mode kShortcutDirectoryMode = 0700;
constexpr std::string_view kShortcutExtension = ".lnk";
constexpr std::chrono::milliseconds kObservePeriod{25};

const platform::PathPolicy& DesktopPaths() { return platform::NativePolicy(); }

bool LowerHexTag(std::string_view tag) {
  return tag.size() == 16 &&
         std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The notifications shown and not yet observed, by application id, group and tag.
struct Observations {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<platform::ShownToast>> shown;
};

Observations& TheObservations() {
  static Observations observations;
  return observations;
}

std::string ObservationKey(const std::string& aumid, const std::string& group, const std::string& tag) {
  return aumid + '\0' + group + '\0' + tag;
}

class SystemPlatform final : public DesktopPlatform {
 public:
  SystemPlatform(const Profile& profile, platform::EnvLookup env) : profile_(profile), env_(std::move(env)) {}

  base::Status ClearHistory(const base::Context& ctx, const std::string& aumid) override {
    if (!Usable(ctx) || aumid != profile_.windows_aumid) return Unavailable();
    if (!platform::RemoveToastGroup(aumid, std::string(profile_.windows_toast_group)).ok()) return Unavailable();
    return base::Ok();
  }

  base::Status EnsureShortcut(const base::Context& ctx, const Shortcut& expected) override {
    if (!Usable(ctx) || !DescribesRunningNotifier(expected)) return Unavailable();
    ASSIGN_OR_RETURN(std::string path, ShortcutPath());
    ASSIGN_OR_RETURN(std::optional<Shortcut> stored, ReadAt(path));
    if (stored.has_value() && *stored == expected) return base::Ok();
    if (stored.has_value() && !Updatable(*stored)) return Unavailable();
    auto temp = platform::CreateTemp(DesktopPaths().Dir(path), kShortcutTempPattern, 0600);
    if (!temp.ok()) return Unavailable();
    const std::string temp_path = temp->path;
    platform::File created = std::move(temp->file);
    auto written = [&]() -> base::Status {
      if (!created.Close().ok() || !nn::SecureWindowsPath(temp_path, false)) return Unavailable();
      if (!platform::WriteShellLink(temp_path, ToLink(expected), DisplayName()).ok()) return Unavailable();
      auto staged = ReadAt(temp_path);
      if (!staged.ok() || !staged->has_value() || **staged != expected) return Unavailable();
      base::Status moved = stored.has_value() ? platform::ReplaceFile(temp_path, path)
                                              : platform::MoveNoReplace(temp_path, path);
      if (!moved.ok()) return Unavailable();
      return base::Ok();
    }();
    if (!written.ok()) {
      base::ConsumeError(platform::Remove(temp_path));
      return written;
    }
    auto placed = ReadAt(path);
    if (!placed.ok() || !placed->has_value() || **placed != expected) return Unavailable();
    return base::Ok();
  }

  base::Result<NotificationSetting> Setting(const base::Context& ctx, const std::string& aumid) override {
    if (!Usable(ctx) || aumid != profile_.windows_aumid) return Unavailable();
    auto value = platform::ToastSettingOf(aumid);
    if (!value.ok()) return Unavailable();
    if (*value == platform::kToastSettingEnabled) return NotificationSetting::kEnabled;
    if (*value >= platform::kToastSettingDisabledForApplication && *value <= platform::kToastSettingDisabledByManifest) {
      return NotificationSetting::kDisabled;
    }
    return Unavailable();
  }

  base::Result<Observation> ObserveHistory(const base::Context& ctx, const std::string& aumid, const std::string& tag,
                                           const std::string& group, std::chrono::milliseconds timeout) override {
    if (!Usable(ctx) || aumid != profile_.windows_aumid || group != profile_.windows_toast_group || tag.size() != 16 ||
        timeout <= std::chrono::milliseconds::zero() || timeout > kDeliveryConfirmation) {
      return Unavailable();
    }
    std::unique_ptr<platform::ShownToast> toast;
    {
      Observations& observations = TheObservations();
      std::lock_guard lock(observations.mu);
      auto node = observations.shown.extract(ObservationKey(aumid, group, tag));
      if (node.empty()) return Unavailable();
      toast = std::move(node.mapped());
    }
    const auto deadline = base::Context::Clock::now() + timeout;
    while (!toast->Failed()) {
      auto setting = Setting(ctx, aumid);
      if (!setting.ok() || *setting != NotificationSetting::kEnabled) return Unavailable();
      auto found = platform::ToastHistoryContains(aumid, tag, group);
      if (!found.ok()) return Unavailable();
      if (*found) return Observation{!toast->Failed(), toast->Failed()};
      if (base::Context::Clock::now() >= deadline) return Observation{};
      if (ctx.WaitFor(kObservePeriod)) return Unavailable();
    }
    return Observation{false, true};
  }

  base::Result<std::string> ProcessAUMID(const base::Context&) override {
    if (!profile_.Valid()) return Unavailable();
    auto id = platform::ProcessAppUserModelId();
    if (!id.ok()) return Unavailable();
    return *id;
  }

  base::Result<std::optional<Shortcut>> ReadShortcut(const base::Context& ctx) override {
    if (!Usable(ctx)) return Unavailable();
    ASSIGN_OR_RETURN(std::string path, ShortcutPath());
    return ReadAt(path);
  }

  base::Status RemoveShortcut(const base::Context& ctx, const std::string& name) override {
    if (!Usable(ctx) || name != profile_.windows_shortcut_name) return Unavailable();
    ASSIGN_OR_RETURN(std::string path, ShortcutPath());
    ASSIGN_OR_RETURN(std::optional<Shortcut> stored, ReadAt(path));
    if (!stored.has_value()) return base::Ok();
    if (!Updatable(*stored) || !platform::Remove(path).ok()) return Unavailable();
    auto gone = platform::Lstat(path);
    if (gone.ok() || !gone.error().Is(platform::kNotExist)) return Unavailable();
    return base::Ok();
  }

  base::Status SetProcessAUMID(const base::Context&, const std::string& aumid) override {
    if (!profile_.Valid() || aumid != profile_.windows_aumid) return Unavailable();
    if (!platform::SetProcessAppUserModelId(aumid).ok()) return Unavailable();
    return base::Ok();
  }

  base::Status ShowToast(const base::Context& ctx, const Toast& toast) override {
    if (!Usable(ctx) || toast.aumid != profile_.windows_aumid || toast.group != profile_.windows_toast_group ||
        !LowerHexTag(toast.tag) || toast.activation_type != "protocol" || toast.target.empty() || toast.xml.empty()) {
      return Unavailable();
    }
    auto shown = platform::ShowToast(
        {toast.aumid, toast.tag, toast.group, toast.xml, {std::string(kActivationHostArgument)}});
    if (!shown.ok()) return Unavailable();
    Observations& observations = TheObservations();
    std::lock_guard lock(observations.mu);
    // A second notification under a key still watched is shown but not watched: the first one
    // keeps its observation.
    if (!observations.shown.try_emplace(ObservationKey(toast.aumid, toast.group, toast.tag), std::move(*shown)).second) {
      return Unavailable();
    }
    return base::Ok();
  }

 private:
  static base::Error Unavailable() { return base::Error(nn::kErrUnavailable); }

  bool Usable(const base::Context& ctx) const { return profile_.Valid() && !ctx.Done(); }

  std::string HelperName() const { return platform::ExecutableFileName(profile_.windows_helper_name); }

  std::string DisplayName() const {
    std::string_view name = profile_.windows_shortcut_name;
    if (name.ends_with(kShortcutExtension)) name.remove_suffix(kShortcutExtension.size());
    return std::string(name);
  }

  // The shortcut's path; every directory on the way must be the user's own real directory, one
  // missing below the base made where the system makes them. A failure says which directory.
  base::Result<std::string> ShortcutPath() const {
    auto location = platform::StartMenuProgramsLocation(env_);
    if (!location.ok()) return Unavailable();
    auto refused = [](const std::string& directory, std::string_view why) {
      return base::Error::Tagged(nn::kErrUnavailable, std::string(nn::kErrUnavailable.text) + ": shortcut directory " +
                                                          directory + " " + std::string(why));
    };
    if (DesktopPaths().Clean(location->base) != location->base || !nn::SecureWindowsPath(location->base, true)) {
      return refused(location->base, "is not the user's own directory");
    }
    std::string directory = location->base;
    for (const std::string& below : location->directories) {
      directory = DesktopPaths().Join({directory, below});
      if (auto seen = platform::Lstat(directory); !seen.ok() && seen.error().Is(platform::kNotExist) &&
                                                  location->make_missing) {
        if (base::Status made = platform::Mkdir(directory, kShortcutDirectoryMode);
            !made.ok() && !made.error().Is(platform::kExist)) {
          return refused(directory, "cannot be made: " + made.error().message());
        }
      }
      if (!nn::SecureWindowsPath(directory, true)) return refused(directory, "is not the user's own directory");
    }
    return DesktopPaths().Join(
        {directory, platform::ShortcutFileName(profile_.windows_shortcut_name, profile_.windows_aumid)});
  }

  // The shortcut stored at `path`, nothing when no entry is there; an entry that is not the
  // user's own plain file, or not a readable shortcut with both properties, fails.
  static base::Result<std::optional<Shortcut>> ReadAt(const std::string& path) {
    auto info = platform::Lstat(path);
    if (!info.ok()) {
      if (info.error().Is(platform::kNotExist)) return std::optional<Shortcut>();
      return Unavailable();
    }
    if (!nn::SecureWindowsPath(path, false)) return Unavailable();
    auto link = platform::ReadShellLink(path);
    if (!link.ok() || link->target.empty()) return Unavailable();
    return std::optional<Shortcut>(Shortcut{link->target, link->arguments, link->working_directory,
                                            link->app_user_model_id, link->toast_activator_clsid, true, false});
  }

  static platform::ShellLink ToLink(const Shortcut& shortcut) {
    return {shortcut.target, shortcut.arguments, shortcut.working_dir, shortcut.aumid, shortcut.activator_clsid};
  }

  // Whether a stored shortcut is the notifier's own, pointing at this or an older installation.
  bool Updatable(const Shortcut& s) const {
    return s.arguments.empty() && s.aumid == profile_.windows_aumid &&
           s.activator_clsid == profile_.windows_activator_clsid && s.current_user && !s.reparse_point &&
           DesktopPaths().IsAbsolute(s.target) && DesktopPaths().Base(s.target) == HelperName() &&
           DesktopPaths().Dir(s.target) == s.working_dir;
  }

  bool DescribesRunningNotifier(const Shortcut& s) const {
    return nn::SecureWindowsPath(s.target, false) && Updatable(s);
  }

  Profile profile_;
  platform::EnvLookup env_;
};

}  // namespace

std::unique_ptr<DesktopPlatform> NewSystemPlatform(const Profile& profile, platform::EnvLookup env) {
  return std::make_unique<SystemPlatform>(profile, std::move(env));
}

std::unique_ptr<Service> NewSystemService(const Profile& profile, std::string helper_path) {
  if (!profile.Valid()) return nullptr;
  return std::make_unique<Service>(profile, NewSystemPlatform(profile), std::move(helper_path));
}

}  // namespace notifierprogram
