// Where the native-notifier state file of one host lives and how it is read safely: `state.json`
// in the `native-notifier` directory of the host's app directory. The app directory, that
// directory and the file must each be the user's own and not a link; the file is read whole from
// the very file a first look saw.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "nativenotifier/profile.h"
#include "nativenotifier/state_file.h"

namespace nativenotifier {

class WindowsEnabledStateStore {
 public:
  const Profile& profile() const { return profile_; }
  const std::string& app_directory() const { return app_directory_; }
  const std::string& directory() const { return directory_; }
  const std::string& path() const { return path_; }

  // The record, for the profile's Windows identity only. Every failure is kErrInvalidState.
  base::Result<State> Load(std::string_view expected_identity) const;
  // Whether the state file exists, from its entry looked at without following links; an error
  // when that cannot be told.
  base::Result<bool> Exists() const;

 private:
  friend base::Result<WindowsEnabledStateStore> NewWindowsEnabledStateStoreForProfile(const Profile&,
                                                                                     const std::string&);
  Profile profile_;
  std::string app_directory_;
  std::string directory_;
  std::string path_;
};

// The store of a valid profile under an absolute app directory already in clean form; touches
// no file. kErrInvalidState otherwise.
base::Result<WindowsEnabledStateStore> NewWindowsEnabledStateStoreForProfile(const Profile& profile,
                                                                            const std::string& app_directory);

// Whether the entry, looked at without following links, is a directory (or, when `directory` is
// false, a regular file), not a link, and owned by the current user.
bool SecureWindowsPath(const std::string& path, bool directory);

}  // namespace nativenotifier
