#include "support/others_access.h"

#include <unistd.h>

#include "platform/fs.h"

namespace support {

bool LetOthersChange(const std::string& path) {
  base::Result<platform::FileInfo> info = platform::Lstat(path);
  if (!info.ok()) return false;
  return platform::Chmod(path, platform::IsRealDirectory(*info) ? 0777 : 0666).ok();
}

bool GiveToAnotherUser(const std::string& path) {
  // A user id that needs no account.
  constexpr uid_t kAnotherUser = 4242;
  return ::geteuid() == 0 && ::lchown(path.c_str(), kAnotherUser, static_cast<gid_t>(-1)) == 0;
}

}  // namespace support
