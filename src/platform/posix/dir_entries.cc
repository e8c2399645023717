// The one readdir loop of the POSIX back end.
#include "platform/posix/dir_entries.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/posix/system_error.h"

namespace platform::posix {

base::Status ForEachEntry(int fd, const std::string& path, const std::function<void(DIR*, const dirent&)>& each) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // The descriptor is still ours when fdopendir fails, and its errno is saved before close can
    // overwrite it.
    int err = errno;
    ::close(fd);
    return ErrnoError("open directory", path, err);
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart; it is
    // cleared each round because `each` may have set it.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") each(dir, *entry);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return ErrnoError("read directory", path, err);
  return base::Ok();
}

}  // namespace platform::posix
