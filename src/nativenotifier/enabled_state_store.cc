#include "nativenotifier/enabled_state_store.h"

#include "nativenotifier/errors.h"
#include "nativenotifier/helper_check.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace nativenotifier {
namespace {

constexpr std::string_view kStateFileName = "state.json";
constexpr platform::Mode kStateDirectoryMode = 0700;
constexpr platform::Mode kStateFileMode = 0600;

// Whether nothing is at the path, looked at without following links; an error when that cannot
// be told.
base::Result<bool> StoreEntryAbsent(const std::string& path) {
  auto info = platform::Lstat(path);
  if (info.ok()) return false;
  if (info.error().Is(platform::kNotExist)) return true;
  return info.error();
}

}  // namespace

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
  store.path_ = paths.Join({store.directory_, kStateFileName});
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

base::Status WindowsEnabledStateStore::Write(const State& state) const {
  const base::Error invalid(kErrInvalidState);
  if (!profile_.Valid()) return invalid;
  auto bytes = EncodeStateForProfile(state, profile_, "windows");
  if (!bytes.ok() || !SecureWindowsPath(app_directory_, true)) return invalid;
  if (base::Status made = platform::Mkdir(directory_, kStateDirectoryMode); !made.ok() && !made.error().Is(platform::kExist)) {
    return invalid;
  }
  if (!SecureWindowsPath(directory_, true)) return invalid;
  auto absent = StoreEntryAbsent(path_);
  if (!absent.ok() || (!*absent && !SecureWindowsPath(path_, false))) return invalid;
  platform::AtomicWriteOptions options;
  options.mode = kStateFileMode;
  if (!platform::WriteFileAtomic(directory_, std::string(kStateFileName), *bytes, options).ok()) return invalid;
  auto read_back = Load(state.platform_identity);
  if (!read_back.ok() || *read_back != state) return invalid;
  return base::Ok();
}

base::Status WindowsEnabledStateStore::Remove() const {
  const base::Error invalid(kErrInvalidState);
  if (!profile_.Valid() || !SecureWindowsPath(app_directory_, true)) return invalid;
  auto file_absent = StoreEntryAbsent(path_);
  if (!file_absent.ok()) return invalid;
  if (!*file_absent && (!SecureWindowsPath(path_, false) || !platform::Remove(path_).ok())) return invalid;
  auto directory_absent = StoreEntryAbsent(directory_);
  if (!directory_absent.ok()) return invalid;
  if (*directory_absent) return base::Ok();
  if (!SecureWindowsPath(directory_, true)) return invalid;
  // A write that was cut off leaves its temporary file behind; it is ours, and the disable it
  // would otherwise fail for ever is already half done.
  auto entries = platform::ReadDir(directory_);
  if (!entries.ok()) return invalid;
  for (const platform::DirEntry& entry : *entries) {
    if (!platform::IsAtomicTempName(entry.name, kStateFileName)) continue;
    const std::string stray = platform::NativePolicy().Join({directory_, entry.name});
    if (!SecureWindowsPath(stray, false) || !platform::Remove(stray).ok()) return invalid;
  }
  if (!platform::RemoveDir(directory_).ok()) return invalid;
  return base::Ok();
}

}  // namespace nativenotifier
