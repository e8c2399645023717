#include "nativenotifier/enabled_state_store.h"

#include "nativenotifier/errors.h"
#include "nativenotifier/helper_check.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace nativenotifier {

base::Result<WindowsEnabledStateStore> NewWindowsEnabledStateStoreForProfile(const Profile& profile,
                                                                            const std::string& app_directory) {
  const platform::PathPolicy& paths = platform::NativePolicy();
  if (!profile.Valid() || !paths.IsAbsolute(app_directory) || paths.Clean(app_directory) != app_directory) {
    return base::Error(kErrInvalidState);
  }
  WindowsEnabledStateStore store;
  store.profile_ = profile;
  store.app_directory_ = app_directory;
  store.directory_ = paths.Join({app_directory, "native-notifier"});
  store.path_ = paths.Join({store.directory_, "state.json"});
  return store;
}

bool SecureWindowsPath(const std::string& path, bool directory) {
  auto info = platform::Lstat(path);
  if (!info.ok()) return false;
  bool kind = directory ? platform::IsRealDirectory(*info) : platform::IsRegular(*info);
  return kind && platform::OwnedByCurrentUser(*info);
}

base::Result<State> WindowsEnabledStateStore::Load(std::string_view expected_identity) const {
  if (!profile_.Valid() || expected_identity != profile_.windows_aumid) return base::Error(kErrInvalidState);
  if (!SecureWindowsPath(app_directory_, true) || !SecureWindowsPath(directory_, true) ||
      !SecureWindowsPath(path_, false)) {
    return base::Error(kErrInvalidState);
  }
  auto data = ReadBoundedRegularWindowsFile(path_, kMaxStateFileBytes);
  if (!data.ok()) return base::Error(kErrInvalidState);
  return DecodeStateForProfile(*data, profile_, "windows");
}

base::Result<bool> WindowsEnabledStateStore::Exists() const {
  auto info = platform::Lstat(path_);
  if (info.ok()) return true;
  if (info.error().Is(platform::kNotExist)) return false;
  return info.error();
}

}  // namespace nativenotifier
